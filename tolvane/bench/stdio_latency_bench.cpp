// How long the messages the server answers itself wait behind a tool call
// that runs on: build/bin/tolvane on stdio, a kicad-cli stand-in that never
// ends (as the real one does on a FIFO), one generate_netlist call waiting on
// it, and then a burst of pings written at once. For each burst size, the
// time from the burst's write to each ping's answer: median and slowest.
// Run by hand:
//   build/bin/stdio-latency-bench [burst,burst...]   (default 10,100)
// TOLVANE_BENCH_PROGRAM names another tolvane to measure (an older build).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_platform/process.hpp"
#include "tolvane_platform/stream.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The answers by id, with the time each line came.
class Answers {
 public:
  void add(const std::string& line) {
    const auto at = Clock::now();
    const auto id = line.find("\"id\":");
    if (id == std::string::npos) return;
    std::lock_guard lock(mu_);
    times_[std::atol(line.c_str() + id + 5)] = at;
    cv_.notify_all();
  }
  Clock::time_point wait_for(long id) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return times_.count(id) > 0; });
    return times_[id];
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<long, Clock::time_point> times_;
};

void write_all(tolvane::platform::StreamHandle to, const std::string& text) {
  for (std::size_t done = 0; done < text.size();) {
    auto n = tolvane::platform::write_stream(to, text.data() + done, text.size() - done);
    if (!n || *n == 0) return;
    done += *n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> bursts = {10, 100};
  if (argc > 1) {
    bursts.clear();
    std::stringstream list(argv[1]);
    for (std::string item; std::getline(list, item, ',');) bursts.push_back(std::stoi(item));
  }
  const fs::path dir = fs::temp_directory_path() / ("stdio-latency-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path cli = dir / "kicad-cli";
  std::ofstream(cli) << "#!/bin/sh\nexec sleep 1000\n";
  ::chmod(cli.c_str(), 0755);
  std::ofstream(dir / "tolvane.toml") << "kicad_cli = \"" << cli.string() << "\"\n";
  std::ofstream(dir / "a.kicad_sch") << "(kicad_sch (version 20250114) (generator \"eeschema\"))\n";

  std::printf("burst  median ms  slowest ms\n");
  long next_id = 1;
  for (int burst : bursts) {
    tolvane::platform::ProcessSpec spec;
    spec.program = fs::path(TOLVANE_BIN_DIR) / "tolvane";
    if (const char* other = std::getenv("TOLVANE_BENCH_PROGRAM")) spec.program = other;
    spec.args = {"--config", (dir / "tolvane.toml").string()};
    spec.extra_env = {{"APPDATA", (dir / "appdata").string()}, {"TOLVANE_LOG", "error"}};
    auto child = tolvane::platform::PipedChild::start(spec);
    if (!child) {
      std::fprintf(stderr, "cannot start tolvane: %s\n", child.error().message().c_str());
      return 1;
    }
    const auto in = child->take_stdin();
    const auto out = child->take_stdout();
    Answers answers;
    std::thread reader([&] {
      std::string pending;
      char buf[65536];
      for (;;) {
        auto n = tolvane::platform::read_stream(out, buf, sizeof buf);
        if (!n || *n == 0) return;
        pending.append(buf, *n);
        for (std::size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          answers.add(pending.substr(0, nl));
      }
    });
    const long load = next_id++;
    write_all(in, R"({"jsonrpc":"2.0","id":)" + std::to_string(load) +
                      R"(,"method":"tools/call","params":{"name":"load_toolset","arguments":{"name":"sch_export"}}})" "\n");
    answers.wait_for(load);
    write_all(in, R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) +
                      R"(,"method":"tools/call","params":{"name":"generate_netlist","arguments":{"schematic":")" +
                      (dir / "a.kicad_sch").string() + R"(","output":")" + (dir / "a.net").string() + "\"}}}\n");
    // Well into the call: the stand-in has started long before.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    std::string text;
    const long first = next_id;
    for (int i = 0; i < burst; ++i) text += R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id++) + R"(,"method":"ping"})" "\n";
    const auto sent = Clock::now();
    write_all(in, text);
    std::vector<double> waits;
    for (long id = first; id < next_id; ++id)
      waits.push_back(std::chrono::duration<double, std::milli>(answers.wait_for(id) - sent).count());
    std::sort(waits.begin(), waits.end());
    std::printf("%5d  %9.1f  %10.1f\n", burst, waits[waits.size() / 2], waits.back());
    tolvane::platform::close_stream(in);
    (void)child->wait_for(std::chrono::seconds(10));
    (void)child->kill();
    (void)child->wait_for(std::nullopt);
    reader.join();
    tolvane::platform::close_stream(out);
  }
  fs::remove_all(dir);
  return 0;
}
