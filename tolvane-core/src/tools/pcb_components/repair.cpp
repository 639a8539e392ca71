// repair_corrupted_footprints: footprints whose drawing shapes an old KiCad
// rewrote as anonymous, layerless pads ("phantom pads"), rebuilt from their
// library footprint on the board KiCad holds open. Each repaired footprint
// keeps its identity, placement, fields and every item that is neither a pad
// nor a shape; its real pads keep their ids, nets and lock states. A dry run
// plans; applying needs the plan's revision back and replans first, so a
// board or library changed in between is refused, and a footprint that
// cannot be repaired safely blocks the whole call. The saved file is never
// read or written.
#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/digest.hpp"
#include "tools/pcb_components/component_tools.hpp"
#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/board/saved_board.hpp"

namespace tolvane::core::pcb_components {
namespace {

namespace fs = std::filesystem;
namespace bt = kiapi::board::types;

// Labels the single commit that carries the whole repair, however many footprints it updates.
constexpr const char* kUndoMessage = "Repair legacy-corrupted footprint graphics";
// Inclusive limit in nanometres, applied to each axis: a drill of 1000 by 1000 still counts as
// phantom, one of 1001 by 1000 does not.
constexpr std::int64_t kPhantomDrillNm = 1000;

// What a placed footprint's definition holds, as far as the repair cares.
struct Census {
  // Must read zero for every repaired footprint when verify_repairs counts again after the commit.
  std::size_t phantom_pads = 0;
  // Counts shape items only, so the board's text items stay out of it, just as library_shape_count
  // leaves library texts out. The two numbers can be subtracted only because both follow that
  // rule.
  std::size_t drawing_shapes = 0;
  // Maps a pad number to how many pads carry it. Unnumbered pads that are not phantom are counted
  // under the empty key, so they too must match the library.
  std::map<std::string, std::size_t> pad_numbers;  // legitimate pads only
};

// One planned repair. Built by repair_candidate, hashed into the plan revision, sent to KiCad as
// it stands and checked again on read-back, so it must not be altered between those steps.
struct Candidate {
  std::string reference;
  std::string footprint;
  // The complete packed footprint, not a patch. Its bytes go into the revision hash and are also
  // what the update sends, so the revision stands for the exact edit.
  ipc::AnyItem repaired;
  std::size_t phantom_pads_removed = 0;
  std::size_t drawing_shapes_restored = 0;
  // The library's total number of shapes, not only the missing ones. verify_repairs compares the
  // footprint's whole shape count with it.
  std::size_t expected_drawing_shapes = 0;
  // Kept for the revision hash alone: an edit to the library file changes the revision even when
  // it leaves the rebuilt pads and shapes the same.
  std::string library_text;
};

// A pad has to be unnumbered and netless before its shape matters. After that either of two signs
// is enough: no layers at all, or the particular pad type with a drill too small to be real. Both
// the census and the merge use this test, so a pad counted as phantom is the same pad the merge
// drops.
bool is_phantom_pad(const bt::Pad& pad) {
  if (!pad.number().empty()) return false;
  // A net object with an empty name is treated as no net. A pad on a named net is kept whatever
  // else it looks like, because dropping it would lose a connection.
  if (pad.has_net() && !pad.net().name().empty()) return false;
  // A missing pad stack and an empty layer list count alike, and this decides before the type or
  // drill is looked at.
  if (!pad.has_pad_stack() || pad.pad_stack().layers_size() == 0) return true;
  const auto& stack = pad.pad_stack();
  // A pad that does have layers is phantom only with full evidence. Any missing part, such as no
  // drill diameter, makes it legitimate, so doubt keeps the pad.
  if (pad.type() != 1 || !stack.has_drill() || !stack.drill().has_diameter()) return false;
  const auto& d = stack.drill().diameter();
  // Both axes must be tiny. A slot 1000 wide and 500000 long is therefore a legitimate pad.
  return std::llabs(d.x_nm()) <= kPhantomDrillNm && std::llabs(d.y_nm()) <= kPhantomDrillNm;
}

// Sorts the definition's items into shapes, phantom pads and legitimate pads, and ignores all
// other kinds. It runs before the repair to decide what is wrong and again after the commit to
// prove the result.
Result<Census> footprint_repair_census(const bt::FootprintInstance& footprint) {
  if (!footprint.has_definition()) return fail("board footprint has no library definition");
  Census out;
  for (const auto& item : footprint.definition().items()) {
    if (ipc::any_type_is(item, ipc::message_names::shape)) {
      ++out.drawing_shapes;
      continue;
    }
    if (!ipc::any_type_is(item, ipc::message_names::pad)) continue;
    auto pad = ipc::decode_any<bt::Pad>(item);
    // Skipping an unreadable pad would leave the counts too low, and the comparison with the
    // library would then rest on wrong numbers. The whole census fails instead.
    if (!pad) return fail(Error("footprint declares a pad that cannot be decoded").caused_by(std::move(pad).error()));
    if (is_phantom_pad(*pad)) {
      ++out.phantom_pads;
    } else {
      ++out.pad_numbers[pad->number()];
    }
  }
  return out;
}

// Unpacks a footprint item under the caller's message, with the real reason attached as the cause.
Result<bt::FootprintInstance> decode_footprint(const ipc::AnyItem& item, const char* message) {
  // The type is checked before decoding because protobuf can parse bytes of another message type
  // without an error and yield a footprint full of meaningless fields.
  if (!ipc::any_type_is(item, ipc::message_names::footprint))
    return fail(Error(message).caused_by(Error("unexpected item type '" + std::string(ipc::any_type_name(item)) + "'")));
  auto fp = ipc::decode_any<bt::FootprintInstance>(item);
  if (!fp) return fail(Error(message).caused_by(std::move(fp).error()));
  return std::move(*fp);
}

// One reason why a footprint blocks the call: the reference says where, the code names the kind of
// problem and the message explains it to a person.
json diagnostic(const std::string& reference, const char* code, std::string message) {
  return json{{"reference", reference}, {"code", code}, {"message", std::move(message)}};
}

// The library's pads and shapes with the board's pad identities, nets and
// lock states; the board's other items kept after them.
Result<ipc::AnyItem> merge_footprints(const ipc::AnyItem& current_item, const ipc::AnyItem& clean_item) {
  // The current footprint is the base of the result and the clean one only supplies pads and
  // shapes. Whatever is not a definition item, such as the placement, therefore stays the board's.
  auto current = ipc::decode_any<bt::FootprintInstance>(current_item);
  if (!current) return fail(Error("KiCad returned an invalid current footprint").caused_by(std::move(current).error()));
  auto clean = ipc::decode_any<bt::FootprintInstance>(clean_item);
  if (!clean) return fail(Error("the library produced an invalid clean footprint").caused_by(std::move(clean).error()));
  if (!current->has_definition()) return fail("current footprint has no library definition");
  if (!clean->has_definition()) return fail("clean footprint has no library definition");

  // Board pads waiting for their library counterpart, queued per number in board order. If pads A
  // and B are both numbered '3', the first library pad '3' takes A's identity and the second takes
  // B's.
  std::map<std::string, std::deque<bt::Pad>> waiting;
  for (const auto& item : current->definition().items()) {
    if (!ipc::any_type_is(item, ipc::message_names::pad)) continue;
    auto pad = ipc::decode_any<bt::Pad>(item);
    if (!pad)
      return fail(Error("current footprint declares a pad that cannot be decoded").caused_by(std::move(pad).error()));
    // Phantom pads are left out here, and since the final list is built from library pads, this is
    // what removes them.
    if (!is_phantom_pad(*pad)) waiting[pad->number()].push_back(std::move(*pad));
  }

  // Built aside rather than in place, because the current definition is still read further down
  // for the items to keep.
  google::protobuf::RepeatedPtrField<ipc::AnyItem> items;
  for (const auto& item : clean->definition().items()) {
    // Shapes come from the library alone. The board's surviving shapes are dropped below,
    // otherwise each would appear twice.
    if (ipc::any_type_is(item, ipc::message_names::shape)) {
      *items.Add() = item;
      continue;
    }
    // Texts and other library items are passed over; the board's own versions of them are kept.
    if (!ipc::any_type_is(item, ipc::message_names::pad)) continue;
    auto pad = ipc::decode_any<bt::Pad>(item);
    if (!pad)
      return fail(Error("clean footprint declares a pad that cannot be decoded").caused_by(std::move(pad).error()));
    auto queue = waiting.find(pad->number());
    // A library pad without a partner would arrive with no board identity or net. repair_candidate
    // compared counts from the parsed library text; this checks the messages actually built from
    // it.
    if (queue == waiting.end() || queue->second.empty())
      return fail("clean library footprint has pad '" + pad->number() + "' that the board footprint does not");
    const bt::Pad& board_pad = queue->second.front();
    // Clearing matters as much as copying: where the board pad has no id or net, one set by the
    // library builder must not slip through. Geometry, drill and layers stay the library's.
    if (board_pad.has_id()) *pad->mutable_id() = board_pad.id(); else pad->clear_id();
    if (board_pad.has_net()) *pad->mutable_net() = board_pad.net(); else pad->clear_net();
    pad->set_locked(board_pad.locked());
    // Popped only after the last use of board_pad, which refers into this queue.
    queue->second.pop_front();
    *items.Add() = ipc::pack_any(*pad, ipc::message_names::pad);
  }
  // Pads still queued have no place in the library footprint and would vanish with their nets, so
  // they stop the merge. Two board pads '3' against one in the library are reported as '3' x1.
  std::vector<std::string> left;
  for (const auto& [number, queue] : waiting)
    if (!queue.empty()) left.push_back("'" + number + "' x" + std::to_string(queue.size()));
  if (!left.empty()) {
    return fail("board footprint has legitimate pads absent from the library: " + text::joined(left, ", "));
  }
  // Keeps what is neither pad nor shape, in its board order, after the library's pads and shapes.
  for (const auto& item : current->definition().items()) {
    if (ipc::any_type_is(item, ipc::message_names::pad) || ipc::any_type_is(item, ipc::message_names::shape)) continue;
    *items.Add() = item;
  }
  *current->mutable_definition()->mutable_items() = std::move(items);
  // Packs the board's message with only its definition items exchanged, so KiCad gets an update of
  // the footprint it already has.
  return ipc::pack_any(*current, ipc::message_names::footprint);
}

// Counts what will become shape items. A drawing list of four lines, one circle and two texts
// gives 5.
std::size_t library_shape_count(const std::vector<footprint::FootprintDrawing>& drawings) {
  return static_cast<std::size_t>(
      std::count_if(drawings.begin(), drawings.end(), [](const footprint::FootprintDrawing& d) {
        // Texts are excluded because the census does not count them either; including them would
        // make each footprint with library text look damaged.
        return !std::holds_alternative<ipc::LibraryDrawing::Text>(d.value);
      }));
}

// The part of the plan a client sees. The packed footprint and library text are left out and are
// represented by the plan revision.
json candidate_rows(const std::vector<Candidate>& candidates) {
  json rows = json::array();
  for (const auto& c : candidates)
    rows.push_back(json{{"reference", c.reference},
                        {"footprint", c.footprint},
                        {"phantom_pads_removed", c.phantom_pads_removed},
                        {"drawing_shapes_restored", c.drawing_shapes_restored},
                        {"expected_drawing_shapes", c.expected_drawing_shapes}});
  return rows;
}

// Hashes the board path, each rebuilt footprint and each library text. The caller sorts the
// candidates first, since the same repairs in another order would give another hash. Kept board
// items are inside the rebuilt footprint, so a moved part or renamed net also changes the
// revision.
std::string repair_plan_revision(const std::string& board, const std::vector<Candidate>& candidates) {
  std::string data = board;
  for (const auto& c : candidates) data += c.reference + c.footprint + c.repaired.value();
  for (const auto& c : candidates) data += c.reference + c.library_text;
  return sexp::sha256_hex(data);
}

// Once KiCad has published the commit, a failed or disagreeing read-back
// does not undo it: the repair may stand, and a retry must not follow.
Error applied_but_unproven(std::string what, std::optional<Error> cause = std::nullopt) {
  Error e = ipc::ipc_error(ipc::IpcOutcomeUnknown{"EndCommit", std::move(what)});
  if (cause) e.caused_by(std::move(*cause));
  return e;
}

// Reads the footprints back from KiCad and takes a fresh census of each repaired one. Every
// failure here is reported as an unknown outcome rather than a plain error, because the commit has
// already gone through.
Status verify_repairs(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                      const std::vector<Candidate>& candidates) {
  auto items = ipc::get_items_of_type(client, board, ipc::object_type::footprint);
  if (!items)
    return fail(applied_but_unproven("KiCad accepted the repair but the read-back failed; use Ctrl-Z and inspect the board",
                                     std::move(items).error()));
  // The map points into the candidates vector, which must not change while the map is in use.
  std::unordered_map<std::string, const Candidate*> by_reference;
  for (const auto& c : candidates) by_reference.emplace(c.reference, &c);
  std::set<std::string> verified;
  for (const auto& item : *items) {
    // Decoding comes before the reference lookup, so an unreadable footprint fails the check even
    // if it was not part of the repair: its reference cannot be known.
    auto fp = decode_footprint(item, "KiCad returned an invalid repaired footprint");
    if (!fp) return fail(applied_but_unproven("the repair's read-back is unreadable", std::move(fp).error()));
    const std::string reference = ipc::footprint_reference(*fp);
    auto it = by_reference.find(reference);
    if (it == by_reference.end()) continue;
    auto census = footprint_repair_census(*fp);
    if (!census) return fail(applied_but_unproven("the repair's read-back is unreadable", std::move(census).error()));
    // The shape count must be exact, because a surplus would mean old shapes survived beside the
    // restored ones. Pads are checked only for phantoms.
    if (census->phantom_pads != 0 || census->drawing_shapes != it->second->expected_drawing_shapes)
      return fail(applied_but_unproven("KiCad accepted the repair for " + reference + " but read-back found " +
                                       std::to_string(census->phantom_pads) + " phantom pads and " +
                                       std::to_string(census->drawing_shapes) + "/" +
                                       std::to_string(it->second->expected_drawing_shapes) +
                                       " drawing shapes; use Ctrl-Z and inspect the footprint"));
    // References are unique among candidates, since ambiguous ones were refused during planning,
    // so the size of this set can be compared directly with the number of repairs.
    verified.insert(reference);
  }
  // Catches repaired footprints that never turned up in the loop. With 3 repairs and 2 found, each
  // footprint seen was correct and the check still fails.
  if (verified.size() != candidates.size())
    return fail(applied_but_unproven("KiCad accepted " + std::to_string(candidates.size()) + " repairs but only " +
                                     std::to_string(verified.size()) +
                                     " repaired footprints were found on read-back; use Ctrl-Z and inspect the board"));
  return ok();
}

// The repair of a footprint whose census found phantom pads: the library
// footprint rebuilt where it stands, merged into the board's item; none, with
// a diagnostic saying why, where it cannot be rebuilt exactly.
Result<std::optional<Candidate>> repair_candidate(
    const ipc::AnyItem& item, const std::string& reference, std::size_t holder_count,
    const std::unordered_map<std::string, ipc::FootprintSummary>& summary_of, const Census& census,
    const std::string& board_file, json& diagnostics) {
  // The summary is found by reference: with two holders it may describe
  // the other footprint, and the rebuilt one would land in its place.
  if (holder_count > 1) {
    diagnostics.push_back(diagnostic(reference, "ambiguous_reference",
                                     "the reference is held by " + std::to_string(holder_count) +
                                         " footprints on the open board, so the repair cannot tell them apart"));
    return std::nullopt;
  }
  // The summary supplies the library id, value, position, angle and layer used for the rebuild, so
  // nothing can be planned without it.
  auto summary = summary_of.find(reference);
  if (summary == summary_of.end()) {
    diagnostics.push_back(
        diagnostic(reference, "live_summary_missing", "KiCad returned the footprint item but not its summary"));
    return std::nullopt;
  }
  // A library footprint is drawn for the front; rebuilding a back-side
  // footprint from it would put its pads and shapes on the wrong side.
  if (summary->second.layer != "F.Cu") {
    diagnostics.push_back(diagnostic(reference, "back_side_footprint",
                                     "the footprint is on " + summary->second.layer +
                                         "; rebuilding it from its front-side library footprint needs a mirror "
                                         "this repair does not make"));
    return std::nullopt;
  }
  const std::string& lib_id = summary->second.footprint;
  auto library_text = footprint::load_library_footprint_text(lib_id, platform::utf8_path(board_file));
  // Problems tied to one footprint become diagnostics and not errors, so the scan goes on and a
  // single dry run can report all of them.
  if (!library_text) {
    diagnostics.push_back(diagnostic(reference, "library_resolution_failed", library_text.error().describe(": ")));
    return std::nullopt;
  }
  auto pads = footprint::parse_footprint_pads(*library_text);
  if (!pads) {
    diagnostics.push_back(diagnostic(reference, "library_pad_parse_failed", pads.error().describe(": ")));
    return std::nullopt;
  }
  auto drawings = footprint::parse_footprint_drawings(*library_text);
  if (!drawings) {
    diagnostics.push_back(diagnostic(reference, "library_graphic_parse_failed", drawings.error().describe(": ")));
    return std::nullopt;
  }
  const std::size_t expected = library_shape_count(*drawings);
  // Guards the unsigned subtraction. With 5 library shapes and 3 on the board, 2 are missing; with
  // 3 and 5 the result is 0 instead of a huge wrapped number.
  const std::size_t restored = expected > census.drawing_shapes ? expected - census.drawing_shapes : 0;
  std::map<std::string, std::size_t> library_numbers;
  for (const auto& pad : *pads) ++library_numbers[pad.number];
  // The repair is trusted only if each phantom pad accounts for one missing shape and both sides
  // have the same pad numbers equally often. With 2 missing shapes and 3 phantom pads, something
  // other than this corruption happened. A restored value clamped to 0 also ends here, since the
  // census found at least one phantom.
  if (restored != census.phantom_pads || census.pad_numbers != library_numbers) {
    diagnostics.push_back(diagnostic(reference, "signature_mismatch",
                                     "found " + std::to_string(census.phantom_pads) +
                                         " anonymous layerless pads but the library is missing " +
                                         std::to_string(restored) +
                                         " drawing shapes; legitimate board pads and library pads must also match "
                                         "exactly"));
    return std::nullopt;
  }
  const footprint::FootprintFields fields = footprint::parse_footprint_fields(*library_text);
  const ipc::FootprintSummary& s = summary->second;
  // Builds the clean footprint at the present position and angle so that its pads and shapes match
  // the placed part. A failure here ends the whole call instead of adding a diagnostic.
  TOLVANE_ASSIGN_OR_RETURN(auto clean, ipc::footprint_instance_from_library(lib_id, reference, s.value, *pads, *drawings, fields.reference_at,
                                                    fields.value_at, ipc::Placement{s.position.x, s.position.y,
                                                                                    s.orientation},
                                                    s.layer));
  auto merged = merge_footprints(item, clean);
  if (!merged) {
    diagnostics.push_back(diagnostic(reference, "repair_merge_failed", merged.error().describe(": ")));
    return std::nullopt;
  }
  // After the signature check the removed and restored counts are equal. The merged item and
  // library text are moved in because nothing reads them afterwards.
  return std::optional<Candidate>(Candidate{reference, lib_id, std::move(*merged), census.phantom_pads, restored,
                                            expected, std::move(*library_text)});
}

// Planning and applying share this path up to the revision check, so an apply recomputes the plan
// from the live board. It answers with a status of conflict, noop, ready or applied; failed reads
// and commits are errors.
Result<json> repair_footprints_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& board,
                                   const RepairFootprintsRequest& request) {
  TOLVANE_ASSIGN_OR_RETURN(auto summaries, ipc::read_footprint_summaries(client, board));
  const auto summary_of = board::index_summaries_by_reference(summaries);
  TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::get_items_of_type(client, board, ipc::object_type::footprint));

