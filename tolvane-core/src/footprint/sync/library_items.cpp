// A library footprint that cannot be loaded never fails the update as a
// whole: it becomes one failure naming every part that needs it, which the
// job turns into a diagnostic that blocks the plan. The item build, by
// contrast, is all-or-nothing: a pad that does not decode is refused rather
// than sent back without it.
#include "tolvane_core/footprint/sync/library_items.hpp"

#include <cmath>
#include <limits>
#include <set>

#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/errors.hpp"
#include "tolvane_ipc/footprint_polygons.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"
#include "tolvane_core/footprint/refresh/placed.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;
namespace fs = std::filesystem;

namespace {

// Starts inside out, so the first point added sets all four edges. A box that took no point stays
// infinite, which measured_size tests for.
struct Box {
  double min_x = std::numeric_limits<double>::infinity();
  double min_y = std::numeric_limits<double>::infinity();
  double max_x = -std::numeric_limits<double>::infinity();
  double max_y = -std::numeric_limits<double>::infinity();
  void add(double x, double y) {
    min_x = std::min(min_x, x);
    min_y = std::min(min_y, y);
    max_x = std::max(max_x, x);
    max_y = std::max(max_y, y);
  }
  void add(const ipc::Point& p) { add(p.x, p.y); }
};

// The nominal size of the library footprint, from its pads, drawings and
// texts as KiCad's API takes them; only for staging, so a pad's rotation is
// not applied.
PointMm measured_size(const LibraryFootprintDefinition& library) {
  // Coordinates come in nanometres and are gathered in millimetres.
  Box box;
  auto add = [&](const kiapi::common::types::Vector2& v) { box.add(v.x_nm() / 1e6, v.y_nm() / 1e6); };
  // Two opposite corners are enough to widen the box by the whole rectangle.
  auto add_square = [&](const kiapi::common::types::Vector2& centre, double half_x, double half_y) {
    box.add(centre.x_nm() / 1e6 - half_x, centre.y_nm() / 1e6 - half_y);
    box.add(centre.x_nm() / 1e6 + half_x, centre.y_nm() / 1e6 + half_y);
  };
  for (const auto& pad : library.pads) {
    // The first copper layer stands for the whole pad stack. A pad without copper layers gets a
    // zero size and counts as a point at its position.
    const auto& size = pad.pad_stack().copper_layers_size() > 0 ? pad.pad_stack().copper_layers(0).size()
                                                                  : kiapi::common::types::Vector2{};
    // Dividing by 2e6 gives half the side in millimetres: 1,500,000 nm becomes 0.75.
    add_square(pad.position(), size.x_nm() / 2e6, size.y_nm() / 2e6);
  }
  for (const auto& shape : library.graphic_shapes) {
    const auto& g = shape.shape();
    switch (g.geometry_case()) {
      case kiapi::common::types::GraphicShape::kSegment: add(g.segment().start()); add(g.segment().end()); break;
      case kiapi::common::types::GraphicShape::kRectangle:
        add(g.rectangle().top_left());
        add(g.rectangle().bottom_right());
        break;
      case kiapi::common::types::GraphicShape::kCircle: {
        const auto& c = g.circle();
        // The radius is the distance from the centre to a point on the circle: offsets of
        // 3,000,000 and 4,000,000 nm give 5 mm.
        const double r = std::hypot(c.radius_point().x_nm() - c.center().x_nm(),
                                    c.radius_point().y_nm() - c.center().y_nm()) / 1e6;
        add_square(c.center(), r, r);
        break;
      }
      case kiapi::common::types::GraphicShape::kArc:
        add(g.arc().start());
        add(g.arc().mid());
        add(g.arc().end());
        break;
      case kiapi::common::types::GraphicShape::kPolygon:
        for (const auto& polygon : g.polygon().polygons())
          for (const auto& node : polygon.outline().nodes())
            if (node.has_point()) add(node.point());
        break;
      default: break;
    }
  }
  for (const auto& text : library.texts) {
    // A text counts as a square of its own height around its position; its length is not measured.
    const double half = text.text().attributes().size().y_nm() / 2e6;
    add_square(text.text().position(), half, half);
  }
  // Nothing was measured, so the footprint gets the same 10 by 10 mm that staging gives one of
  // unknown size.
  if (!std::isfinite(box.min_x)) return {10.0, 10.0};
  return {std::max(box.max_x - box.min_x, 1.0), std::max(box.max_y - box.min_y, 1.0)};
}

// Loads each footprint id once; a failure lists every reference needing it.
template <typename Entry, typename Load>
LibraryFootprintSet<Entry> load_each(const PcbSyncPlan& plan, std::size_t kind, Load&& load) {
  // The kind is the change's index in the variant: 0 for an add, 1 for an update, 2 for a
  // replacement. Callers pass 0 or 2, the two that carry a footprint id.
  LibraryFootprintSet<Entry> out;
  std::map<std::string, SyncLibraryFailure> failed;
  for (const auto& change : plan.changes) {
    if (change.index() != kind) continue;
    std::string id, reference;
    std::visit(
        [&](const auto& c) {
          // The visitor is compiled for each alternative of the variant, so the check lets it
          // accept a change type that has no footprint id.
          if constexpr (requires { c.footprint_id; }) id = c.footprint_id;
          reference = c.reference;
        },
        change);
    // Both outcomes are remembered by id. If R1, R2 and R3 need the same footprint and it fails,
    // the loader runs once for R1, and R2 and R3 are added to that failure's references.
    if (out.footprints.contains(id)) continue;
    if (auto it = failed.find(id); it != failed.end()) {
      it->second.references.push_back(reference);
      continue;
    }
    std::expected<Entry, PrepareFailure> loaded = load(id);
    if (loaded) {
      out.footprints.emplace(id, std::move(*loaded));
    } else {
      failed.emplace(id, SyncLibraryFailure{id, {reference}, loaded.error().message, loaded.error().code});
    }
  }
  // The failures come out sorted by footprint id, as the map holds them, not in plan order.
  for (auto& [id, failure] : failed) out.failures.push_back(std::move(failure));
  return out;
}

// KiCad's default text for a new field: 1 mm high, 0.15 mm strokes.
constexpr std::int64_t kFieldTextSize = 1'000'000;
// The hidden fields made below take this stroke too, including those with the larger 1.27 mm text.
constexpr std::int64_t kFieldTextStroke = 150'000;

// Touches only the name and the text; layer, position and text attributes stay as they were.
void set_field_name_and_text(bt::Field& field, const std::string& name, const std::string& text) {
  field.set_name(name);
  field.mutable_text()->mutable_text()->set_text(text);
}

// A datasheet or description field the footprint lacks (most library
// footprints have none) is made as KiCad makes it for a new footprint:
// hidden, on the Fab layer of the footprint's side, at its origin, in the
// text size KiCad gives such a field.
constexpr std::int64_t kHiddenFieldTextSize = 1'270'000;

// A hidden field on the Fab layer of the footprint's side, at its origin.
bt::Field hidden_fab_field(const std::string& name, const std::string& text, const bt::FootprintInstance& footprint,
                           std::int64_t size_nm, double degrees) {
  // Name and text are the caller's, as are size and angle: kicad_default_field passes the
  // footprint's orientation, apply_symbol_fields passes 0.
  bt::Field field;
  field.set_name(name);
  field.set_visible(false);
  auto& board_text = *field.mutable_text();
  // The side decides two things that must agree: the Fab layer, and the mirroring that makes text
  // on the back read correctly from that side.
  const bool back = footprint.layer() == bt::BL_B_Cu;
  board_text.set_layer(back ? bt::BL_B_Fab : bt::BL_F_Fab);
  auto& body = *board_text.mutable_text();
  body.set_text(text);
  if (footprint.has_position()) *body.mutable_position() = footprint.position();
  auto& attributes = *body.mutable_attributes();
  attributes.mutable_size()->set_x_nm(size_nm);
  attributes.mutable_size()->set_y_nm(size_nm);
  attributes.mutable_stroke_width()->set_value_nm(kFieldTextStroke);
  attributes.set_horizontal_alignment(kiapi::common::types::HA_CENTER);
  attributes.set_vertical_alignment(kiapi::common::types::VA_CENTER);
  attributes.mutable_angle()->set_value_degrees(degrees);
  attributes.set_keep_upright(true);
  attributes.set_visible(true);  // the field's own flag hides it
  attributes.set_line_spacing(1.0);
  attributes.set_mirrored(back);
  return field;
}

bt::Field kicad_default_field(const std::string& name, const bt::FootprintInstance& footprint) {
  return hidden_fab_field(name, "", footprint, kHiddenFieldTextSize,
                          footprint.has_orientation() ? footprint.orientation().value_degrees() : 0);
}

// The caller says whether the field was present, because obtaining the target through a mutable
// accessor already creates it. A missing field is built whole first; a present one keeps its
// layout and takes the new text.
void set_derived_field(bt::Field* target, bool present, const bt::FootprintInstance& footprint,
                       const std::string& name, const std::string& text) {
  if (!present) *target = kicad_default_field(name, footprint);
  set_field_name_and_text(*target, name, text);
}

// A footprint the update cannot send whole blocks the plan, and its
// diagnostic says how the user goes on.
PrepareFailure update_failure(const LibraryFootprintFailure& failure) {
  // The code passes through unchanged and becomes the diagnostic's code. The closing sentences are
  // added only when there is a way on to offer.
  std::string message = failure.message;
  if (auto ways = live_footprint_ways_on(failure, LiveFootprintTool::update_from_schematic); !ways.empty())
    message += ". Nothing of this update was sent to KiCad. " + ways + ".";
  return PrepareFailure{failure.code, std::move(message)};
}

Result<bt::FootprintInstance> decode_board_item(const ipc::AnyItem& item) {
  bt::FootprintInstance fp;
  if (!fp.ParseFromString(item.value()))
    return fail(Error("KiCad returned an invalid footprint item").caused_by(Error("the bytes do not decode as " + item.type_url())));
  return fp;
}

}  // namespace

