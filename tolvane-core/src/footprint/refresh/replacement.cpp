/*
 * Builds the footprint that would take the place of a placed one after a library refresh, together
 * with a row describing what changes. The library's items are placed at the board footprint's pose
 * and paired with the items already there, so that paired ones inherit their board ids and pads
 * their nets. The result starts as a copy of the placed footprint, takes the library's settings
 * and gets its item list rebuilt. The change row is then worked out against the untouched
 * original.
 */
#include "tolvane_core/footprint/refresh/replacement.hpp"

#include <algorithm>
#include <set>

#include "tolvane_core/footprint/refresh/compare.hpp"
#include "tolvane_core/footprint/refresh/placed.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_core/footprint/refresh/update_items.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;
namespace names = ipc::message_names;

namespace {

// One copper layer is enough. A pad with only mask or paste layers gives false, and
// refresh_replacement then leaves it without a net.
bool lists_copper(const bt::Pad& pad) {
  for (int l : pad.pad_stack().layers())
    if (l >= bt::BL_F_Cu && l <= bt::BL_B_Cu) return true;
  return false;
}

// Gives an item the identity it should have on the board: a new one without a counterpart,
// otherwise exactly the counterpart's. If the counterpart has no id, the item's own is cleared so
// that no library id slips through.
template <typename T>
void set_id_from(T& item, const T* counterpart) {
  if (counterpart == nullptr) {
    item.mutable_id()->set_value(sexp::new_uuid_string());
  } else if (counterpart->has_id()) {
    *item.mutable_id() = counterpart->id();
  } else {
    item.clear_id();
  }
}

std::vector<int> layer_set(const google::protobuf::RepeatedField<int>& layers) { return canonical_layer_set(layers); }

// Reports whether the settings taken from the library differ from the board's, stopping at the
// first difference.
bool attributes_domain(const bt::FootprintInstance& placed, const LibraryFootprintDefinition& library) {
  const bt::FootprintAttributes& own = placed.attributes();
  if (own.mounting_style() != library.attributes.mounting_style()) return true;
  if (own.allow_soldermask_bridges() != library.attributes.allow_soldermask_bridges()) return true;
  const bt::Footprint& def = placed.definition();
  // The counts must match before the loop, which uses the library's index on the board's groups.
  // Groups and their pad numbers are compared in order, so {1, 2} against {2, 1} counts as a
  // change.
  if (static_cast<std::size_t>(def.net_ties_size()) != library.net_tie_groups.size()) return true;
  for (std::size_t i = 0; i < library.net_tie_groups.size(); ++i) {
    const auto& pads = def.net_ties(static_cast<int>(i)).pad_number();
    if (!std::equal(pads.begin(), pads.end(), library.net_tie_groups[i].begin(), library.net_tie_groups[i].end()))
      return true;
  }
  google::protobuf::RepeatedField<int> lib_layers;
  for (auto l : library.private_layers) lib_layers.Add(l);
  if (layer_set(def.private_layers()) != layer_set(lib_layers)) return true;
  // The library side has only the duplicate-number flag. Explicit jumper groups on the board are
  // therefore always a difference, and take_library_definition_settings removes them from the
  // replacement.
  return def.jumpers().duplicate_names_are_jumpered() != library.duplicate_pad_numbers_are_jumpers ||
         def.jumpers().groups_size() > 0;
}

}  // namespace

