// flip_component and set_component_placements: footprints already on the
// board, on the board KiCad holds open or in the saved file when KiCad has
// shown it does not hold the board. A live flip is KiCad's own flip command,
// one undo step; a batch of placements is one undo step or one write of the
// file, so either every footprint moves or none does.
#include <cmath>
#include <filesystem>
#include <string>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "tolvane_core/tools/board_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/binding.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/board/closed_board.hpp"
#include "tolvane_core/board/closed_board_errors.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tools/pcb_components/component_tools.hpp"

namespace tolvane::core::pcb_components {
namespace {

namespace fs = std::filesystem;

// Used only in the refusal text below. No version is compared with it here; the Unsupported
// outcome alone decides that the flip cannot be done.
constexpr const char* kNativeFlipMinimumVersion = "10.0.6";

json vector_json(const ipc::Vector3& v) { return json{{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

// Offset and rotation carry their unit in the key, while scale is a bare factor for each axis. The
// model's path goes out under "filename".
json model_entry_json(const ipc::FootprintModel& model) {
  return json{{"filename", model.path},
              {"offset_mm", vector_json(model.offset_mm)},
              {"rotation_degrees", vector_json(model.rotation_degrees)},
              {"scale", vector_json(model.scale)},
              {"visible", model.visible},
              {"opacity", model.opacity}};
}

}  // namespace

// Turns a finished flip attempt into the tool's answer by testing the variant's alternatives one
// after another. The std::get at the end relies on the three tests before it: an alternative added
// to FlipOutcome without a branch here would throw std::bad_variant_access.
CallToolResult native_flip_result(ipc::FlipOutcome outcome) {
  using O = ipc::FlipOutcome;
  if (auto* done = std::get_if<O::Completed>(&outcome.value)) {
    const ipc::FlippedFootprint& f = done->footprint;
    json models = json::array();
    for (const auto& m : f.models) models.push_back(model_entry_json(m));
    // "changed" is derived from already_on_layer, so the two cannot disagree: a footprint already
    // on B.Cu and asked onto B.Cu gives already_on_layer true and changed false.
    return json_text_result(json{{"flipped", f.reference},
                                 {"kiid", f.kiid},
                                 {"previous_layer", f.previous_layer},
                                 {"layer", f.layer},
                                 {"already_on_layer", f.already_on_layer},
                                 {"changed", !f.already_on_layer},
                                 {"models", std::move(models)},
                                 {"source", "ipc"},
                                 {"undo", "One KiCad undo step reverses the flip."}});
  }
  // The version is optional, so the text falls back to "The running KiCad" when none is known. The
  // asked flag separates a KiCad that was sent the command and answered AS_UNHANDLED from one that
  // was not asked.
  if (auto* unsupported = std::get_if<O::Unsupported>(&outcome.value)) {
    const std::string found =
        unsupported->kicad_version ? "KiCad " + *unsupported->kicad_version : std::string("The running KiCad");
    return tool_error_result(
        ToolError::unsupported_capability("flip_component", unsupported->kicad_version),
        found + (unsupported->asked ? " answered AS_UNHANDLED for the native footprint-flip command"
                                    : " has no native footprint-flip command") +
            ": flipping a footprint on an open " +
            "board over IPC needs KiCad " + kNativeFlipMinimumVersion +
            " or newer. To flip it with this KiCad, save and close the board in KiCad, then call flip_component "
            "again: with no editor holding the board, Tolvane flips the footprint in the saved file. The board "
            "was not modified.");
  }
  // Kept apart from an ordinary error because the board may already be flipped. The kiid stands
  // beside the reference so the footprint can be identified when the board is inspected.
  if (auto* uncertain = std::get_if<O::Uncertain>(&outcome.value)) {
    return tool_error_result(
        ToolError::mutation_outcome_uncertain("flip_component", uncertain->reference + " (" + uncertain->kiid + ")",
                                              uncertain->reason),
        "KiCad's footprint-flip mutation for '" + uncertain->reference + "' toward " + uncertain->requested_layer +
            " may or may not have taken effect: " + uncertain->reason +
            ". Inspect the board in KiCad and reconcile before retrying \u2014 this may not be a no-op.");
  }
  // A failed flip is the job's failure and never reaches this mapping.
  return error_text_result(std::get<O::Failed>(outcome.value).error.describe(": "));
}

// The first bad argument ends the reading, in the order board, reference, layer, so a call with
// several faults reports just one.
Result<FlipComponentRequest> read_flip_component(const json& args) {
  FlipComponentRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.reference, text_arg(args, "reference", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.layer, text_arg(args, "layer", Missing::AsInvalidArgument));
  // The comparison is exact, so "b.cu" or an inner copper layer is refused here, before KiCad is
  // contacted or the file opened.
  if (request.layer != "F.Cu" && request.layer != "B.Cu")
    return std::unexpected(refuse_argument("layer", "must be F.Cu or B.Cu"));
  return request;
}

// Tries KiCad first, then lets admit_closed_board_edit decide from that attempt whether the saved
// file may be edited instead. The file must not be touched before that decision, since an editor
// holding the board would have its own copy.
ToolAnswer flip_component(const FlipComponentRequest& request, const LiveBoardContext& context) {
  const fs::path board = platform::utf8_path(request.board);
  const std::string& reference = request.reference;
  const std::string& layer = request.layer;

  auto attempt = attempt_live_board_for<ipc::FlipOutcome>(
      context, board,
      [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& bound) -> Result<ipc::FlipOutcome> {
        ipc::FlipOutcome outcome = ipc::flip_items(client, bound, reference, layer);
        // Only Failed becomes a job failure. Unsupported and Uncertain stay in the data of a job
        // that succeeded, so native_flip_result reports them; an uncertain flip must not fall
        // through to the file edit and be applied there as well.
        if (auto* failed = std::get_if<ipc::FlipOutcome::Failed>(&outcome.value)) return fail(std::move(failed->error));
        return outcome;
      });
  BoardWriteDecision decision = admit_closed_board_edit(context, board, "footprint flip", attempt.outcome);
  // Each kind fills its own member: refusal, error or authority. ClosedBoard is the one case that
  // leaves the switch, which is why authority can be dereferenced below.
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live: return native_flip_result(std::move(*attempt.data));
    case BoardWriteDecision::Kind::Refused: return std::unexpected(std::move(*decision.refusal));
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    case BoardWriteDecision::Kind::ClosedBoard: break;
  }
  auto flipped = flip_footprint_in_saved_board(board, reference, layer);
  if (!flipped) return answered(std::unexpected(closed_board_edit_refusal(std::move(flipped).error())));
  // The layer and changed values come from the file edit's result, not from the request. The
  // reason and the warning are both drawn from the authority that admitted the edit.
  return json_text_result(json{{"flipped", reference},
                               {"layer", flipped->layer},
                               {"changed", flipped->changed},
                               {"source", "file"},
                               {"fallback_reason", closed_board_authority(*decision.authority)},
                               {"warning", closed_board_edit_note(*decision.authority)}});
}

// Checks the whole array before anything is sent or written, and one bad entry refuses all of it.
// Refusals name the spot with a zero-based index, such as placements[2].rotation for the third
// entry.
Result<std::vector<ipc::ComponentPlacement>> parse_placements_argument(const json& args) {
  auto it = args.find("placements");
  if (it == args.end() || !it->is_array())
    return std::unexpected(refuse_argument("placements", "missing or not an array"));
  // An empty array gets its own refusal, so the code that applies the batch has at least one
  // placement.
  if (it->empty())
    return std::unexpected(nested_argument_refusal("placements", "must contain at least one placement"));
  std::vector<ipc::ComponentPlacement> out;
  out.reserve(it->size());
  // Two entries for one footprint would leave its final place to their order. The check is on
  // exact text: R1, R2, R1 is refused at placements[2].reference, while R1 and r1 count as
  // different.
  std::unordered_set<std::string> seen;
  for (std::size_t i = 0; i < it->size(); ++i) {
    const json& entry = (*it)[i];
    const std::string path = "placements[" + std::to_string(i) + "]";
    if (!entry.is_object()) return std::unexpected(nested_argument_refusal(path, "must be an object"));
    auto ref = entry.find("reference");
    // The order of the tests matters: get_ref throws on a value that is not a string, so is_string
    // has to come first.
    if (ref == entry.end() || !ref->is_string() || ref->get_ref<const std::string&>().empty())
      return std::unexpected(nested_argument_refusal(path + ".reference", "missing or empty"));
    const std::string& reference = ref->get_ref<const std::string&>();
    if (!seen.insert(reference).second)
      return std::unexpected(refuse_argument(path + ".reference", "duplicate footprint reference '" + reference + "'"));
    // The zeros are placeholders. The loop below either overwrites all three or returns, so no
    // footprint is sent to the origin for want of a coordinate.
    ipc::ComponentPlacement placement{reference, 0, 0, 0};
    // Each key is paired with the address of its field, so one body checks and stores all three.
    // The first element spells out std::pair to fix the list's type for the other two.
    for (auto [key, target] : {std::pair{"x", &placement.x}, {"y", &placement.y}, {"rotation", &placement.rotation}}) {
      auto v = entry.find(key);
      // All three keys are required, even for a footprint that should only move. A number written
      // as text, such as "90", is refused rather than converted.
      if (v == entry.end() || !v->is_number() || !std::isfinite(v->get<double>()))
        return std::unexpected(nested_argument_refusal(path + "." + key, "must be a finite number"));
      // The key is a char pointer, so it is wrapped in a string_view to compare the text and not
      // the address. Rotation is held to the limits for angles, x and y to those for coordinates.
      const auto kind = std::string_view(key) == "rotation" ? sexp::ValueKind::angle : sexp::ValueKind::coordinate;
      if (auto problem = sexp::value_problem(kind, v->get<double>()))
        return std::unexpected(nested_argument_refusal(path + "." + key, std::move(*problem)));
      *target = v->get<double>();
    }
    out.push_back(std::move(placement));
  }
  return out;
}

Result<ComponentPlacementsRequest> read_set_component_placements(const json& args) {
  ComponentPlacementsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  TOLVANE_ASSIGN_OR_RETURN(request.placements, parse_placements_argument(args));
  return request;
}

// Follows the same road as flip_component: live attempt, admission, then the saved file. The batch
// is passed whole on either road, because splitting it into single calls would let some footprints
// move and others not.
ToolAnswer set_component_placements(const ComponentPlacementsRequest& request, const LiveBoardContext& context) {
  const fs::path board = platform::utf8_path(request.board);
  const std::vector<ipc::ComponentPlacement>& placements = request.placements;

  auto attempt = attempt_live_board_for<std::vector<ipc::PlacedComponent>>(
      context, board, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& doc) {
        return ipc::commit_component_placements(client, doc, placements);
      });
  // Both roads build their rows here, so clients see the same keys although the live and saved
  // results name their fields differently.
  auto row = [](const std::string& reference, double x, double y, double rotation) {
    return json{{"reference", reference}, {"x", x}, {"y", y}, {"rotation", rotation}};
  };
  BoardWriteDecision decision = admit_closed_board_edit(context, board, "component placement batch", attempt.outcome);
  switch (decision.kind) {
    case BoardWriteDecision::Kind::Live: {
      json rows = json::array();
      // These are the places the commit returned, not an echo of the request.
      for (const auto& p : *attempt.data) rows.push_back(row(p.reference, p.x, p.y, p.rotation));
      return json_text_result(json{{"count", placements.size()},
                                   {"placements", std::move(rows)},
                                   {"source", "ipc"},
                                   {"undo", "One KiCad undo step reverses the whole placement batch."}});
    }
    case BoardWriteDecision::Kind::Refused: return std::unexpected(std::move(*decision.refusal));
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    case BoardWriteDecision::Kind::ClosedBoard: break;
  }
  std::vector<PlacementRequest> requests;
  requests.reserve(placements.size());
  // Position and rotation are optional in a PlacementRequest, and move_component leaves the
  // rotation unset. Here all three are filled, since the parser lets no entry through without
  // them.
  for (const auto& p : placements) requests.push_back(PlacementRequest{p.reference, p.x, p.y, p.rotation});
  auto applied = transform_footprint_in_saved_board(board, requests);
  // A failed file edit ends the call with a refusal and no rows, so a client never gets a partial
  // list.
  if (!applied) return answered(std::unexpected(closed_board_edit_refusal(std::move(applied).error())));
  json rows = json::array();
  for (const auto& p : *applied) rows.push_back(row(p.reference, p.x_mm, p.y_mm, p.rotation_deg));
  return json_text_result(json{{"count", applied->size()},
                               {"fallback_reason", closed_board_authority(*decision.authority)},
                               {"placements", std::move(rows)},
                               {"source", "file"},
                               {"warning", closed_board_edit_note(*decision.authority)}});
}

}  // namespace tolvane::core::pcb_components