  std::vector<bt::FootprintInstance> footprints;
  footprints.reserve(items.size());
  // Counted over the whole board before any repair is planned, because the first of two footprints
  // sharing a reference must already be known as ambiguous. Footprints outside the requested set
  // count too.
  std::unordered_map<std::string, std::size_t> holders;
  for (const auto& item : items) {
    TOLVANE_ASSIGN_OR_RETURN(auto fp, decode_footprint(item, "KiCad returned an invalid footprint instance"));
    ++holders[ipc::footprint_reference(fp)];
    // Pushed once per item and in the same order, so footprints[i] is the decoded form of
    // items[i]. The planning loop depends on that.
    footprints.push_back(std::move(fp));
  }

  std::vector<Candidate> candidates;
  json diagnostics = json::array();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < footprints.size(); ++i) {
    const bt::FootprintInstance& fp = footprints[i];
    const std::string reference = ipc::footprint_reference(fp);
    // A footprint without a reference can be neither requested nor found again on read-back, so it
    // is left out of the plan.
    if (reference.empty()) continue;
    if (request.references && !request.references->contains(reference)) continue;
    // Recorded before the census, so a requested footprint that is present but undamaged is not
    // reported as missing.
    seen.insert(reference);
    TOLVANE_ASSIGN_OR_RETURN(auto census, footprint_repair_census(fp));
    if (census.phantom_pads == 0) continue;

    TOLVANE_ASSIGN_OR_RETURN(
        std::optional<Candidate> candidate,
        repair_candidate(items[i], reference, holders[reference], summary_of, census, request.board, diagnostics));
    // An empty result means repair_candidate has already written a diagnostic, so nothing is lost
    // without a trace.
    if (candidate) candidates.push_back(std::move(*candidate));
  }
  if (request.references) {
    for (const auto& reference : *request.references)
      if (!seen.contains(reference))
        diagnostics.push_back(diagnostic(reference, "reference_not_found",
                                         "the requested footprint reference is not present on the open board"));
  }
  // Fixes the order for the revision hash, so the dry run and the apply agree even if KiCad lists
  // the footprints differently.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.reference < b.reference; });

  const std::string revision = repair_plan_revision(request.board, candidates);
  json out{{"plan_revision", revision},
           {"candidate_count", candidates.size()},
           {"candidates", candidate_rows(candidates)},
           {"diagnostics", json::array()},
           {"applied", false}};
  // One diagnostic blocks everything, in a dry run as well as an apply. The candidates that could
  // be repaired are still listed.
  if (!diagnostics.empty()) {
    out["status"] = "conflict";
    out["diagnostics"] = std::move(diagnostics);
    return out;
  }
  // Tested before the revision, so repeating an apply on a board that no longer needs repair gives
  // noop and not a stale plan.
  if (candidates.empty()) {
    out["status"] = "noop";
    return out;
  }
  if (request.dry_run) {
    out["status"] = "ready";
    return out;
  }
  // A missing revision counts as a mismatch, so the write below is reached only with the revision
  // just computed.
  if (!request.expected_revision || *request.expected_revision != revision) {
    out["status"] = "conflict";
    out["diagnostics"] = json::array({json{{"code", "stale_plan_revision"},
                                           {"message",
                                            "The live board or footprint library changed; rerun dry run and apply "
                                            "its new plan revision."}}});
    return out;
  }

  std::vector<ipc::AnyItem> updates;
  updates.reserve(candidates.size());
  for (const auto& c : candidates) updates.push_back(c.repaired);
  // One commit holds all updates, which makes them one undo step. The bool only gives the template
  // a value to return.
  TOLVANE_TRY(ipc::run_batch_commit<bool>(client, kUndoMessage, [&](const ipc::IpcClient& c) -> Result<bool> {
    TOLVANE_TRY(ipc::update_items(c, board, updates));
    return true;
  }));
  // Must follow the commit, and applied is set only once it succeeds. Until then the answer still
  // says false.
  TOLVANE_TRY(verify_repairs(client, board, candidates));
  out["status"] = "applied";
  out["applied"] = true;
  out["repaired_count"] = candidates.size();
  out["undo"] = "Ctrl-Z reverses the complete repair.";
  return out;
}

