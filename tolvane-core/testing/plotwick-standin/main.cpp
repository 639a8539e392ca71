// plotwick-standin: takes the place of the viewer in the launch tests.
//
// Environment (all optional):
//   PLOTWICK_STANDIN_RECORD  file to write one JSON object to: "args" (the
//                            arguments), "stdin_eof" (reading standard input
//                            ends at once), "stdout_is_null" (standard output
//                            is the null device)
//   PLOTWICK_STANDIN_STDERR  text written to standard error as it is
//   PLOTWICK_STANDIN_LINES   that many numbered lines written to standard error
//   PLOTWICK_STANDIN_EXIT    the exit code (default 0)
//   PLOTWICK_STANDIN_STAY    a file name: stay up until it exists (at most 20 s)
//   PLOTWICK_STANDIN_HELPER_MS  on the way out, start a copy of itself that
//                            inherits standard error and holds it open for
//                            that many milliseconds after this one has ended,
//                            as a program the viewer started would
#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#else
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

const char* env(const char* name) { return std::getenv(name); }

#ifdef _WIN32
// The null device is a character device that is not a console.
bool is_null_device(int fd) {
  HANDLE h = GetStdHandle(fd == 1 ? STD_OUTPUT_HANDLE : STD_INPUT_HANDLE);
  DWORD mode = 0;
  return GetFileType(h) == FILE_TYPE_CHAR && !GetConsoleMode(h, &mode);
}

bool stdin_at_end() {
  char c;
  DWORD got = 0;
  return !ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) || got == 0;
}

bool exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void start_helper(int ms) {
  char self[MAX_PATH];
  if (GetModuleFileNameA(nullptr, self, MAX_PATH) == 0) return;
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  SetHandleInformation(err, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  std::string line = std::string("\"") + self + "\" --standin-helper " + std::to_string(ms);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nullptr;
  si.hStdOutput = nullptr;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  if (CreateProcessA(self, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  }
}
#else
bool is_null_device(int fd) {
  struct stat a{}, b{};
  if (fstat(fd, &a) != 0 || stat("/dev/null", &b) != 0) return false;
  return S_ISCHR(a.st_mode) && a.st_rdev == b.st_rdev;
}

bool stdin_at_end() {
  char c;
  return read(0, &c, 1) == 0;
}

bool exists(const char* path) {
  struct stat st{};
  return stat(path, &st) == 0;
}

void start_helper(int ms) {
  if (fork() == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    _exit(0);
  }
}
#endif

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--standin-helper") {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
    return 0;
  }
#ifdef _WIN32
  // The text reaches standard error as it is: no "\r" added before "\n".
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  if (const char* record = env("PLOTWICK_STANDIN_RECORD")) {
    nlohmann::json out;
    out["args"] = nlohmann::json::array();
    for (int i = 1; i < argc; ++i) out["args"].push_back(argv[i]);
    out["stdin_eof"] = stdin_at_end();
    out["stdout_is_null"] = is_null_device(1);
    std::ofstream(record) << out.dump();
  }
  if (const char* text = env("PLOTWICK_STANDIN_STDERR")) std::fputs(text, stderr);
  if (const char* lines = env("PLOTWICK_STANDIN_LINES")) {
    int n = std::atoi(lines);
    for (int i = 1; i <= n; ++i) std::fprintf(stderr, "line %d %s\n", i, std::string(600, 'x').c_str());
  }
  std::fflush(stderr);
  if (const char* stay = env("PLOTWICK_STANDIN_STAY")) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!exists(stay) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (const char* helper = env("PLOTWICK_STANDIN_HELPER_MS")) start_helper(std::atoi(helper));
  const char* code = env("PLOTWICK_STANDIN_EXIT");
  return code ? std::atoi(code) : 0;
}
