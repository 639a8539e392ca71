/*
 * Reads a board's footprints, nets, routing counts and extents from a running KiCad over IPC into
 * one BoardReading. Footprints are decoded first, then nets, then tracks, arcs, vias and zones,
 * and finally the bounding boxes. The nets must be read before the zones, whose step walks the net
 * list. A failed request ends the whole read with an error, so no partial reading is returned.
 */
#include "tolvane_core/footprint/sync/board_reading.hpp"

#include "kiapi/board/types.pb.h"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"

namespace tolvane::core::footprint {

namespace bt = kiapi::board::types;

namespace {

std::string field_text(const bt::Field& field) { return field.has_text() ? field.text().text().text() : std::string(); }

// Tracks, arcs and vias: any of the three messages has a net.
template <typename Message>
void count_routed(const std::vector<ipc::AnyItem>& items, std::map<std::string, std::uint64_t>& routed) {
  for (const auto& item : items) {
    Message m;
    if (!m.ParseFromString(item.value())) continue;
    if (m.has_net() && !m.net().name().empty()) ++routed[m.net().name()];
  }
}

}  // namespace

// The outer copper layers get their dotted names and other known layers their enum name. A number
// the enum does not know is still made readable, in the form "layer_" plus the number.
std::string board_layer_text(int layer) {
  if (layer == bt::BL_F_Cu) return "F.Cu";
  if (layer == bt::BL_B_Cu) return "B.Cu";
  if (bt::BoardLayer_IsValid(layer)) return bt::BoardLayer_Name(static_cast<bt::BoardLayer>(layer));
  return "layer_" + std::to_string(layer);
}

Result<BoardReading> read_board_footprints_ipc(const ipc::IpcClient& client, const ipc::DocumentSpecifier& document) {
  BoardReading out;
  out.document = document;
  TOLVANE_ASSIGN_OR_RETURN(auto items, ipc::get_items_of_type(client, document, ipc::object_type::footprint));
  out.footprints.reserve(items.size());
  for (const auto& item : items) {
    bt::FootprintInstance fp;
    if (!fp.ParseFromString(item.value()))
      return fail(Error("KiCad returned an invalid footprint item").caused_by(Error("the bytes do not decode as " + item.type_url())));
    // The id is required because it is the key of raw_footprints.
    if (!fp.has_id() || fp.id().value().empty()) return fail("KiCad returned a footprint without a KIID");
    if (!fp.has_definition()) return fail("KiCad returned a footprint without a definition");
    BoardFootprint f;
    f.kiid = fp.id().value();
    for (const auto& child : fp.definition().items()) {
      if (ipc::any_type_is(child, ipc::message_names::field)) {
        // Fields that do not decode or have no name are skipped. If a name occurs twice, the later
        // field wins.
        bt::Field field;
        if (field.ParseFromString(child.value()) && !field.name().empty())
          f.fields[field.name()] = field_text(field);
        continue;
      }
      if (!ipc::any_type_is(child, ipc::message_names::pad)) continue;
      bt::Pad pad;
      if (!pad.ParseFromString(child.value())) continue;
      // Pads sharing a number become one entry in the set, and the last one with a net decides
      // pad_nets. A pad without a net is in pads only.
      f.pads.insert(pad.number());
      if (pad.has_net() && !pad.net().name().empty()) f.pad_nets[pad.number()] = pad.net().name();
    }
    f.reference = field_text(fp.reference_field());
    f.value = field_text(fp.value_field());
    if (fp.definition().has_id())
      f.footprint_id = fp.definition().id().library_nickname() + ":" + fp.definition().id().entry_name();
    f.layer = board_layer_text(fp.layer());
    f.datasheet = field_text(fp.datasheet_field());
    f.description = field_text(fp.description_field());
    if (fp.has_symbol_path()) {
      std::string path;
      bool any = false;
      for (const auto& id : fp.symbol_path().path()) {
        path += "/" + id.value();
        // The path is kept only if at least one id in it has text. Ids "a" and "b" give "/a/b",
        // while a single empty id would give just "/" and is dropped.
        any = any || !id.value().empty();
      }
      if (any) f.symbol_path = std::move(path);
    }
    if (fp.has_position()) f.position = {ipc::nm_to_mm(fp.position().x_nm()), ipc::nm_to_mm(fp.position().y_nm())};
    if (fp.has_orientation()) f.rotation = fp.orientation().value_degrees();
    f.locked = fp.locked() == kiapi::common::types::LS_LOCKED;
    if (fp.has_attributes()) {
      f.dnp = fp.attributes().do_not_populate();
      f.exclude_from_bom = fp.attributes().exclude_from_bill_of_materials();
      f.not_in_schematic = fp.attributes().not_in_schematic();
    }
    // The item is stored as received, for use beyond the fields decoded here. This must come
    // before the next line, which moves f and its kiid away.
    out.raw_footprints[f.kiid] = item;
    out.footprints.push_back(std::move(f));
  }
  TOLVANE_ASSIGN_OR_RETURN(auto nets, ipc::get_nets(client, document));
  for (const auto& net : nets) out.net_codes[net.name] = net.code;
  TOLVANE_ASSIGN_OR_RETURN(auto tracks, ipc::get_items_of_type(client, document, ipc::object_type::track));
  count_routed<bt::Track>(tracks, out.routed_nets);
  TOLVANE_ASSIGN_OR_RETURN(auto arcs, ipc::get_items_of_type(client, document, ipc::object_type::arc));
  count_routed<bt::Arc>(arcs, out.routed_nets);
  TOLVANE_ASSIGN_OR_RETURN(auto vias, ipc::get_items_of_type(client, document, ipc::object_type::via));
  count_routed<bt::Via>(vias, out.routed_nets);
  TOLVANE_ASSIGN_OR_RETURN(auto zones, ipc::get_items_of_type(client, document, ipc::object_type::zone));
  // The zones' own nets are not examined: a single zone on the board adds one to every named net,
  // and further zones add nothing. A net without tracks or vias therefore still shows up as
  // routed, and the numbers are not exact item counts.
  if (!zones.empty())
    for (const auto& [name, code] : out.net_codes)
      if (!name.empty()) ++out.routed_nets[name];  // the unnamed net is no net
  TOLVANE_ASSIGN_OR_RETURN(auto extents, ipc::read_item_bounding_boxes(client, document));
  // Without bounds from KiCad, measured and the four limits keep their defaults.
  if (extents.bounds) {
    out.bounds.measured = true;
    out.bounds.min_x = extents.bounds->min_x;
    out.bounds.min_y = extents.bounds->min_y;
    out.bounds.max_x = extents.bounds->max_x;
    out.bounds.max_y = extents.bounds->max_y;
  }
  for (const auto& skipped : extents.skipped) {
    if (!skipped.code_name) continue;  // listed, only without boxes of their own
    // Item classes that could not be measured are passed on with their code, so the extents can be
    // seen to be incomplete. A missing message becomes an empty one.
    out.bounds.unavailable.push_back(
        board::UnavailableItemClass{skipped.category, skipped.code_name, skipped.message.value_or(""), std::nullopt});
  }
  return out;
}

}  // namespace tolvane::core::footprint