// Builds a refusal of the references argument from a short reason and the message shown to the
// client.
Error references_refusal(std::string reason, std::string message) {
  return refuse(ToolError::invalid_argument("references", std::move(reason)), std::move(message));
}

}  // namespace

// Checks the arguments without contacting KiCad. Its main rule is that an apply cannot be
// requested without a plan revision.
Result<RepairFootprintsRequest> read_repair_corrupted_footprints(const json& args) {
  RepairFootprintsRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.board, text_arg(args, "board"));
  // Only a real boolean false turns the dry run off. The string "false" or the number 0 leaves the
  // default alone, so a badly typed argument cannot start a write.
  if (auto d = args.find("dry_run"); d != args.end() && d->is_boolean() && !d->get<bool>()) request.dry_run = false;
  if (auto e = args.find("expected_plan_revision"); e != args.end() && e->is_string())
    request.expected_revision = e->get<std::string>();
  // A revision of the wrong type was ignored above and is therefore refused here as missing.
  if (!request.dry_run && !request.expected_revision)
    return std::unexpected(
        refuse(ToolError::invalid_argument("expected_plan_revision", "required when dry_run is false"),
               "Apply requires the plan revision returned by a current dry run."));
  // Null means the same as leaving it out: scan everything. An empty array is different: it
  // selects no footprint, and the job ends with noop.
  if (auto r = args.find("references"); r != args.end() && !r->is_null()) {
    if (!r->is_array()) return std::unexpected(refuse_argument("references", "missing or not an array"));
    std::set<std::string> wanted;
    for (std::size_t i = 0; i < r->size(); ++i) {
      const json& entry = (*r)[i];
      // The type test must come first, because get_ref throws when the value is not a string.
      if (!entry.is_string() || entry.get_ref<const std::string&>().empty())
        return std::unexpected(
            references_refusal("item " + std::to_string(i) + " must be a non-empty string",
                               "Argument 'references' item " + std::to_string(i) + " must be a non-empty string"));
      const auto& reference = entry.get_ref<const std::string&>();
      // insert reports false for a repeated name, so ["R1", "R1"] is refused at its second entry.
      if (!wanted.insert(reference).second)
        return std::unexpected(references_refusal("duplicate reference '" + reference + "'",
                                                  "Argument 'references' contains duplicate '" + reference + "'"));
    }
    request.references = std::move(wanted);
  }
  return request;
}

