// get_design_rules and set_design_rules: the six board-wide minimums KiCad's
// DRC reads from board.design_settings.rules of the saved project file.
// Values are compared to the nanometre, so a request that matches what is
// stored leaves the file byte for byte as it was.
#include <array>
#include <cstdint>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/verification/design_rule_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::verification {

namespace {

struct DesignRuleKey {
  const char* argument;
  const char* member;
};
constexpr std::array<DesignRuleKey, 6> kDesignRuleKeys = {{
    {"min_clearance", "min_clearance"},
    {"min_trace_width", "min_track_width"},
    {"min_via_size", "min_via_diameter"},
    {"min_via_drill", "min_through_hole_diameter"},
    {"min_hole_to_hole", "min_hole_to_hole"},
    {"min_hole_clearance", "min_hole_clearance"},
}};

constexpr std::array<std::string_view, 3> kRulesPath = {"board", "design_settings", "rules"};

struct RuleUpdate {
  const DesignRuleKey* key;
  std::int64_t nm;
};

}  // namespace

Result<json> read_design_rules(const design_rules::ProjectSettings& project) {
  auto rules = design_rules::find_settings_object(project, kRulesPath);
  if (!rules) return std::unexpected(std::move(rules).error());
  json out = json::object();
  for (const DesignRuleKey& key : kDesignRuleKeys) {
    const json* stored = nullptr;
    if (*rules) {
      auto it = (*rules)->find(key.member);
      if (it != (*rules)->end()) stored = &*it;
    }
    if (stored == nullptr) {
      out[key.argument] = nullptr;
    } else if (stored->is_number()) {
      out[key.argument] = *stored;
    } else {
      return std::unexpected(refuse_argument(
          "board", std::string("`board.design_settings.rules.") + key.member + "` in the project file '" +
                       platform::display_path(project.path) + "' is not a number"));
    }
  }
  return out;
}

Result<CallToolResult> get_design_rules(const json& args, const LiveBoardContext&) {
  auto board = get_string_arg(args, "board");
  if (!board) return std::unexpected(std::move(board).error());
  auto project = design_rules::read_project_settings(platform::utf8_path(*board), "design rules");
  if (!project) return std::unexpected(std::move(project).error());
  auto rules = read_design_rules(*project);
  if (!rules) return std::unexpected(std::move(rules).error());
  auto shown = path_to_utf8_str(project->path);
  if (!shown) return std::unexpected(std::move(shown).error());
  return json_text_result({{"board", *board}, {"project", std::move(*shown)}, {"rules", std::move(*rules)}});
}

Result<CallToolResult> set_design_rules(const json& args, const LiveBoardContext& context) {
  auto board_arg = get_string_arg(args, "board");
  if (!board_arg) return std::unexpected(std::move(board_arg).error());
  const fs::path board = platform::utf8_path(*board_arg);
  if (Status guard = resolve_live_board(context, board, "design rule"); !guard)
    return answered(std::unexpected(std::move(guard).error()));

  std::vector<RuleUpdate> updates;
  for (const DesignRuleKey& key : kDesignRuleKeys) {
    auto it = args.find(key.argument);
    if (it == args.end()) continue;
    if (!it->is_number()) return invalid_argument_result(key.argument, "must be a number of millimetres");
    const double mm = it->get<double>();
    if (mm < 0) {
      return invalid_argument_result(
          key.argument, "must be 0 or more (0 means no minimum); KiCad treats a negative minimum as no check at all");
    }
    if (auto problem = sexp::value_problem(sexp::ValueKind::clearance, mm, sexp::kBoardResolution))
      return invalid_argument_result(key.argument, std::move(*problem));
    updates.push_back({&key, ipc::mm_to_nm(mm)});
  }
  if (updates.empty()) {
    return invalid_argument_result("rules",
                                   "give at least one of min_clearance, min_trace_width, min_via_size, "
                                   "min_via_drill, min_hole_to_hole and min_hole_clearance");
  }

  auto project = design_rules::read_project_settings(board, "design rules");
  if (!project) return std::unexpected(std::move(project).error());
  auto current = design_rules::find_settings_object(*project, kRulesPath);
  if (!current) return std::unexpected(std::move(current).error());
  const json before = *current ? **current : json::object();

  json changed = json::array();
  std::vector<const RuleUpdate*> to_write;
  for (const RuleUpdate& update : updates) {
    auto it = before.find(update.key->member);
    if (it != before.end() && it->is_number() && ipc::mm_to_nm(it->get<double>()) == update.nm) continue;
    to_write.push_back(&update);
    changed.push_back(update.key->argument);
  }

  bool written = false;
  if (!to_write.empty()) {
    auto rules = design_rules::ensure_settings_object(*project, kRulesPath);
    if (!rules) return std::unexpected(std::move(rules).error());
    for (const RuleUpdate* update : to_write) {
      (**rules)[update->key->member] = static_cast<double>(update->nm) / 1'000'000.0;
    }
    auto back = design_rules::write_project_settings(*project, "set_design_rules");
    if (!back) return std::unexpected(std::move(back).error());
    written = true;
  }

  auto rules = read_design_rules(*project);
  if (!rules) return std::unexpected(std::move(rules).error());
  auto shown = path_to_utf8_str(project->path);
  if (!shown) return std::unexpected(std::move(shown).error());
  return json_text_result({{"changed", std::move(changed)},
                           {"project", std::move(*shown)},
                           {"rules", std::move(*rules)},
                           {"success", true},
                           {"written", written}});
}

}  // namespace tolvane::core::verification
