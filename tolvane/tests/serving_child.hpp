// A tolvane server started by a test as a child process, with its standard
// streams on pipes, so a test can speak stdio to it, read its log for the
// bound HTTP port, and end it by closing its input or by killing it.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_platform/paths.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::test_support {

using TempFolder = test::TempDir;

class ServingChild {
 public:
  // Starts build/bin/tolvane with `--config <config>` and APPDATA set to
  // `appdata`; through `launcher` (a program and its arguments, such as
  // setpriv to run it as another user) when one is given. With
  // `working_dir`, the child starts there, as a client starts it in a
  // project folder. With `program`, that copy of the server is started.
  ServingChild(const std::filesystem::path& config, const std::filesystem::path& appdata,
               std::optional<std::filesystem::path> working_dir = std::nullopt,
               const std::vector<std::string>& launcher = {},
               std::optional<std::filesystem::path> program = std::nullopt) {
    platform::ProcessSpec spec;
    spec.working_dir = std::move(working_dir);
    spec.program = program ? *program : built_program();
    spec.args = {"--config", config.string()};
    if (!launcher.empty()) {
      spec.args.insert(spec.args.begin(), spec.program.string());
      spec.args.insert(spec.args.begin(), launcher.begin() + 1, launcher.end());
      spec.program = launcher.front();
    }
    spec.extra_env = {{"APPDATA", appdata.string()},
                      {"TOLVANE_LOG", "info,tolvane::run_registry=debug"},
                      {"NO_COLOR", "1"}};
    auto started = platform::PipedChild::start(spec);
    if (!started) return;
    child_ = std::move(*started);
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    err_ = child_.take_stderr();
  }
  ~ServingChild() {
    close_input();
    if (child_.pid() > 0 && !exit_status_) {
      (void)child_.kill();
      wait();
    }
    platform::close_stream(out_);
    platform::close_stream(err_);
  }

  // The server the build made.
  static std::filesystem::path built_program() {
    return std::filesystem::path(TOLVANE_BIN_DIR) / platform::program_file_name("tolvane");
  }

  long pid() const { return child_.pid() > 0 ? child_.pid() : -1; }

  void write_input(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      auto n = platform::write_stream(in_, text.data() + done, text.size() - done);
      if (!n || *n == 0) return;
      done += *n;
    }
  }
  void close_input() {
    platform::close_stream(in_);
    in_ = platform::kNoStream;
  }

  // Reads standard error until it holds `needle` or the stream ends.
  bool wait_for_log(const std::string& needle) { return read_until(err_, err_text_, needle); }
  // Reads standard output until it holds `needle` or the stream ends.
  bool wait_for_output(const std::string& needle) { return read_until(out_, out_text_, needle); }
  // Reads standard output until a whole line beginning with `head` has
  // come; that line (without its line end), or none when the stream ends first.
  std::optional<std::string> wait_for_line(const std::string& head) {
    for (;;) {
      const auto at = out_text_.find(head);
      const auto end = at == std::string::npos ? std::string::npos : out_text_.find('\n', at);
      if (end != std::string::npos) return out_text_.substr(at, end - at);
      if (!read_more(out_, out_text_)) return std::nullopt;
    }
  }
  const std::string& log_text() const { return err_text_; }
  const std::string& output_text() const { return out_text_; }

  // The port of "bound=127.0.0.1:<port>" in the listening line; -1 if none came.
  int http_port() {
    const std::string marker = "/mcp bound=";
    if (!wait_for_log(marker)) return -1;
    auto at = err_text_.find(marker) + marker.size();
    while (err_text_.find('\n', at) == std::string::npos) {
      if (!read_more(err_, err_text_)) return -1;
    }
    auto line = err_text_.substr(at, err_text_.find('\n', at) - at);
    return std::stoi(line.substr(line.rfind(':') + 1));
  }

  void kill_hard() { (void)child_.kill(); }

  // The exit status once the child has ended; -1 when it was killed.
  int wait() {
    if (exit_status_) return *exit_status_;
    auto code = child_.wait_for(std::nullopt);
    // Collect what is left of its log.
    read_until(err_, err_text_, std::string(1, '\0'));
    exit_status_ = code && *code ? **code : -1;
    return *exit_status_;
  }

 private:
  static bool read_more(platform::StreamHandle stream, std::string& text) {
    if (stream == platform::kNoStream) return false;
    // A generous bound only so a broken server fails the test instead of hanging it.
    auto ready = platform::wait_readable(stream, 20000);
    if (!ready || !*ready) return false;
    char buf[4096];
    auto n = platform::read_stream(stream, buf, sizeof buf);
    if (!n || *n == 0) return false;
    text.append(buf, *n);
    return true;
  }
  static bool read_until(platform::StreamHandle stream, std::string& text, const std::string& needle) {
    while (text.find(needle) == std::string::npos) {
      if (!read_more(stream, text)) return false;
    }
    return true;
  }

  // The child looks for KiCad's endpoint itself, as a server started by a
  // client does.
  test::ScopedEnv no_socket_{"KICAD_API_SOCKET", nullptr};
  platform::PipedChild child_;
  platform::StreamHandle in_ = platform::kNoStream, out_ = platform::kNoStream, err_ = platform::kNoStream;
  std::string err_text_, out_text_;
  std::optional<int> exit_status_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tolvane::test_support
