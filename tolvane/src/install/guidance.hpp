// The guidance compiled into the program for AI clients: six skills (each a
// SKILL.md with its reference documents), two agent documents and four hooks.
// Every command that installs, reports, removes or prints guidance reads these
// tables and nothing else; their order is the order of installation and of
// every report. Texts are exact bytes (the documents carry CRLF line ends).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tolvane_core/tool/version.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::install {

inline constexpr std::string_view kGuidanceVersion = core::kTolvaneVersion;

struct GuidanceDocument {
  std::string_view file;  // file name with its .md extension
  std::string_view text;
};

struct GuidanceSkill {
  std::string_view name;  // folder name and printable name
  std::string_view text;  // the whole SKILL.md
  std::span<const GuidanceDocument> references;
};

struct GuidanceHook {
  std::string_view name;
  std::string_view text;   // one line, no line end
  std::string_view event;  // the client's hook event
  std::uint8_t board_state_class;  // the tools it guards carry this class
};

std::span<const GuidanceSkill> guidance_skills();
std::span<const GuidanceDocument> guidance_agents();
std::span<const GuidanceHook> guidance_hooks();

// Exact, case-sensitive lookups; agents and references are never looked up.
const GuidanceSkill* find_guidance_skill(std::string_view name);
const GuidanceHook* find_guidance_hook(std::string_view name);

// What `skill <name>` prints: a skill's SKILL.md or a hook's text; none for
// any other name.
std::optional<std::string_view> printable_guidance(std::string_view name);

// The compact JSON line (without its line feed) that `hook <name>` prints.
std::string hook_response_json(const GuidanceHook& hook);

// `hook <name>`: the response line on standard output, or "unknown hook: <name>"
// (the missing name included).
Status print_hook_response(const std::string& name);
// `skill <name>`: the text on standard output byte for byte; for any other
// name, the empty one included, "Unknown skill: <name>" on standard error, and
// the process ends with 1.
void print_guidance(const std::string& name);

// The command text of hook entries written by older builds: the executable
// with its backslashes doubled, " skill " and the hook name, unquoted.
std::string legacy_hook_command(std::string_view executable, std::string_view hook_name);
// Whether a path's last component names this program: "tolvane.exe" in any
// letter case, or the bare "tolvane" in lower case only.
bool is_own_executable_name(std::string_view path);

}  // namespace tolvane::install
