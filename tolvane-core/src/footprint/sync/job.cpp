// Steps of the job follow one rule: a plan with any conflict offers no
// change at all, and an apply commits only the plan its caller reviewed, the
// plan revision sealing the changes, where added footprints will go and the
// saved text of every footprint it rewrites.
#include "tolvane_core/footprint/sync/job.hpp"

#include <chrono>
#include <map>
#include <string_view>

#include "tolvane_core/footprint/sync/board_reading.hpp"
#include "tolvane_core/footprint/sync/digest.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_core/footprint/sync/plan.hpp"
#include "tolvane_core/footprint/sync/readback.hpp"
#include "tolvane_core/board/api_carry.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::footprint {

namespace {

constexpr std::size_t kCreateChunk = 32;

const char* status_text(PlanStatus s) {
  return s == PlanStatus::ready ? "ready" : s == PlanStatus::noop ? "noop" : "conflict";
}

// One column right of the board, in plan order; a footprint of unknown size
// takes 10 by 10 mm.
void stage_added_footprints(PcbSyncPlan& plan, const BoardBounds& bounds, const AddLibrarySet& library) {
  const double x0 = (bounds.measured ? bounds.max_x : 0) + 5;
  double cursor = bounds.measured ? bounds.min_y : 0;
  for (auto& change : plan.changes) {
    auto* add = std::get_if<AddChange>(&change);
    if (add == nullptr) continue;
    PointMm size{10, 10};
    if (auto it = library.footprints.find(add->footprint_id); it != library.footprints.end()) size = it->second.size;
    add->position = {x0 + size.x / 2, cursor + size.y / 2};
    cursor += size.y + 5;
  }
}

// The list heads of the saved board's own items of each class KiCad's API
// may refuse to list.
std::optional<std::string_view> saved_list_head(std::string_view item_class) {
  static const std::pair<std::string_view, std::string_view> kHeads[] = {
      {"dimensions", "dimension"}, {"barcodes", "barcode"},     {"reference_images", "image"},
      {"tables", "table"},         {"generators", "generated"},
  };
  for (const auto& [name, head] : kHeads)
    if (name == item_class) return head;
  return std::nullopt;
}

// The classes KiCad would not list of which the saved board holds items: a
// KiCad whose API has no request for a class (KiCad 9 lists no dimensions,
// barcodes, reference images, tables or generators) refuses it on every
// board, and where the saved board holds none of it the staging stepped
// around nothing. A class the saved board cannot be asked about stays.
std::vector<board::UnavailableItemClass> unlisted_on_saved_board(std::vector<board::UnavailableItemClass> refused,
                                                                 std::string_view saved) {
  if (refused.empty()) return refused;
  std::map<std::string_view, std::size_t> held;
  for (const sexp::Span& child : sexp::child_list_spans(saved, "kicad_pcb")) {
    std::string_view list = saved.substr(child.begin + 1, child.end - child.begin - 1);
    const std::size_t end = list.find_first_of(" \t\r\n()");
    ++held[list.substr(0, end)];
  }
  std::erase_if(refused, [&](const board::UnavailableItemClass& c) {
    auto head = saved_list_head(c.item_class);
    return head && !held.contains(*head);
  });
  return refused;
}

struct CarryCheck {
  std::string revision;
  std::vector<SyncDiagnostic> findings;
};

CarryCheck api_carry_findings(const PcbSyncPlan& plan, const ApiCarryScan& scan, bool kicad_10_0_7_or_newer) {
  CarryCheck out;
  Sha256 hash;
  hash.update(plan.revision);
  for (const auto& change : plan.changes) {
    if (change.index() == 0) continue;
    const bool update = change.index() == 1;
    const std::string& kiid = update ? std::get<UpdateChange>(change).kiid : std::get<ReplaceChange>(change).kiid;
    const std::string& reference =
        update ? std::get<UpdateChange>(change).reference : std::get<ReplaceChange>(change).reference;
    auto saved = scan.find(kiid);
    if (saved == scan.end()) {
      hash.update("not saved");
      continue;
    }
    hash.update(saved->second.text);
    const auto phrases = api_carry_loss_phrase(saved->second, kicad_10_0_7_or_newer, update);
    if (phrases.empty()) continue;
    const std::string list = text::joined(phrases, " and ");
    out.findings.push_back(new_sync_diagnostic(
        "instance_data_not_carried",
        reference + ": KiCad's API cannot carry " + list +
            ", so updating it here would drop it (as the saved board shows it). Update it with KiCad's own Update PCB "
            "from Schematic instead.",
        reference));
  }
  out.revision = hash.hex();
  return out;
}

void copy_planned_to_applied(PcbSyncPlan& plan) {
  for (SyncCount* c : {&plan.footprints_added, &plan.footprints_updated, &plan.footprints_replaced,
                       &plan.pads_reassigned, &plan.board_only_preserved, &plan.skipped_by_flag,
                       &plan.unassigned_footprint, &plan.kept_footprint})
    c->applied = c->planned;
}

}  // namespace