// Runs the job on the live board and lets the admission decision choose the answer. A conflict
// from the job is ordinary json data, not an error.
ToolAnswer repair_corrupted_footprints(const RepairFootprintsRequest& request, const LiveBoardContext& context) {
  const fs::path path = platform::utf8_path(request.board);
  auto attempt = attempt_live_board_for<json>(
      context, path, [&](const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
        return repair_footprints_job(client, document, request);
      });
  BoardWriteDecision decision = admit_closed_board_edit(context, path, "legacy footprint repair", attempt.outcome);
  switch (decision.kind) {
    // The job's data is read only in this branch; the others carry their own error.
    case BoardWriteDecision::Kind::Live: return json_text_result(*attempt.data);
    case BoardWriteDecision::Kind::Refused: return std::unexpected(std::move(*decision.refusal));
    case BoardWriteDecision::Kind::Failed: return std::unexpected(std::move(*decision.error));
    // Other tools could edit the file at this point. This one leaves the switch and tells the user
    // to open the board.
    case BoardWriteDecision::Kind::ClosedBoard: break;
  }
  return error_text_result(ipc_reachability_phrase(*decision.authority) +
                           " repair_corrupted_footprints is live-IPC-only and never edits the board file directly. "
                           "Open the requested board in KiCad and retry.");
}

}  // namespace tolvane::core::pcb_components
