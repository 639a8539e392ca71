/*
 * Writes library data into a placed footprint. Two helpers translate the library's overrides and
 * definition settings and also serve refresh_replacement. library_footprint_update_items uses them
 * to build a full update under a given library ID: it keeps the board's fields, but takes pads,
 * shapes, texts and points from the library with new ids instead of pairing them with the old
 * ones.
 */
#include "tolvane_core/footprint/refresh/update_items.hpp"

#include <string>

#include "tolvane_core/footprint/refresh/definition_items.hpp"
#include "tolvane_core/footprint/refresh/placed.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_sexp/edit.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;
namespace names = ipc::message_names;

// Each nested message is created only when the library has a value for it, so an unset clearance
// stays absent instead of turning into 0. The zone connection is written in every case.
bt::FootprintDesignRuleOverrides library_overrides(const LibraryFootprintDefinition& library) {
  bt::FootprintDesignRuleOverrides out;
  if (library.clearance) out.mutable_copper_clearance()->set_value_nm(*library.clearance);
  if (library.solder_mask_margin)
    out.mutable_solder_mask()->mutable_solder_mask_margin()->set_value_nm(*library.solder_mask_margin);
  if (library.solder_paste) {
    if (library.solder_paste->margin)
      out.mutable_solder_paste()->mutable_solder_paste_margin()->set_value_nm(*library.solder_paste->margin);
    if (library.solder_paste->margin_ratio)
      out.mutable_solder_paste()->mutable_solder_paste_margin_ratio()->set_value(*library.solder_paste->margin_ratio);
  }
  out.set_zone_connection(library.zone_connection);
  return out;
}

// Each group of settings is cleared before it is filled, so repeated calls do not pile up entries
// and board values absent from the library do not survive. Clearing the jumpers also drops
// explicit jumper groups.
void take_library_definition_settings(bt::Footprint& definition, const LibraryFootprintDefinition& library) {
  auto& attributes = *definition.mutable_attributes();
  attributes.Clear();
  attributes.set_description(library.attributes.description());
  attributes.set_keywords(library.attributes.keywords());
  definition.clear_net_ties();
  for (const auto& group : library.net_tie_groups) {
    auto* tie = definition.add_net_ties();
    for (const auto& number : group) tie->add_pad_number(number);
  }
  definition.clear_private_layers();
  for (auto layer : library.private_layers) definition.add_private_layers(static_cast<bt::BoardLayer>(layer));
  auto& jumpers = *definition.mutable_jumpers();
  jumpers.Clear();
  jumpers.set_duplicate_names_are_jumpered(library.duplicate_pad_numbers_are_jumpers);
}

namespace {

template <typename T>
void give_new_id(T& item) {
  item.mutable_id()->set_value(sexp::new_uuid_string());
}

}  // namespace

Result<bt::FootprintInstance> library_footprint_update_items(const bt::FootprintInstance& placed,
                                                                const LibraryFootprintDefinition& library,
                                                                std::string_view library_id) {
  // The split is at the first colon, so "Lib:A:B" gives the nickname "Lib" and the entry "A:B". An
  // ID without a colon fails before any placing is done.
  const auto colon = library_id.find(':');
  if (colon == std::string_view::npos)
    return fail("'" + std::string(library_id) + "' is not a nickname:entry footprint ID");
  TOLVANE_ASSIGN_OR_RETURN(auto items, place_library_footprint(library, footprint_pose(placed)));
  TOLVANE_ASSIGN_OR_RETURN(auto own, decode_definition_items(placed));

  bt::FootprintInstance out = placed;
  auto& attributes = *out.mutable_attributes();
  // Here all attributes come from the library, including flags such as do-not-populate, whereas
  // refresh_replacement keeps those of the board. Description and keywords are cleared because
  // take_library_definition_settings writes them to the definition's attributes instead.
  attributes = library.attributes;
  attributes.clear_description();
  attributes.clear_keywords();
  // The loader's "unspecified" style is KiCad's own value 3; it goes as it is.
  *out.mutable_overrides() = library_overrides(library);

  auto& definition = *out.mutable_definition();
  definition.mutable_id()->set_library_nickname(std::string(library_id.substr(0, colon)));
  definition.mutable_id()->set_entry_name(std::string(library_id.substr(colon + 1)));
  take_library_definition_settings(definition, library);

  auto& list = *definition.mutable_items();
  list.Clear();
  // Board fields go back unchanged with their ids. A library field is added only if the board has
  // none of that name.
  for (const auto& f : own.field_items) *list.Add() = f;
  for (auto f : items.fields) {
    if (own.field_names.contains(f.name())) continue;
    if (f.has_text()) give_new_id(*f.mutable_text());
    *list.Add() = ipc::pack_any(f, names::field);
  }
  // The loops below take each item by value, because the id is set on a copy before packing.
  for (auto p : items.pads) {
    give_new_id(p);
    // Pads leave here without a net, even where the board pad with the same number had one.
    p.clear_net();
    *list.Add() = ipc::pack_any(p, names::pad);
  }
  for (auto s : items.graphic_shapes) {
    give_new_id(s);
    *list.Add() = ipc::pack_any(s, names::shape);
  }
  for (auto t : items.texts) {
    give_new_id(t);
    *list.Add() = ipc::pack_any(t, names::text);
  }
  for (auto r : items.reference_points) {
    give_new_id(r);
    *list.Add() = ipc::pack_any(r, names::reference_point);
  }
  for (const auto& m : library.models) *list.Add() = ipc::pack_any(m, names::model);
  return out;
}

}  // namespace tolvane::core::footprint