// Prepares the footprints the plan adds. The size is for staging them beside the board, the
// definition for checking their pads and building the items.
AddLibrarySet load_library_footprint(const fs::path& board, const PcbSyncPlan& plan, bool kicad_10_0_7_or_newer) {
  return load_each<PreparedLibraryFootprint>(
      plan, 0, [&](const std::string& id) -> std::expected<PreparedLibraryFootprint, PrepareFailure> {
        auto entry = load_library_footprint_entry(id, board, kicad_10_0_7_or_newer);
        // The failure is ruled out first, since the definition is dereferenced right after.
        if (const auto* failure = entry.failure()) return std::unexpected(update_failure(*failure));
        const LibraryFootprintDefinition& definition = *entry.definition();
        return PreparedLibraryFootprint{measured_size(definition), definition};
      });
}

// Prepares the footprints that replace placed ones. No size is measured, as staging positions only
// added footprints.
ReplacementLibrarySet load_replacement_library_footprints(const fs::path& board, const PcbSyncPlan& plan,
                                                          bool kicad_10_0_7_or_newer) {
  return load_each<LibraryFootprintDefinition>(
      plan, 2,
      [&](const std::string& id) -> std::expected<LibraryFootprintDefinition, PrepareFailure> {
        auto entry = load_library_footprint_entry(id, board, kicad_10_0_7_or_newer);
        if (const auto* definition = entry.definition()) return *definition;
        return std::unexpected(update_failure(*entry.failure()));
      });
}

