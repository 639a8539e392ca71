/*
 * Checks that KiCad's board holds the footprints a sync sent. Footprint messages are reduced to
 * summaries keyed by reference: pad and drawing counts, attributes, 3D models and position. The
 * same reduction serves the items sent and the items read back, so both sides are counted alike.
 * The caller builds the sent summaries first, then passes them to the check, which fetches the
 * board's footprints and compares. Extra pads are an error, while other differences come back as
 * notes.
 */
#include "tolvane_core/footprint/sync/readback.hpp"

#include <algorithm>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;

namespace {

// Names are held in a sorted set, so two footprints compare equal whatever order the flags are
// tested in. A mounting style other than the two tested adds no name.
std::set<std::string> footprint_attribute_names(const bt::FootprintInstance& fp) {
  std::set<std::string> out;
  if (!fp.has_attributes()) return out;
  const auto& a = fp.attributes();
  if (a.mounting_style() == bt::FMS_THROUGH_HOLE) out.insert("through_hole");
  if (a.mounting_style() == bt::FMS_SMD) out.insert("smd");
  if (a.not_in_schematic()) out.insert("board_only");
  if (a.exclude_from_position_files()) out.insert("exclude_from_pos_files");
  if (a.exclude_from_bill_of_materials()) out.insert("exclude_from_bom");
  if (a.exempt_from_courtyard_requirement()) out.insert("allow_missing_courtyard");
  if (a.do_not_populate()) out.insert("dnp");
  if (a.allow_soldermask_bridges()) out.insert("allow_soldermask_bridges");
  return out;
}

template <typename Range>
std::string joined(const Range& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

void summarise(const ipc::AnyItem& item, FootprintSummaries& out) {
  bt::FootprintInstance fp;
  // Items that do not parse, or have no definition or no reference text, are passed over silently,
  // as there is nothing to key or count them by.
  if (!fp.ParseFromString(item.value()) || !fp.has_definition()) return;
  if (!fp.reference_field().has_text() || fp.reference_field().text().text().text().empty()) return;
  FootprintSummary s;
  for (const auto& child : fp.definition().items()) {
    const std::string_view type = ipc::any_type_name(child);
    if (type == ipc::message_names::pad) {
      ++s.pad_count;
    } else if (type == ipc::message_names::text || type == ipc::message_names::shape) {
      ++s.drawing_count;
    } else if (type == ipc::message_names::model) {
      bt::Footprint3DModel model;
      if (model.ParseFromString(child.value())) s.models.push_back(model.filename());
    }
  }
  // Sorted so that a different order of models is not reported as a difference.
  std::sort(s.models.begin(), s.models.end());
  s.attributes = footprint_attribute_names(fp);
  if (fp.has_position()) s.position = PointMm{ipc::nm_to_mm(fp.position().x_nm()), ipc::nm_to_mm(fp.position().y_nm())};
  out[fp.reference_field().text().text().text()] = std::move(s);
}

}  // namespace

FootprintSummaries footprint_child_item_types(const std::vector<ipc::AnyItem>& creates,
                                              const std::vector<ipc::AnyItem>& updates) {
  FootprintSummaries out;
  for (const auto& item : creates) summarise(item, out);
  // Runs after the creates, so an update replaces the summary of a create with the same reference.
  for (const auto& item : updates) summarise(item, out);
  return out;
}

Result<std::vector<std::string>> check_footprint_readback(const ipc::IpcClient& client,
                                                          const ipc::DocumentSpecifier& document,
                                                          const FootprintSummaries& sent,
                                                          FootprintSummaries* held_out) {
  std::vector<std::string> notes;
  // With nothing sent, KiCad is not asked and held_out is left as it was.
  if (sent.empty()) return notes;
  TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::get_items_of_type(client, document, ipc::object_type::footprint));
  FootprintSummaries held;
  for (const auto& item : items) summarise(item, held);
  // Filled before the comparison, so the caller has the board's state even when the check fails.
  // It is a copy because the loop below still reads held.
  if (held_out) *held_out = held;
  std::vector<std::string> gained;
  for (const auto& [reference, s] : sent) {
    auto it = held.find(reference);
    if (it == held.end()) continue;
    const FootprintSummary& b = it->second;
    std::string counts = reference + ": sent " + std::to_string(s.pad_count) + " pads and " +
                         std::to_string(s.drawing_count) + " drawings, board now has " + std::to_string(b.pad_count) +
                         " and " + std::to_string(b.drawing_count);
    // Sent 8 pads and 4 drawings: a board with 16 pads is an error, one with 6 pads or 5 drawings
    // gives a note. The text is moved in only one branch.
    if (b.pad_count > s.pad_count) {
      gained.push_back(std::move(counts));
    } else if (b.pad_count != s.pad_count || b.drawing_count != s.drawing_count) {
      notes.push_back(std::move(counts));
    }
    if (s.attributes != b.attributes)
      notes.push_back(reference + ": sent attributes [" + joined(s.attributes) + "], board now has [" +
                      joined(b.attributes) + "]");
    if (s.models != b.models)
      notes.push_back(reference + ": sent 3D models [" + joined(s.models) + "], board now has [" + joined(b.models) + "]");
  }
  // Raised after the loop, so the message names every part that gained pads. The notes are not
  // returned in this case.
  if (!gained.empty()) {
    return fail("KiCad's board gained pads this sync never sent, so the footprints on it are not the ones that were "
                "planned \u2014 inspect the board and do not save it: " + text::joined(gained, "; "));
  }
  return notes;
}

}  // namespace tolvane::core::footprint
