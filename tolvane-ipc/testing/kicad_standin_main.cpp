// Runs the KiCad stand-in as a program for manual and end-to-end tests: it
// listens on the given socket path (or one in a new temporary folder), writes
// its ipc:// address on the first line of standard output and serves until
// standard input closes. `--board PATH` opens an empty board with that file.
// `--serve-seconds N` serves for N seconds whatever standard input does, as
// KiCad started without a console does. Started in KiCad's place by a launch
// (which gives KiCad no such options), it reads them from the environment:
// KICAD_STANDIN_SOCKET, KICAD_STANDIN_SERVE_SECONDS, and
// KICAD_STANDIN_START_DELAY_MS (a wait before it listens, as KiCad's start-up).
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "tolvane_ipc_testing/kicad_standin.hpp"

int main(int argc, char** argv) {
  std::string socket;
  std::vector<std::string> boards;
  long serve_seconds = -1;
  if (const char* v = std::getenv("KICAD_STANDIN_SOCKET")) socket = v;
  if (const char* v = std::getenv("KICAD_STANDIN_SERVE_SECONDS")) serve_seconds = std::strtol(v, nullptr, 10);
  if (const char* v = std::getenv("KICAD_STANDIN_START_DELAY_MS"))
    std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(v, nullptr, 10)));
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--board" && i + 1 < argc) {
      boards.push_back(argv[++i]);
    } else if (arg == "--serve-seconds" && i + 1 < argc) {
      serve_seconds = std::strtol(argv[++i], nullptr, 10);
    } else {
      std::cerr << "usage: kicad-standin [--socket PATH] [--board FILE]... [--serve-seconds N]\n";
      return 2;
    }
  }
  try {
    auto standin = socket.empty() ? std::make_unique<tolvane::ipc::testing::KiCadStandIn>()
                                  : std::make_unique<tolvane::ipc::testing::KiCadStandIn>(socket);
    for (const auto& b : boards) standin->add_board(b);
    std::cout << standin->address() << std::endl;
    if (serve_seconds >= 0) {
      std::this_thread::sleep_for(std::chrono::seconds(serve_seconds));
      return 0;
    }
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "kicad-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
