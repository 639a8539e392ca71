// A library footprint (`.kicad_mod`) as KiCad's IPC API takes a footprint
// definition: pads with their pad stacks, graphic shapes, texts and fields,
// reference points and rule areas in nanometres, and the footprint's own
// settings. What the API cannot carry is refused with a phrase naming the
// item: a footprint sent without it would silently lose it on the board.
//
// The converters work on one parsed item at a time; the loader
// (library_loading.hpp) runs them over a whole file.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_sexp/node.hpp"
#include "tolvane_core/footprint/refresh/library_reading.hpp"

namespace tolvane::core::footprint {

struct SolderPasteOverride {
  std::optional<std::int64_t> margin;  // nm
  std::optional<double> margin_ratio;
};

// A footprint property other than Reference, Value, Datasheet and
// Description. Hidden fields are kept: only their visibility differs.
struct LibraryField {
  kiapi::board::types::BoardText text;
  std::string name;
  bool visible = true;
};

struct LibraryFootprintDefinition {
  // Footprint-level overrides.
  std::optional<std::int64_t> clearance;           // nm
  std::optional<std::int64_t> solder_mask_margin;  // nm
  std::optional<SolderPasteOverride> solder_paste;  // absent until a paste item is met
  kiapi::board::types::ZoneConnectionStyle zone_connection = kiapi::board::types::ZCS_INHERITED;

  std::string value;
  std::vector<std::vector<std::string>> net_tie_groups;
  std::vector<std::int32_t> private_layers;
  bool duplicate_pad_numbers_are_jumpers = false;
  // The library footprint is locked: one placed from it is placed locked (a
  // replacement keeps its own lock).
  bool locked = false;

  std::vector<kiapi::board::types::Pad> pads;
  std::vector<kiapi::board::types::BoardGraphicShape> graphic_shapes;
  std::vector<kiapi::board::types::BoardText> texts;  // visible user texts
  std::vector<LibraryField> fields;
  // The library's Reference, Value, Datasheet and Description fields by name,
  // with their layers, places and visibility, for a footprint newly placed from
  // it; one Tolvane cannot carry is left out (a replacement keeps its own).
  std::map<std::string, LibraryField, std::less<>> standard_fields;
  std::vector<kiapi::board::types::ReferencePoint> reference_points;
  std::vector<kiapi::board::types::Zone> rule_areas;

  // Filled by the loader: mounting style (3 when the file names none), the
  // attribute flags, description and keywords; and the 3D models in file order.
  kiapi::board::types::FootprintAttributes attributes;
  std::vector<kiapi::board::types::Footprint3DModel> models;

  // Inputs of the conversion.
  std::int64_t file_version = 0;  // the footprint's (version N), 0 when absent or unreadable
  bool api_carries_points_and_fab_properties = false;  // KiCad 10.0.7 or later
};

// One top-level element of the footprint list (after its name) into the
// record; the refusal phrase otherwise (the record may then hold earlier
// items and is to be discarded).
Result<void> convert_library_footprint_item(sexp::SexpNode item, LibraryFootprintDefinition& definition);

// ---- pads ----

Result<kiapi::board::types::Pad> convert_library_pad(sexp::SexpNode pad,
                                                        const LibraryFootprintDefinition& definition);
// "*.Cu", "F&B.Cu", "*.Mask", "*.Paste", "*.SilkS" or one board layer name.
Result<std::vector<std::int32_t>> read_layer_entry(std::string_view name);
// (zone_connect N) as the API's zone connection style.
Result<kiapi::board::types::ZoneConnectionStyle> read_zone_connection(sexp::SexpNode item);

// ---- graphic shapes, point lists, reference points ----

// `primitive` is set for the drawing primitives of a custom pad, which may
// leave out their layer.
Result<kiapi::board::types::BoardGraphicShape> convert_graphic_shape(sexp::SexpNode item, bool primitive);
Result<kiapi::board::types::BoardGraphicShape> convert_pad_primitive(sexp::SexpNode element);
Result<kiapi::common::types::PolySet> read_point_list(sexp::SexpNode pts);
Result<kiapi::board::types::ReferencePoint> convert_reference_point(sexp::SexpNode point);

// ---- texts and fields ----

struct LibraryText {
  kiapi::board::types::BoardText text;
  bool visible = true;
};
// An (fp_text user ...) or (property ...) item with its text (or value);
// the item's elements from index 3 on are read.
Result<LibraryText> convert_text_item(sexp::SexpNode item, std::string_view text);

// ---- rule areas ----

Result<kiapi::board::types::Zone> convert_rule_area(sexp::SexpNode zone);

}  // namespace tolvane::core::footprint
