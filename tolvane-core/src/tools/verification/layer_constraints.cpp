// set_layer_constraints: a minimum clearance and track width for one copper
// layer, kept as Tolvane's own rules in the board's custom rules file. The
// file is edited as text: a rule written earlier has only its value replaced,
// new rules are appended, and every other byte stays. A file KiCad would
// ignore, a hand-edited Tolvane rule or a repeated rule name is refused
// rather than guessed at. Works on the saved files alone; KiCad need not run.
#include <array>
#include <charconv>

#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/sexp_edit.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/board_layers.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "custom_rules.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/board/board_edits.hpp"
#include "tools/verification/design_rule_tools.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::verification {

namespace {


// The position in this array is the index into the request's minimums, and set_layer_constraints
// uses the same index for kConstraintKinds. Clearance therefore has to stay at 0 and track width
// at 1 in both arrays, or a value would land in the other kind's rule.
constexpr std::array<const char*, 2> kKindArguments = {"min_clearance", "min_trace_width"};
constexpr std::string_view kCopperLayers = "use F.Cu, B.Cu or In1.Cu to In30.Cu";

// Tells a rules file that does not exist from one that cannot be read. An error of another type,
// or an Io error of another kind, gives false, so the caller stops instead of starting a fresh
// file over one it failed to read.
bool is_missing_file(const Error& error) {
  const auto* sexp_error = error.find<sexp::SexpError>();
  const auto* io = sexp_error ? sexp_error->as<sexp::SexpError::Io>() : nullptr;
  return io != nullptr && io->error.kind == "NotFound";
}

// Accepts the exact, case-sensitive copper names only: "In30.Cu" passes, while "In31.Cu",
// "In01.Cu" and "in1.cu" do not.
bool is_rule_layer(std::string_view name) {
  if (name == "F.Cu" || name == "B.Cu") return true;
  if (!name.starts_with("In") || !name.ends_with(".Cu")) return false;
  // "In" and ".Cu" take 2 + 3 characters, so "In12.Cu" (7 long) leaves the 2 characters "12". The
  // two affixes cannot overlap, so a name that reaches this line has at least 5 characters and the
  // subtraction cannot wrap; "In.Cu" leaves an empty string.
  const std::string_view digits = name.substr(2, name.size() - 5);
  // One spelling per layer: a leading zero would let "In01.Cu" stand beside "In1.Cu" as a
  // different rule name. It also rules out 0, and the two-digit limit keeps the number far from
  // overflow.
  if (digits.empty() || digits.size() > 2 || digits[0] == '0') return false;
  int number = 0;
  // from_chars stops at the first character that is not a digit and still reports success, so the
  // end pointer is compared too: "1x" parses as 1 but ends early. It takes a minus sign, which the
  // lower bound then rejects, and it fails on a plus sign.
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  return ec == std::errc{} && end == digits.data() + digits.size() && number >= 1 && number <= 30;
}

}  // namespace

// Nothing for a layer the rules may name; otherwise the refusal, which says
// what the given name is instead.
Status check_copper_layer_name(std::string_view layer) {
  // The tests run from the strictest to the loosest. An exact copper name passes at once, known
  // non-copper and display names get a refusal of their own, and only what is left may pass as a
  // name given by the board.
  if (is_rule_layer(layer)) return {};
  const std::string shown = text::debug_quoted(layer);
  // The board-layer table is lenient about inner-layer numbers (it takes
  // In+1.Cu); a copper-shaped name that failed above is no layer name at all.
  if (sexp::is_board_layer_name(layer) && !sexp::is_copper_layer_name(layer)) {
    return std::unexpected(refuse_argument("layer", shown +
                                                        " is not a copper layer, and a track-width or clearance rule "
                                                        "there does nothing; " + std::string(kCopperLayers)));
  }
  // Has to come before the board-given test, so that a display name is answered with the file name
  // to use instead of being passed on as a possible custom name.
  if (auto file_name = canonical_layer_name(layer)) {
    return std::unexpected(refuse_argument(
        "layer", shown + " is KiCad's display name for the layer; use its file name, " +
                     text::debug_quoted(*file_name) + "; and only copper layers take these rules: " +
                     std::string(kCopperLayers)));
  }
  // A name not shaped as one of KiCad's copper names may be the one the
  // board gives a copper layer ("GND"): the board's table judges it.
  if (board::is_board_given_layer_name(layer)) return {};
  return std::unexpected(
      refuse_argument("layer", shown + " is not a copper layer name; " + std::string(kCopperLayers)));
}

