// The guidance tables, built once from the documents embedded at build time
// (looked up by their path under the guidance folder) and the four hook texts.
#include "install/guidance.hpp"

#include <array>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace tolvane::install {
namespace embedded {
// `path` is relative to the guidance folder and must end in a NUL, because the lookup compares it
// as a C string. `data` needs no terminator, since `size` bounds it.
struct File {
  const char* path;
  const unsigned char* data;
  std::size_t size;
};
// The array is declared without a bound, so loops over it must take their limit from kFileCount.
extern const File kFiles[];
extern const std::size_t kFileCount;
}  // namespace embedded

namespace {

// The returned view points into the embedded bytes and not into `path`, so a caller may pass a
// temporary string. Matching is exact, and a miss ends the process instead of yielding an empty
// text.
std::string_view embedded_text(std::string_view path) {
  for (std::size_t i = 0; i < embedded::kFileCount; ++i) {
    const auto& f = embedded::kFiles[i];
    if (path == f.path) return {reinterpret_cast<const char*>(f.data), f.size};
  }
  // The file list is fixed when the program is built; a missing document is
  // a broken build, never a user's condition.
  std::fprintf(stderr, "guidance document '%.*s' is not embedded\n", static_cast<int>(path.size()), path.data());
  std::abort();
}

// The name doubles as the folder in the lookup path: "kicad-pcb" with "design-rules.md" is sought
// as "skills/kicad-pcb/references/design-rules.md". An entry without its embedded document aborts
// the process when the tables are first built.
struct SkillSpec {
  const char* name;
  std::vector<const char*> references;
};

const std::array<SkillSpec, 6> kSkillSpecs = {{
    {"tolvane", {"reliability-contract.md"}},
    {"kicad-schematic", {"common-lib-ids.md", "wiring-patterns.md"}},
    {"kicad-pcb", {"layer-reference.md", "trace-width-table.md", "design-rules.md"}},
    {"kicad-manufacture", {"jlcpcb-rules.md", "gerber-layers.md"}},
    {"kicad-review", {"error-taxonomy.md", "design-checklist.md"}},
    {"kicad-library", {}},
}};

constexpr std::array<const char*, 2> kAgentFiles = {"kicad-design-review-agent.md", "kicad-schematic-build-agent.md"};

// The number that closes an entry is its board state class. Adjacent literals join into one line,
// so a piece that ends between two words needs its trailing space.
constexpr std::array<GuidanceHook, 4> kHooks = {{
    {"pre-pcb-ipc",
     "This operation is live-IPC-only. KiCad must be running with the exact requested .kicad_pcb board open. If IPC "
     "or board identity fails, ask the user to open that board and retry once; do not bypass the server-side guard "
     "or edit the board file behind KiCad.",
     "PreToolUse", 1},
    {"pre-pcb-fallback",
     "This operation prefers live KiCad IPC but has a guarded closed-board file fallback. Let the tool select the "
     "safe path. Never force a file edit while KiCad holds this board open, and treat the server-side board "
     "identity and revision checks as authoritative.",
     "PreToolUse", 2},
    {"pre-pcb-closed",
     "This operation requires the requested board to be closed in KiCad because it edits the saved file directly. "
     "Ask the user to close that board before applying the change; do not bypass the server-side open-board "
     "refusal.",
     "PreToolUse", 3},
    {"pre-pcb-conditional",
     "This tool has different board-state requirements for planning and applying. Dry-run or planning is "
     "non-mutating; before apply, follow the tool description and returned plan exactly. Do not reuse a stale plan "
     "revision or bypass the server-side board-state guard.",
     "PreToolUse", 4},
}};

// `references` owns the lists that the spans inside `skills` point into, so both must live
// together. A copied Bundle would still have spans into the one it was copied from.
struct Bundle {
  std::vector<std::vector<GuidanceDocument>> references;
  std::vector<GuidanceSkill> skills;
  std::vector<GuidanceDocument> agents;
};

// The tables are built on the first call, once even when threads race for it, and live until the
// process ends, so views and pointers into them can be kept.
const Bundle& bundle() {
  static const Bundle b = [] {
    Bundle out;
    out.references.reserve(kSkillSpecs.size());
    for (const auto& spec : kSkillSpecs) {
      std::vector<GuidanceDocument> refs;
      for (const char* file : spec.references)
        refs.push_back({file, embedded_text(std::string("skills/") + spec.name + "/references/" + file)});
      // Moving hands over the heap buffer of `refs`, so the documents keep their addresses.
      out.references.push_back(std::move(refs));
    }
    // This pass needs the finished reference lists, because the spans it stores must point at
    // their final buffers.
    for (std::size_t i = 0; i < kSkillSpecs.size(); ++i)
      out.skills.push_back({kSkillSpecs[i].name,
                            embedded_text(std::string("skills/") + kSkillSpecs[i].name + "/SKILL.md"),
                            out.references[i]});
    for (const char* file : kAgentFiles) out.agents.push_back({file, embedded_text(std::string("agents/") + file)});
    return out;
  }();
  return b;
}

}  // namespace

std::span<const GuidanceSkill> guidance_skills() { return bundle().skills; }
std::span<const GuidanceDocument> guidance_agents() { return bundle().agents; }
std::span<const GuidanceHook> guidance_hooks() { return kHooks; }

const GuidanceSkill* find_guidance_skill(std::string_view name) {
  for (const auto& s : guidance_skills())
    if (s.name == name) return &s;
  return nullptr;
}

const GuidanceHook* find_guidance_hook(std::string_view name) {
  for (const auto& h : kHooks)
    if (h.name == name) return &h;
  return nullptr;
}

// Skills are tried first, so a skill would win over a hook of the same name.
std::optional<std::string_view> printable_guidance(std::string_view name) {
  if (const auto* skill = find_guidance_skill(name)) return skill->text;
  if (const auto* hook = find_guidance_hook(name)) return hook->text;
  return std::nullopt;
}

}  // namespace tolvane::install