Result<PcbSyncOutcome> pcb_sync_job(const ipc::IpcClient& client, const ipc::DocumentSpecifier& document,
                                    const PcbSyncJobInput& input) {
  auto finish = [](const PcbSyncPlan& plan, const std::string& status, bool applied = false) -> Result<PcbSyncOutcome> {
    return PcbSyncOutcome{plan, status, applied};
  };
  TOLVANE_ASSIGN_OR_RETURN(auto reading, read_board_footprints_ipc(client, document));
  PcbSyncPlan plan = plan_pcb_sync(input.netlist_text, input.netlist.components, input.netlist.skipped,
                                   input.netlist.unassigned, reading, input.policy);
  // Only footprints the update adds are staged: a plan that adds none
  // reports no staging, nor the item kinds this KiCad's API does not list,
  // which only placing a new footprint could have to step around.
  auto saved = sexp::read_file_string(input.board);
  if (!saved)
    return fail(Error("cannot read the saved board " + sexp::display_path(input.board)).caused_by(std::move(saved).error()));
  if (plan.footprints_added.planned > 0)
    plan.staging = BoardStaging{unlisted_on_saved_board(reading.bounds.unavailable, *saved), reading.bounds.measured};
  const auto version = ipc::get_version(client);
  const bool api_level = version && ipc::api_carries_points_and_fab_properties(*version);
  const bool open_outline_end_dropped = version && ipc::drops_open_outline_end(*version);

  const AddLibrarySet adds = load_library_footprint(input.board, plan, api_level);
  const ReplacementLibrarySet replacements = load_replacement_library_footprints(input.board, plan, api_level);
  std::vector<SyncDiagnostic> found;
  for (const auto& f : adds.failures) found.push_back(library_failure_diagnostic(f));
  for (const auto& f : replacements.failures) found.push_back(library_failure_diagnostic(f));
  for (auto& d : added_footprint_pad_check(plan, adds)) found.push_back(std::move(d));
  for (auto& d : routed_pad_conflicts(plan, replacements, reading)) found.push_back(std::move(d));
  if (!found.empty()) {
    block_plan_with_conflicts(plan, std::move(found));
    return finish(plan, "conflict");
  }

  stage_added_footprints(plan, reading.bounds, adds);
  if (plan.staging)
    for (const auto& change : plan.changes)
      if (const auto* add = std::get_if<AddChange>(&change))
        plan.staging->placed.push_back(StagedFootprint{add->reference, add->position, std::nullopt});
  {
    Sha256 hash;
    hash.update(plan.revision);
    hash.update(revision_changes_text(plan.changes));
    plan.revision = hash.hex();
  }
  CarryCheck carry = api_carry_findings(plan, scan_api_carry_data(*saved), api_level);
  plan.revision = std::move(carry.revision);
  if (!carry.findings.empty()) {
    block_plan_with_conflicts(plan, std::move(carry.findings));
    return finish(plan, "conflict");
  }

  if (input.dry_run || plan.status == PlanStatus::conflict) return finish(plan, status_text(plan.status));
  if (!input.expected_plan_revision || *input.expected_plan_revision != plan.revision) {
    plan.status = PlanStatus::conflict;
    ++plan.conflicts.planned;
    plan.diagnostics.push_back(new_sync_diagnostic(
        "stale_plan_revision", "The live board or saved schematic changed; rerun dry run and apply its new plan revision."));
    plan.changes.clear();
    return finish(plan, "conflict");
  }
  if (plan.status == PlanStatus::noop) return finish(plan, "noop");

  TOLVANE_ASSIGN_OR_RETURN(auto items, sync_footprint_instance(plan, adds, replacements, reading, open_outline_end_dropped));
  const FootprintSummaries sent = footprint_child_item_types(items.creates, items.updates);
  TOLVANE_TRY(ipc::run_batch_commit_with_recovery<bool>(
      client, document, kUndoStep, std::chrono::seconds(30), std::chrono::seconds(30),
      [&](const ipc::IpcClient& c) -> Result<bool> {
        for (std::size_t at = 0; at < items.creates.size(); at += kCreateChunk) {
          const std::size_t end = std::min(items.creates.size(), at + kCreateChunk);
          std::vector<ipc::AnyItem> chunk(items.creates.begin() + static_cast<std::ptrdiff_t>(at),
                                          items.creates.begin() + static_cast<std::ptrdiff_t>(end));
          TOLVANE_TRY(ipc::create_items(c, document, std::move(chunk)));
        }
        TOLVANE_TRY(ipc::update_items(c, document, items.updates));
        return true;
      }));
  FootprintSummaries held;
  TOLVANE_ASSIGN_OR_RETURN(auto notes, check_footprint_readback(client, document, sent, &held));
  // Where KiCad holds each added footprint now, as it reads back.
  if (plan.staging)
    for (StagedFootprint& placed : plan.staging->placed)
      if (auto it = held.find(placed.reference); it != held.end()) placed.held = it->second.position;
  for (const auto& note : notes)
    plan.diagnostics.push_back(
        new_sync_diagnostic("board_readback_differs", "the board KiCad wrote differs from what was sent \u2014 " + note));
  copy_planned_to_applied(plan);
  return finish(plan, "applied", true);
}

}  // namespace tolvane::core::footprint
