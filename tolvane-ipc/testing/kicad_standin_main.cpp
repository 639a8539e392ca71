// Runs the KiCad stand-in as a program for manual and end-to-end tests: it
// listens on the given socket path (or one in a new temporary folder), writes
// its ipc:// address on the first line of standard output and serves until
// standard input closes. `--board PATH` opens an empty board with that file.
#include <iostream>
#include <string>

#include "tolvane_ipc_testing/kicad_standin.hpp"

int main(int argc, char** argv) {
  std::string socket;
  std::vector<std::string> boards;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--socket" && i + 1 < argc) {
      socket = argv[++i];
    } else if (arg == "--board" && i + 1 < argc) {
      boards.push_back(argv[++i]);
    } else {
      std::cerr << "usage: kicad-standin [--socket PATH] [--board FILE]...\n";
      return 2;
    }
  }
  try {
    auto standin = socket.empty() ? std::make_unique<tolvane::ipc::testing::KiCadStandIn>()
                                  : std::make_unique<tolvane::ipc::testing::KiCadStandIn>(socket);
    for (const auto& b : boards) standin->add_board(b);
    std::cout << standin->address() << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
  } catch (const std::exception& e) {
    std::cerr << "kicad-standin: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
