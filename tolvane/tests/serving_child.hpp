// A tolvane server started by a test as a child process, with its standard
// streams on pipes, so a test can speak stdio to it, read its log for the
// bound HTTP port, and end it by closing its input or by killing it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_testing/support.hpp"

extern char** environ;

namespace tolvane::test_support {

using TempFolder = test::TempDir;

class ServingChild {
 public:
  // Starts build/bin/tolvane with `--config <config>` and APPDATA set to `appdata`.
  ServingChild(const std::filesystem::path& config, const std::filesystem::path& appdata) {
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) || ::pipe2(out, O_CLOEXEC) || ::pipe2(err, O_CLOEXEC)) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    std::string program = std::string(TOLVANE_BIN_DIR) + "/tolvane";
    std::vector<std::string> args = {program, "--config", config.string()};
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string kv(*e);
      if (kv.starts_with("APPDATA=") || kv.starts_with("TOLVANE_LOG=") || kv.starts_with("KICAD_API_SOCKET=")) continue;
      env.push_back(kv);
    }
    env.push_back("APPDATA=" + appdata.string());
    env.push_back("TOLVANE_LOG=info,tolvane::run_registry=debug");
    env.push_back("NO_COLOR=1");
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &fa, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }
  ~ServingChild() {
    close_input();
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    for (int fd : {out_, err_})
      if (fd >= 0) ::close(fd);
  }

  long pid() const { return pid_; }

  void write_input(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(in_, text.data() + done, text.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void close_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Reads standard error until it holds `needle` or the stream ends.
  bool wait_for_log(const std::string& needle) { return read_until(err_, err_text_, needle); }
  // Reads standard output until it holds `needle` or the stream ends.
  bool wait_for_output(const std::string& needle) { return read_until(out_, out_text_, needle); }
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

  void kill_hard() { ::kill(pid_, SIGKILL); }

  // The exit status once the child has ended; -1 when it was killed.
  int wait() {
    if (exit_status_) return *exit_status_;
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Collect what is left of its log.
    read_until(err_, err_text_, std::string(1, '\0'));
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return *exit_status_;
  }

 private:
  static bool read_more(int fd, std::string& text) {
    if (fd < 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A generous bound only so a broken server fails the test instead of hanging it.
    if (::poll(&p, 1, 20000) <= 0) return false;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    text.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  static bool read_until(int fd, std::string& text, const std::string& needle) {
    while (text.find(needle) == std::string::npos) {
      if (!read_more(fd, text)) return false;
    }
    return true;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  std::string err_text_, out_text_;
  std::optional<int> exit_status_;
};

inline void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

}  // namespace tolvane::test_support