// All parts that need the footprint share this one diagnostic, and their references go along as
// data as well as in the message.
SyncDiagnostic library_failure_diagnostic(const SyncLibraryFailure& failure) {
  return sync_diagnostic_with_refs(failure.code,
                                   failure.footprint_id + " cannot be placed (needed by " +
                                       join_reference_list(failure.references) + "): " + failure.message,
                                   failure.references, failure.footprint_id);
}

// Writes the schematic's reference, value, symbol path, flags and pad nets onto a footprint. The
// footprint and its definition each hold the fields and flags, so both are set alike. A failure
// can leave the message half written; sync_footprint_instance then returns the error and drops it.
Status apply_schematic_to_footprint(bt::FootprintInstance& footprint, const std::string& reference,
                                    const std::string& value, const std::string& symbol_path, bool dnp,
                                    const PadNets& pad_nets, const std::map<std::string, std::int32_t>& net_codes,
                                    bool exclude_from_bom) {
  set_field_name_and_text(*footprint.mutable_reference_field(), "Reference", reference);
  set_field_name_and_text(*footprint.mutable_value_field(), "Value", value);
  if (!footprint.has_definition()) return fail("board footprint has no library definition");
  auto& definition = *footprint.mutable_definition();
  set_field_name_and_text(*definition.mutable_reference_field(), "Reference", reference);
  set_field_name_and_text(*definition.mutable_value_field(), "Value", value);
  // The old path is cleared first, as add_path appends and the new parts would otherwise follow
  // the old ones.
  auto& path = *footprint.mutable_symbol_path();
  path.clear_path();
  // Splits at slashes and leaves out empty parts: "/a/b" finds nothing before the first slash,
  // then adds "a" and "b". A trailing slash adds nothing, and an empty string leaves the path
  // empty.
  std::size_t start = 0;
  while (start <= symbol_path.size()) {
    const std::size_t slash = symbol_path.find('/', start);
    const std::size_t end = slash == std::string::npos ? symbol_path.size() : slash;
    if (end > start) path.add_path()->set_value(symbol_path.substr(start, end - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // Emptied so that text describing the former path does not stay beside the new one.
  path.set_path_human_readable("");
  footprint.mutable_attributes()->set_do_not_populate(dnp);
  definition.mutable_attributes()->set_do_not_populate(dnp);
  footprint.mutable_attributes()->set_exclude_from_bill_of_materials(exclude_from_bom);
  definition.mutable_attributes()->set_exclude_from_bill_of_materials(exclude_from_bom);
  // Gathers the pad numbers met in the loop, for the check after it.
  std::set<std::string> numbers;
  for (auto& item : *definition.mutable_items()) {
    // The definition's items are packed messages of mixed types; those other than pads stay as
    // they are.
    if (!ipc::any_type_is(item, ipc::message_names::pad)) continue;
    bt::Pad pad;
    if (!pad.ParseFromString(item.value()))
      return fail(Error("footprint " + reference + " has a pad KiCad sent in a form Tolvane cannot read")
                      .caused_by(Error("the bytes do not decode as " + item.type_url())));
    numbers.insert(pad.number());
    // Pads that share a number each get the same net.
    if (auto it = pad_nets.find(pad.number()); it != pad_nets.end()) {
      auto& net = *pad.mutable_net();
      net.set_name(it->second);
      // A net the board already knows goes out with its code. For another net the code is cleared,
      // or the code of the pad's former net would go along with the new name.
      if (auto code = net_codes.find(it->second); code != net_codes.end()) {
        net.mutable_code()->set_value(code->second);
      } else {
        net.clear_code();
      }
    } else {
      // A pad the schematic does not connect loses the net it had.
      pad.clear_net();
    }
    // The loop edits a decoded copy, so nothing reaches the footprint until the pad is packed back
    // into its item.
    item = ipc::pack_pad(pad);
  }
  // The loop above goes by the footprint's pads; this goes by the schematic's and refuses a
  // connection that found no pad, which would otherwise be dropped silently.
  for (const auto& [number, net] : pad_nets)
    if (!numbers.contains(number)) return fail("footprint " + reference + " has no pad " + number);
  return {};
}

// Sets the symbol's further fields among the definition's items. A field already there changes
// only its text, a missing one is added hidden on the Fab layer, and fields the symbol does not
// name are left alone.
Status apply_symbol_fields(bt::FootprintInstance& footprint, const SymbolFields& fields) {
  if (fields.empty()) return {};
  if (!footprint.has_definition()) return fail("board footprint has no library definition");
  auto& items = *footprint.mutable_definition()->mutable_items();
  // Maps each field name to its index among the items. With two fields of one name, emplace keeps
  // the first, and that is the one updated.
  std::map<std::string, int, std::less<>> held;
  for (int i = 0; i < items.size(); ++i) {
    if (!ipc::any_type_is(items[i], ipc::message_names::field)) continue;
    bt::Field field;
    if (field.ParseFromString(items[i].value())) held.emplace(field.name(), i);
  }
  for (const auto& [name, text] : fields) {
    if (auto it = held.find(name); it != held.end()) {
      bt::Field field;
      if (!field.ParseFromString(items[it->second].value()))
        return fail("the footprint's field " + name + " does not decode");
      // Equal text leaves the item's bytes exactly as they came.
      if (field.text().text().text() == text) continue;
      field.mutable_text()->mutable_text()->set_text(text);
      items[it->second] = ipc::pack_any(field, ipc::message_names::field);
      continue;
    }
    const bt::Field field = hidden_fab_field(name, text, footprint, kFieldTextSize, 0);
    // Recorded before the append, when the current size is the index the new item is about to
    // take.
    held.emplace(name, items.size());
    *items.Add() = ipc::pack_any(field, ipc::message_names::field);
  }
  return {};
}

// Builds a footprint for a new placement in three steps: a front-side skeleton at angle 0 with its
// position and fields, then the library's items put in by library_footprint_update_items, then the
// rotation. Reference and value still hold the library's texts or none; callers set them
// afterwards.
Result<bt::FootprintInstance> footprint_from_library(const LibraryFootprintDefinition& library,
                                                     std::string_view library_id, PointMm position, double rotation) {
  bt::FootprintInstance skeleton;
  // Millimetres to whole nanometres. Rounding matters because a product that falls just under a
  // whole number would lose a nanometre if cut off.
  const std::int64_t x = std::llround(position.x * 1e6);
  const std::int64_t y = std::llround(position.y * 1e6);
  skeleton.mutable_position()->set_x_nm(x);
  skeleton.mutable_position()->set_y_nm(y);
  // Stays 0 even when a rotation was asked for; the angle is set below, once the items have been
  // turned.
  skeleton.mutable_orientation()->set_value_degrees(0);
  skeleton.set_layer(bt::BL_F_Cu);
  skeleton.set_locked(library.locked ? kiapi::common::types::LS_LOCKED : kiapi::common::types::LS_UNLOCKED);
  // The library's own fields, moved with the footprint; a library without
  // Reference or Value gets KiCad's defaults for a new footprint.
  auto standard = [&](std::string_view name, bt::BoardLayer layer, bool visible) {
    bt::Field field;
    // The library's own field wins; the layer and visibility passed in serve only as defaults when
    // it has none.
    if (auto it = library.standard_fields.find(name); it != library.standard_fields.end()) {
      field = library_field_message(it->second);
    } else {
      field.set_name(std::string(name));
      field.set_visible(visible);
      field.mutable_text()->set_layer(layer);
      auto& attributes = *field.mutable_text()->mutable_text()->mutable_attributes();
      attributes.mutable_size()->set_x_nm(kFieldTextSize);
      attributes.mutable_size()->set_y_nm(kFieldTextSize);
      attributes.mutable_stroke_width()->set_value_nm(kFieldTextStroke);
      attributes.set_horizontal_alignment(kiapi::common::types::HA_CENTER);
      attributes.set_vertical_alignment(kiapi::common::types::VA_CENTER);
      attributes.set_keep_upright(true);
      attributes.set_visible(true);
      attributes.set_line_spacing(1.0);
    }
    // Library positions are relative to the footprint's anchor, so the placement is added: a field
    // at y -2,000,000 nm in a footprint placed at y 50,000,000 lands at 48,000,000. A default
    // field has no position yet and lands on the anchor.
    auto& at = *field.mutable_text()->mutable_text()->mutable_position();
    at.set_x_nm(at.x_nm() + x);
    at.set_y_nm(at.y_nm() + y);
    return field;
  };
  *skeleton.mutable_reference_field() = standard("Reference", bt::BL_F_SilkS, true);
  *skeleton.mutable_value_field() = standard("Value", bt::BL_F_Fab, true);
  // These two are carried over only when the library has them. For a footprint the sync adds,
  // set_datasheet_and_description makes the missing ones later.
  if (library.standard_fields.contains("Datasheet"))
    *skeleton.mutable_datasheet_field() = standard("Datasheet", bt::BL_F_Fab, false);
  if (library.standard_fields.contains("Description"))
    *skeleton.mutable_description_field() = standard("Description", bt::BL_F_Fab, false);
  // The definition holds its own copies of the fields, taken here after the placement has been
  // added to their positions.
  auto& definition = *skeleton.mutable_definition();
  *definition.mutable_reference_field() = skeleton.reference_field();
  *definition.mutable_value_field() = skeleton.value_field();
  if (skeleton.has_datasheet_field()) *definition.mutable_datasheet_field() = skeleton.datasheet_field();
  if (skeleton.has_description_field()) *definition.mutable_description_field() = skeleton.description_field();
  auto placed = library_footprint_update_items(skeleton, library, library_id);
  if (!placed) return fail(std::string(library_id) + ": " + placed.error().message());
  // The items must exist before they can be turned, so this follows the library build. A rotation
  // of 0 needs none of it.
  if (rotation != 0) {
    // Turned about its own anchor as KiCad turns a footprint it places:
    // every item and field with it.
    if (auto turned = ipc::transform_footprint_items(*placed, {true, x, y, rotation}); !turned)
      return fail(Error(std::string(library_id) + " cannot be turned").caused_by(std::move(turned).error()));
    // Records the angle that the items now have.
    placed->mutable_orientation()->set_value_degrees(rotation);
    // The definition's copies are taken again from the turned fields, so that both places agree on
    // position and angle.
    auto& turned_definition = *placed->mutable_definition();
    *turned_definition.mutable_reference_field() = placed->reference_field();
    *turned_definition.mutable_value_field() = placed->value_field();
    if (placed->has_datasheet_field()) *turned_definition.mutable_datasheet_field() = placed->datasheet_field();
    if (placed->has_description_field()) *turned_definition.mutable_description_field() = placed->description_field();
  }
  return std::move(*placed);
}

// Sets the reference and value in both places that hold them and nothing else. Live placement uses
// this in place of apply_schematic_to_footprint, so nets, symbol path and flags stay as built.
void name_placed_footprint(bt::FootprintInstance& footprint, const std::string& reference, const std::string& value) {
  set_field_name_and_text(*footprint.mutable_reference_field(), "Reference", reference);
  set_field_name_and_text(*footprint.mutable_value_field(), "Value", value);
  auto& definition = *footprint.mutable_definition();
  set_field_name_and_text(*definition.mutable_reference_field(), "Reference", reference);
  set_field_name_and_text(*definition.mutable_value_field(), "Value", value);
}

Status set_datasheet_and_description(bt::FootprintInstance& footprint, const std::string& datasheet,
                                     const std::string& description) {
  // Must be read before mutable_datasheet_field is called, since that call creates a missing field
  // and the answer would then be true each time. The description below follows the same order.
  const bool has_datasheet = footprint.has_datasheet_field();
  set_derived_field(footprint.mutable_datasheet_field(), has_datasheet, footprint, "Datasheet", datasheet);
  const bool has_description = footprint.has_description_field();
  set_derived_field(footprint.mutable_description_field(), has_description, footprint, "Description", description);
  if (!footprint.has_definition()) return fail("board footprint has no library definition");
  auto& definition = *footprint.mutable_definition();
  // A definition without the field takes the footprint's finished one whole; a definition with its
  // own keeps that field's layout and changes only the text.
  if (!definition.has_datasheet_field()) *definition.mutable_datasheet_field() = footprint.datasheet_field();
  else set_field_name_and_text(*definition.mutable_datasheet_field(), "Datasheet", datasheet);
  if (!definition.has_description_field()) *definition.mutable_description_field() = footprint.description_field();
  else set_field_name_and_text(*definition.mutable_description_field(), "Description", description);
  return {};
}

// Turns the plan into packed items, creates for added footprints and updates for the rest, each in
// plan order. The first error ends the build with no items returned, and the job sends only after
// this has succeeded, so a failure here leaves the board as it was.
Result<SyncItems> sync_footprint_instance(const PcbSyncPlan& plan, const AddLibrarySet& adds,
                                          const ReplacementLibrarySet& replacements, const BoardReading& board,
                                          bool open_outline_end_dropped) {
  SyncItems out;
  // Decodes a fresh copy of the footprint as the board was read; the reading itself is not
  // changed.
  auto board_footprint = [&](const std::string& kiid) -> Result<bt::FootprintInstance> {
    auto raw = board.raw_footprints.find(kiid);
    if (raw == board.raw_footprints.end()) return fail("planned footprint " + kiid + " disappeared");
    return decode_board_item(raw->second);
  };
  for (const auto& change : plan.changes) {
    if (const auto* a = std::get_if<AddChange>(&change)) {
      auto prepared = adds.footprints.find(a->footprint_id);
      if (prepared == adds.footprints.end()) return fail("no prepared footprint for " + a->footprint_id);
      const auto& p = prepared->second;
      // The position is the one stage_added_footprints put into the change, so staging has to run
      // first. Added footprints go in unturned.
      TOLVANE_ASSIGN_OR_RETURN(auto built, (footprint_from_library(p.definition, a->footprint_id, a->position, 0)));
      bt::FootprintInstance fp = std::move(built);
      // The pads are already in the definition at this point, which this step needs to give them
      // their nets.
      TOLVANE_TRY((apply_schematic_to_footprint(fp, a->reference, a->value, a->symbol_path, a->dnp, a->pad_nets,
                                                 board.net_codes, a->exclude_from_bom)));
      TOLVANE_TRY((set_datasheet_and_description(fp, a->datasheet, a->description)));
      TOLVANE_TRY(apply_symbol_fields(fp, a->fields));
      out.creates.push_back(ipc::pack_any(fp, ipc::message_names::footprint));
    } else if (const auto* u = std::get_if<UpdateChange>(&change)) {
      TOLVANE_ASSIGN_OR_RETURN(auto fp, board_footprint(u->kiid));
      // The decoded item must carry the id it was filed under, or the update would be written to a
      // different footprint.
      if (!fp.has_id() || fp.id().value() != u->kiid)
        return fail("planned footprint " + u->kiid + " no longer matches the live board item");
      TOLVANE_TRY((apply_schematic_to_footprint(fp, u->reference, u->value, u->symbol_path, u->dnp, u->pad_nets,
                                                 board.net_codes, u->exclude_from_bom)));
      TOLVANE_TRY((set_datasheet_and_description(fp, u->datasheet, u->description)));
      TOLVANE_TRY(apply_symbol_fields(fp, u->fields));
      // The footprint goes back as KiCad sent it, but for the outlines it
      // would otherwise shorten.
      ipc::keep_polygon_closing_points(fp, open_outline_end_dropped);
      out.updates.push_back(ipc::pack_any(fp, ipc::message_names::footprint));
    } else {
      const auto& r = std::get<ReplaceChange>(change);
      if (!board.raw_footprints.contains(r.kiid)) return fail("planned footprint " + r.kiid + " disappeared");
      auto library = replacements.footprints.find(r.footprint_id);
      if (library == replacements.footprints.end()) return fail("no prepared footprint for " + r.footprint_id);
      TOLVANE_ASSIGN_OR_RETURN(auto fp, board_footprint(r.kiid));
      // The new footprint is built from the placed one and the library. The schematic's data is
      // written onto the result and not onto the placed one, since the pads that need nets are the
      // replacement's.
      auto replaced = library_footprint_update_items(fp, library->second, r.footprint_id);
      if (!replaced) return fail(r.reference + " (" + r.footprint_id + "): " + replaced.error().message());
      TOLVANE_TRY(apply_schematic_to_footprint(*replaced, r.reference, r.value, r.symbol_path, r.dnp, r.pad_nets,
                                                 board.net_codes, r.exclude_from_bom));
      TOLVANE_TRY(apply_symbol_fields(*replaced, r.fields));
      out.updates.push_back(ipc::pack_any(*replaced, ipc::message_names::footprint));
    }
  }
  return out;
}

// Loads a library footprint for placing directly on the live board, outside a sync plan. Each
// failure is returned as RefusedBeforeSending, which tells the caller that nothing reached KiCad.
Result<LibraryFootprintDefinition> library_footprint_for_live_placement(std::string_view library_id,
                                                                        const fs::path& board,
                                                                        const ipc::KiCadVersion& version) {
  auto entry = load_library_footprint_entry(library_id, board, ipc::api_carries_points_and_fab_properties(version));
  // The entry is local, so its definition can be moved out instead of copied.
  if (auto* definition = std::get_if<LibraryFootprintDefinition>(&entry.outcome)) return std::move(*definition);
  const LibraryFootprintFailure& failure = *entry.failure();
  // Only an unsupported footprint depends on the KiCad version in use, so other failures keep
  // their own message and skip the version wording below.
  if (failure.code != kUnsupportedLibraryFootprint) return fail(ipc::ipc_error(ipc::RefusedBeforeSending{failure.message}));
  // A KiCad that did not say its version is taken for one that carries least.
  const std::string kicad =
      version.major == 0 ? "the KiCad in use, which did not say its version,"
      : version.full_version.empty()
          ? "KiCad " + std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                std::to_string(version.patch)
          : "KiCad " + version.full_version;
  // Names the footprint and the KiCad version, gives the reason, and ends with what the user can
  // do instead.
  return fail(ipc::ipc_error(ipc::RefusedBeforeSending{
      std::string(library_id) + " cannot go over the API of " + kicad + " as the library holds it: " +
      failure.message + ". " + live_footprint_ways_on(failure, LiveFootprintTool::place)}));
}

// Builds, names and packs one footprint but does not send it; that is left to the caller. Rotation
// is in degrees and position in millimetres, as footprint_from_library takes them.
Result<ipc::AnyItem> live_placement_item(const LibraryFootprintDefinition& library, std::string_view library_id,
                                         const std::string& reference, const std::string& value, PointMm position,
                                         double rotation) {
  auto built = footprint_from_library(library, library_id, position, rotation);
  // The error is flattened to text with its causes and wrapped again, so a failed build reads as a
  // refusal before sending, like a failed load.
  if (!built) return fail(ipc::ipc_error(ipc::RefusedBeforeSending{built.error().describe(": ")}));
  name_placed_footprint(*built, reference, value);
  return ipc::pack_any(*built, ipc::message_names::footprint);
}

}  // namespace tolvane::core::footprint