// Stops at the first bad argument. Lengths leave here as whole nanometres, so the comparison with
// a stored rule later is an exact integer one.
Result<LayerConstraintsRequest> read_layer_constraints_request(const json& args) {
  LayerConstraintsRequest r;
  TOLVANE_ASSIGN_OR_RETURN(r.board, text_arg(args, "board"));
  auto layer_it = args.find("layer");
  if (layer_it == args.end() || !layer_it->is_string()) {
    return std::unexpected(refuse_argument("layer", "missing or not a string"));
  }
  r.layer = layer_it->get<std::string>();
  // Judges the name alone, since no board has been read yet. Whether this board has such a copper
  // layer is settled in set_layer_constraints.
  TOLVANE_TRY(check_copper_layer_name(r.layer));

  for (std::size_t k = 0; k < kKindArguments.size(); ++k) {
    const char* key = kKindArguments[k];
    auto it = args.find(key);
    // An absent key leaves its minimum unset, which later means that the layer's rule of that kind
    // is not touched. An explicit null is present, so it falls to the number check and is refused.
    if (it == args.end()) continue;
    if (!it->is_number()) return std::unexpected(refuse_argument(key, "must be a number of millimetres"));
    // Written as a negated comparison so that NaN, for which every ordering test is false, is
    // refused along with zero and negatives.
    if (!(it->get<double>() > 0)) return std::unexpected(refuse_argument(key, "must be greater than 0 mm"));
    if (auto problem = sexp::value_problem(sexp::ValueKind::width, it->get<double>()))
      return std::unexpected(refuse_argument(key, std::move(*problem)));
    // A positive length can be smaller than the unit it is stored in: 0.0000001 mm is 0.1 nm. The
    // converted integer is therefore tested again, so that a minimum of 0 never reaches a rule.
    const std::int64_t nm = ipc::mm_to_nm(it->get<double>());
    if (nm <= 0) return std::unexpected(refuse_argument(key, "must be greater than 0 mm"));
    r.minimums[k] = nm;
  }
  // A request with neither minimum would have nothing to set. The refusal has to name one argument
  // and uses min_clearance, though either would do.
  if (!r.minimums[0] && !r.minimums[1]) {
    return std::unexpected(refuse_argument("min_clearance", "give min_clearance, min_trace_width or both"));
  }
  return r;
}

