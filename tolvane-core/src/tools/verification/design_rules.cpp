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

// Pairs a tool argument with the name under which the project file stores it. Three of the six
// differ: min_trace_width is stored as min_track_width, min_via_size as min_via_diameter and
// min_via_drill as min_through_hole_diameter.
struct DesignRuleKey {
  const char* argument;
  const char* member;
};
// The index in this table is also the index into DesignRulesRequest::minimums, so both must keep
// the same order and length.
constexpr std::array<DesignRuleKey, 6> kDesignRuleKeys = {{
    {"min_clearance", "min_clearance"},
    {"min_trace_width", "min_track_width"},
    {"min_via_size", "min_via_diameter"},
    {"min_via_drill", "min_through_hole_diameter"},
    {"min_hole_to_hole", "min_hole_to_hole"},
    {"min_hole_clearance", "min_hole_clearance"},
}};

constexpr std::array<std::string_view, 3> kRulesPath = {"board", "design_settings", "rules"};

// `key` points into the constant table above, so it stays valid however the updates are copied or
// moved.
struct RuleUpdate {
  const DesignRuleKey* key;
  std::int64_t nm;
};

}  // namespace

// A missing rules object is handled like missing members: each of the six comes out as null. A
// member that is present but not a number, including a stored null, refuses the whole reading
// rather than being shown as unset.
Result<json> read_design_rules(const design_rules::ProjectSettings& project) {
  TOLVANE_ASSIGN_OR_RETURN(auto rules, design_rules::find_settings_object(project, kRulesPath));
  json out = json::object();
  for (const DesignRuleKey& key : kDesignRuleKeys) {
    const json* stored = nullptr;
    if (rules) {
      auto it = rules->find(key.member);
      if (it != rules->end()) stored = &*it;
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

Result<BoardRequest> read_board_request(const json& args) {
  BoardRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  return r;
}

Result<DesignRulesRequest> read_design_rules_request(const json& args) {
  DesignRulesRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  for (std::size_t i = 0; i < kDesignRuleKeys.size(); ++i) {
    const char* key = kDesignRuleKeys[i].argument;
    auto it = args.find(key);
    // Only an absent argument counts as not given; an explicit null is refused by the number check
    // below.
    if (it == args.end()) continue;
    if (!it->is_number()) return std::unexpected(refuse_argument(key, "must be a number of millimetres"));
    r.minimums[i] = it->get<double>();
  }
  return r;
}

ToolAnswer get_design_rules(const BoardRequest& request, const LiveBoardContext&) {
  TOLVANE_ASSIGN_OR_RETURN(auto project,
                           design_rules::read_project_settings(platform::utf8_path(request.board), "design rules"));
  TOLVANE_ASSIGN_OR_RETURN(auto rules, read_design_rules(project));
  TOLVANE_ASSIGN_OR_RETURN(auto shown, path_to_utf8_str(project.path));
  return json_text_result({{"board", request.board}, {"project", std::move(shown)}, {"rules", std::move(rules)}});
}

// Works in stages: the live-board check, then the ranges of all given values, then the file. A bad
// value is therefore refused before the project is read, and nothing is written unless every value
// passed.
ToolAnswer set_design_rules(const DesignRulesRequest& request, const LiveBoardContext& context) {
  const fs::path board = platform::utf8_path(request.board);
  TOLVANE_TRY(resolve_live_board(context, board, "design rule"));

  std::vector<RuleUpdate> updates;
  for (std::size_t i = 0; i < kDesignRuleKeys.size(); ++i) {
    if (!request.minimums[i]) continue;
    const DesignRuleKey& key = kDesignRuleKeys[i];
    const double mm = *request.minimums[i];
    // Zero is let through as "no minimum". Negatives are caught before the general range check so
    // that the refusal can explain what KiCad does with them.
    if (mm < 0) {
      return std::unexpected(refuse_argument(
          key.argument, "must be 0 or more (0 means no minimum); KiCad treats a negative minimum as no check at all"));
    }
    if (auto problem = sexp::value_problem(sexp::ValueKind::clearance, mm, sexp::kBoardResolution))
      return std::unexpected(refuse_argument(key.argument, std::move(*problem)));
    updates.push_back({&key, ipc::mm_to_nm(mm)});
  }
  if (updates.empty()) {
    return std::unexpected(refuse_argument("rules",
                                           "give at least one of min_clearance, min_trace_width, min_via_size, "
                                           "min_via_drill, min_hole_to_hole and min_hole_clearance"));
  }

  TOLVANE_ASSIGN_OR_RETURN(auto project, design_rules::read_project_settings(board, "design rules"));
  TOLVANE_ASSIGN_OR_RETURN(auto current, design_rules::find_settings_object(project, kRulesPath));
  // A copy, with an empty object standing in for a missing one, so the comparison below needs no
  // special case and is untouched by later changes to the project.
  const json before = current ? *current : json::object();

  json changed = json::array();
  std::vector<const RuleUpdate*> to_write;
  for (const RuleUpdate& update : updates) {
    auto it = before.find(update.key->member);
    // Both sides are compared as whole nanometres: a stored 0.2 and a requested 0.2000000001 are
    // both 200000, so nothing changes. A stored value that is no number is never equal and gets
    // replaced.
    if (it != before.end() && it->is_number() && ipc::mm_to_nm(it->get<double>()) == update.nm) continue;
    // Pointers into `updates` are sound here because that vector no longer grows.
    to_write.push_back(&update);
    changed.push_back(update.key->argument);
  }

  bool written = false;
  // With nothing to write, the rules object is not created either, so a request that changes
  // nothing adds no empty object to the project.
  if (!to_write.empty()) {
    TOLVANE_ASSIGN_OR_RETURN(auto rules, design_rules::ensure_settings_object(project, kRulesPath));
    // The stored value is derived from the rounded nanometres and not from the raw argument, so
    // 200000 becomes 0.2 and a repeated request compares equal.
    for (const RuleUpdate* update : to_write) {
      (*rules)[update->key->member] = static_cast<double>(update->nm) / 1'000'000.0;
    }
    TOLVANE_TRY(design_rules::write_project_settings(project, "set_design_rules"));
    written = true;
  }

  TOLVANE_ASSIGN_OR_RETURN(auto rules, read_design_rules(project));
  TOLVANE_ASSIGN_OR_RETURN(auto shown, path_to_utf8_str(project.path));
  return json_text_result({{"changed", std::move(changed)},
                           {"project", std::move(shown)},
                           {"rules", std::move(rules)},
                           {"success", true},
                           {"written", written}});
}

}  // namespace tolvane::core::verification
