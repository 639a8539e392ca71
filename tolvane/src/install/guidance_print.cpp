// `hook <name>` and `skill <name>`: what a client's hook entry runs before a
// board-changing tool, and the plain printing of a skill or hook text. Both
// write raw bytes to the standard output stream so that no text-mode layer
// turns the documents' CRLF into anything else.
#include <cstdio>
#include <cstdlib>

#include "install/guidance.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/text_format.hpp"

namespace tolvane::install {
namespace {

Status write_stdout(std::string_view bytes) {
  const auto out = platform::standard_output();
  std::size_t done = 0;
  while (done < bytes.size()) {
    auto n = platform::write_stream(out, bytes.data() + done, bytes.size() - done);
    if (!n) return fail("failed to write standard output: " + platform::error_text(n.error()));
    if (*n == 0) return fail("failed to write standard output: write accepted no byte");
    done += *n;
  }
  return ok();
}

}  // namespace

std::string hook_response_json(const GuidanceHook& hook) {
  core::json response = {{"hookSpecificOutput",
                          {{"hookEventName", std::string(hook.event)}, {"additionalContext", std::string(hook.text)}}}};
  return core::compact(response);
}

Status print_hook_response(const std::string& name) {
  const auto* hook = find_guidance_hook(name);
  if (!hook) return fail("unknown hook: " + name);
  return write_stdout(hook_response_json(*hook) + "\n");
}

void print_guidance(const std::string& name) {
  auto text = printable_guidance(name);
  if (!text) {
    std::fputs(("Unknown skill: " + name + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  if (auto written = write_stdout(*text); !written) {
    std::fputs(("Error: " + written.error().message() + "\n").c_str(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
}

std::string legacy_hook_command(std::string_view executable, std::string_view hook_name) {
  return sexp::escape_with_backslash(executable, '\\') + " skill " + std::string(hook_name);
}

bool is_own_executable_name(std::string_view path) {
  const auto cut = path.find_last_of("/\\");
  const std::string_view last = cut == std::string_view::npos ? path : path.substr(cut + 1);
  if (last.size() == 11) return text::equals_ignore_ascii_case(last, "tolvane.exe");
  if (last.size() == 7) return last == "tolvane";
  return false;
}

}  // namespace tolvane::install