// Works in two phases. The loop over the kinds only collects edits and appended text, and the file
// is written once afterwards, so a refusal for the second kind leaves the first unwritten as well.
// The answer is then built from the rules text as it stands at the end, whether or not anything
// was written.
ToolAnswer set_layer_constraints(const LayerConstraintsRequest& request, const LiveBoardContext&) {
  const KindMinimums& requested = request.minimums;
  const fs::path board = platform::utf8_path(request.board);
  // A folder or other non-regular entry at this path gets the same "not found" answer as a path
  // with nothing there.
  auto info = platform::file_system().path_info(board);
  if (!info || !info->is_regular()) {
    return tool_error_result(ToolError::file_not_found(request.board), "Board file not found: '" + request.board + "'");
  }
  // The rules name the layer by KiCad's name, whichever name it was given by.
  auto board_text = sexp::read_document(board);
  if (!board_text) return error_text_result("Cannot read '" + request.board + "': " + board_text.error().message());
  auto board_tree = sexp::parse_board_text(*board_text, board);
  if (!board_tree) return error_text_result("Cannot read '" + request.board + "': " + board_tree.error().message());
  auto chosen =
      board::board_copper_layer(board::saved_copper_layers(sexp::read_board_layer_table(board_tree->root())),
                                request.layer);
  // A name that passed check_copper_layer_name can still fail here, because that check never saw
  // the board's own layer table.
  if (!chosen) return invalid_argument_result("layer", chosen.error().message());
  const std::string& layer = *chosen;

  const fs::path rules_path = rules_file_path(board);
  const std::string rules_shown = platform::display_path(rules_path);
  auto read = sexp::read_document(rules_path);
  // Only a missing file counts as new. With any other read error the existing rules are unknown,
  // and going on would put a file with none of them in their place.
  const bool is_new = !read && is_missing_file(read.error());
  if (!read && !is_new) return error_text_result("Cannot read '" + rules_shown + "': " + read.error().message());
  const std::string line_ending = rules_line_ending(is_new ? std::nullopt : std::optional<std::string_view>(*read));
  // A new file starts as a bare version header, so the same checking, collecting and appending
  // code serves both cases. This is still only text in memory; nothing is created on disk yet.
  const std::string base = is_new ? "(version 1)" + line_ending : *read;

  auto nodes = check_rules_file(base);
  if (!nodes) return unsound_rules_file_result(rules_path, nodes.error().message());

  // The entries lead back to the parsed nodes through their node member, so the nodes are moved
  // away only after the loop below, when no entry is used any more.
  const std::vector<RuleEntry> rules = collect_rules(*nodes, base);
  RuleChanges changes;
  json changed = json::array();
  for (std::size_t k = 0; k < kConstraintKinds.size(); ++k) {
    if (!requested[k]) continue;
    const std::string_view kind = kConstraintKinds[k];
    const std::string name = layer_rule_name(layer, kind);
    std::vector<const RuleEntry*> named;
    for (const RuleEntry& rule : rules)
      if (rule.name == name) named.push_back(&rule);
    if (named.size() > 1) {
      return invalid_argument_result("board", "'" + rules_shown + "' has " + std::to_string(named.size()) +
                                                  " rules named " + text::debug_quoted(name) +
                                                  "; KiCad applies the last one, so remove the others by hand first");
    }
    if (named.empty()) {
      // Two line endings go before each rule, so it starts on its own line even when the file's
      // last line is not terminated. When both kinds are new, the second is added behind the first
      // in the same string.
      changes.appended += line_ending + line_ending + format_layer_rule(layer, kind, *requested[k], line_ending);
      changed.push_back(std::string(kind));
      continue;
    }
    auto value = parse_layer_rule(base, *named[0]->node, kind, layer);
    if (!value) {
      return invalid_argument_result(
          "board", "the rule " + text::debug_quoted(name) + " in '" + rules_shown +
                       "' does not have the shape Tolvane writes, so it may have been edited by hand; it was left "
                       "alone. Change it in the file, or remove it to let Tolvane write it again");
    }
    // An equal value is neither edited nor listed as changed. If that holds for each requested
    // kind, the file is not written at all.
    if (value->nm == *requested[k]) continue;
    // The start and end are positions in the base text. Edits are collected and not applied here,
    // because replacing one value with a longer or shorter one would shift the positions found for
    // the next.
    changes.edits.push_back(sexp::Edit{sexp::format_nm_as_mm(*requested[k]) + "mm", value->start, value->end});
    changed.push_back(std::string(kind));
  }

  // Holds the text that was read until a write replaces it, so the report below has a source even
  // when nothing changed.
  RulesFileText now{base, std::move(*nodes)};
  const bool written = !changed.empty();
  if (written) {
    const std::string new_text = apply_rule_changes(base, changes, line_ending, is_new);
    // Runs after the new text is computed and before it is stored, so whatever the hook does to
    // the file happens after the read above.
    run_before_commit_hook(rules_path);
    if (is_new) {
      if (auto refused = board::dru_file_create_error(sexp::write_document_via_tempfile(rules_path, new_text),
                                                      rules_path)) {
        return answered(std::unexpected(std::move(*refused)));
      }
    } else {
      // Passes the text that was read as well as the new one, since the edits are valid only
      // against that text. A new file has no earlier text, hence the separate branch above.
      TOLVANE_TRY(commit_guarded_write(rules_path, sexp::DocumentKind::design_rules, *read, new_text,
                                       kLayerConstraintsOperation));
    }
    // The report comes from the file as read back after the write, not from the values that were
    // asked for.
    TOLVANE_ASSIGN_OR_RETURN(now, read_back_rules_file(rules_path, layer, requested));
  }

  const LayerRulesReport report = layer_rules_report(now.text, now.nodes, layer);
  json constraints = json::object();
  // Both kinds are reported, including one the request left out. Nanometres become millimetres, so
  // 250000 gives 0.25, and a kind without a minimum gives null.
  for (std::size_t k = 0; k < kConstraintKinds.size(); ++k) {
    const auto& nm = report.minimums[k];
    constraints[std::string(kConstraintKinds[k])] =
        nm ? json(static_cast<double>(*nm) / 1'000'000.0) : json(nullptr);
  }
  TOLVANE_ASSIGN_OR_RETURN(auto shown, path_to_utf8_str(rules_path));
  return json_text_result({{"changed", std::move(changed)},
                           {"constraints", std::move(constraints)},
                           {"layer", layer},
                           {"later_rules", report.later_rules},
                           {"rules_file", std::move(shown)},
                           {"success", true},
                           {"written", written}});
}

}  // namespace tolvane::core::verification