Result<FootprintUpdate> refresh_replacement(const bt::FootprintInstance& placed,
                                               const LibraryFootprintDefinition& library,
                                               std::string_view footprint_name, bool fab_property) {
  // Placing the library first puts both sides in board coordinates and on the same side, so their
  // items can be compared directly.
  TOLVANE_ASSIGN_OR_RETURN(auto lib, place_library_footprint(library, footprint_pose(placed)));
  TOLVANE_ASSIGN_OR_RETURN(auto board, decode_definition_items(placed));

  FootprintUpdate update;
  update.placed = placed;
  ChangeRow& row = update.change;

  // Pads: a paired library pad takes over the board pad's identity and, where
  // it has copper to carry it, its net.
  const ItemPairing pad_pairing = pair_pads(lib.pads, board.pads);
  // Marks the board pads that found a library partner. Those still false after the loop are the
  // ones reported as removed.
  std::vector<bool> taken(board.pads.size(), false);
  std::vector<bt::Pad> new_pads;
  for (std::size_t i = 0; i < lib.pads.size(); ++i) {
    bt::Pad pad = lib.pads[i];
    if (pad_pairing[i].paired) {
      const bt::Pad& own = board.pads[pad_pairing[i].board_index];
      set_id_from(pad, &own);
      // The clear also matters for a paired pad: if the library version lists no copper, the board
      // pad's net is not carried over.
      if (lists_copper(pad) && own.has_net()) *pad.mutable_net() = own.net();
      else pad.clear_net();
      taken[pad_pairing[i].board_index] = true;
    } else {
      set_id_from<bt::Pad>(pad, nullptr);
      row.pads_added.push_back(pad.number());
    }
    new_pads.push_back(std::move(pad));
  }
  // The set sorts the names and drops repeats: two removed pads on one net give two entries in
  // pads_removed but one in nets_dropped.
  std::set<std::string> dropped;
  for (std::size_t j = 0; j < board.pads.size(); ++j) {
    if (taken[j]) continue;
    row.pads_removed.push_back(board.pads[j].number());
    if (!board.pads[j].net().name().empty()) dropped.insert(board.pads[j].net().name());
  }
  row.nets_dropped.assign(dropped.begin(), dropped.end());
  // This compares the library's pads, not new_pads, which by now carry ids and nets taken from the
  // board.
  const bool pads_same = pads_equal(lib.pads, board.pads, pad_pairing, fab_property);

  const auto shapes = pair_graphic_shapes(lib.graphic_shapes, board.graphic_shapes);
  std::vector<bt::BoardGraphicShape> new_shapes;
  for (std::size_t i = 0; i < lib.graphic_shapes.size(); ++i) {
    bt::BoardGraphicShape s = lib.graphic_shapes[i];
    set_id_from(s, shapes.pairing[i].paired ? &board.graphic_shapes[shapes.pairing[i].board_index] : nullptr);
    new_shapes.push_back(std::move(s));
  }

  const ItemPairing points = pair_reference_points(lib.reference_points, board.reference_points);
  // Despite its name this also covers the graphic shapes, since both end up in the same "graphics"
  // domain. Equal counts are not enough: an unpaired point below sets it as well.
  bool points_changed = lib.reference_points.size() != board.reference_points.size() || !shapes.identical;
  std::vector<bt::ReferencePoint> new_points;
  for (std::size_t i = 0; i < lib.reference_points.size(); ++i) {
    bt::ReferencePoint p = lib.reference_points[i];
    if (!points[i].paired) points_changed = true;
    set_id_from(p, points[i].paired ? &board.reference_points[points[i].board_index] : nullptr);
    new_points.push_back(std::move(p));
  }

  const auto areas = pair_rule_areas(lib.rule_areas, board.zones);
  std::vector<bt::Zone> new_areas;
  for (std::size_t i = 0; i < lib.rule_areas.size(); ++i) {
    bt::Zone z = lib.rule_areas[i];
    set_id_from(z, areas.pairing[i].paired ? &board.zones[areas.pairing[i].board_index] : nullptr);
    new_areas.push_back(std::move(z));
  }

  // Texts are treated differently from shapes: a paired board text stays exactly as it is, and
  // only library texts without a partner are added.
  const ItemPairing texts = pair_texts(lib.texts, board.texts);
  std::vector<bt::BoardText> added_texts;
  for (std::size_t i = 0; i < lib.texts.size(); ++i) {
    if (texts[i].paired) continue;
    bt::BoardText t = lib.texts[i];
    set_id_from<bt::BoardText>(t, nullptr);
    added_texts.push_back(std::move(t));
  }

  std::vector<bt::Field> added_fields;
  // A field the board already has wins by name alone, even if its text is empty or differs from
  // the library's.
  for (const auto& f : lib.fields) {
    if (board.field_names.contains(f.name())) continue;
    bt::Field field = f;
    if (field.has_text()) set_id_from<bt::BoardText>(*field.mutable_text(), nullptr);
    added_fields.push_back(std::move(field));
  }

  const std::string board_value =
      placed.value_field().has_text() ? placed.value_field().text().text().text() : std::string();
  // A value equal to the footprint's name is taken as never edited and follows the library. With
  // the name "R_0603", a board value of "R_0603" becomes library.value, while "10k" stays.
  const std::string new_value = board_value == footprint_name ? library.value : board_value;

  bt::FootprintInstance& out = update.replacement;
  // Whatever is not overwritten below stays as on the board.
  out = placed;
  *out.mutable_overrides() = library_overrides(library);
  bt::Footprint& definition = *out.mutable_definition();
  take_library_definition_settings(definition, library);
  // Starting from an empty message makes the split explicit: mounting style and mask bridges come
  // from the library, the five flags from the board. An attribute not set here falls back to its
  // default.
  bt::FootprintAttributes attributes;
  attributes.set_mounting_style(library.attributes.mounting_style());
  attributes.set_not_in_schematic(placed.attributes().not_in_schematic());
  attributes.set_exclude_from_position_files(placed.attributes().exclude_from_position_files());
  attributes.set_exclude_from_bill_of_materials(placed.attributes().exclude_from_bill_of_materials());
  attributes.set_exempt_from_courtyard_requirement(placed.attributes().exempt_from_courtyard_requirement());
  attributes.set_do_not_populate(placed.attributes().do_not_populate());
  attributes.set_allow_soldermask_bridges(library.attributes.allow_soldermask_bridges());
  *out.mutable_attributes() = std::move(attributes);
  // The value is written only where a value text already exists, so none is created.
  if (out.value_field().has_text()) out.mutable_value_field()->mutable_text()->mutable_text()->set_text(new_value);

  auto& list = *definition.mutable_items();
  // The items decoded from placed are separate copies, so clearing this list does not lose them.
  // Board fields and texts go back in their packed form, and new or replaced items are packed
  // here. Board items of other kinds are not put back.
  list.Clear();
  for (const auto& f : board.field_items) *list.Add() = f;
  for (const auto& f : added_fields) *list.Add() = ipc::pack_any(f, names::field);
  for (const auto& p : new_pads) *list.Add() = ipc::pack_any(p, names::pad);
  for (const auto& s : new_shapes) *list.Add() = ipc::pack_any(s, names::shape);
  for (const auto& t : board.text_items) *list.Add() = t;
  for (const auto& t : added_texts) *list.Add() = ipc::pack_any(t, names::text);
  for (const auto& p : new_points) *list.Add() = ipc::pack_any(p, names::reference_point);
  for (const auto& z : new_areas) *list.Add() = ipc::pack_any(z, names::zone);
  for (const auto& m : library.models) *list.Add() = ipc::pack_any(m, names::model);

  // The domains compare the placed footprint as it was, not the copy being built.
  const bt::Footprint& own_def = placed.definition();
  if (!pads_same) row.changed_domains.emplace_back("pads");
  // Other board items count as a graphics change because the rebuilt list leaves them out.
  if (!areas.identical || points_changed || board.other_count > 0) row.changed_domains.emplace_back("graphics");
  if (new_value != board_value || !added_texts.empty()) row.changed_domains.emplace_back("text");
  if (attributes_domain(placed, library)) row.changed_domains.emplace_back("attributes");
  if (library.attributes.description() != own_def.attributes().description() ||
      library.attributes.keywords() != own_def.attributes().keywords() || !added_fields.empty())
    row.changed_domains.emplace_back("metadata");
  const auto lib_overrides = library_overrides(library);
  // A null pointer tells the comparison that the board footprint has no overrides at all.
  if (!overrides_equal(&lib_overrides, placed.has_overrides() ? &placed.overrides() : nullptr))
    row.changed_domains.emplace_back("overrides");
  if (!placed_models_equal(library.models, board.models)) row.changed_domains.emplace_back("models");
  // This needs the finished replacement, so it comes after all edits to out.
  row.preserved = preserved_flags(placed, out);
  return update;
}

}  // namespace tolvane::core::footprint
