// Light readers of the electrical items of one schematic sheet, taken straight
// from the parsed `.kicad_sch` tree without building the schematic model.
// They look only at the root's direct children, so the definitions inside
// "lib_symbols" are never taken for placed items, and they never fail on odd
// content: an unreadable segment, point or symbol is left out, a label or bus
// entry keeps stated defaults. Coordinates are millimetres exactly as written
// (x right, y down), angles degrees; nothing is rounded or normalised.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::sexp {

// A wire or bus segment.
struct SegmentItem {
  std::optional<std::string> uuid;
  double x1 = 0;
  double y1 = 0;
  double x2 = 0;
  double y2 = 0;
  friend bool operator==(const SegmentItem&, const SegmentItem&) = default;
};

struct BusEntrySize {
  double w = 0;
  double h = 0;
  friend bool operator==(const BusEntrySize&, const BusEntrySize&) = default;
};

struct BusEntryItem {
  std::optional<Point> at;
  std::optional<BusEntrySize> size;
  std::optional<std::string> uuid;
  friend bool operator==(const BusEntryItem&, const BusEntryItem&) = default;
};

enum class LabelKind : std::uint8_t { local = 0, global = 1, hierarchical = 2, power = 3 };

// What stands behind a `power` entry. KiCad names a net after a power symbol
// before a hidden power-input pin on the same wires, and a local power symbol
// (KiCad 10's (power local)) names a net of its own sheet only, as a local
// label does.
enum class PowerSource : std::uint8_t { symbol = 0, hidden_pin = 1, local_symbol = 2 };

struct LabelItem {
  std::string text;
  std::optional<std::string> uuid;
  double x = 0;
  double y = 0;
  double angle = 0;
  LabelKind kind = LabelKind::local;
  PowerSource power = PowerSource::symbol;  // for `power` entries only
  friend bool operator==(const LabelItem&, const LabelItem&) = default;
};

// A symbol placed on the sheet.
struct PlacedSymbolItem {
  std::string reference;
  std::string value;
  std::string footprint;
  std::string lib_id;
  std::optional<std::string> lib_name;
  std::optional<std::string> uuid;
  double x = 0;
  double y = 0;
  double angle = 0;
  std::uint32_t unit = 1;
  bool mirror_x = false;
  bool mirror_y = false;
  // The body style shown: (convert N), or (body_style N) in later formats; 1
  // when absent.
  std::uint32_t body_style = 1;
  friend bool operator==(const PlacedSymbolItem&, const PlacedSymbolItem&) = default;
};

// A document's text beside its tree: the text for byte-range edits, the tree
// for the readers.
struct LoadedSexpDocument {
  std::string text;
  SexpTree tree;
  SexpNode root() const { return tree.root(); }
};

// Reads the document under its shared lock and parses it; the read or parse
// error passes through unchanged.
Result<LoadedSexpDocument> load_sexp_document(const std::filesystem::path& path);

std::vector<SegmentItem> read_wires(SexpNode root);
std::vector<SegmentItem> read_buses(SexpNode root);
// A line item from its (pts (xy ..) (xy ..)) child, or, when it has no "pts",
// from (start ..) and (end ..). A "pts" that does not give both points
// rejects the item without trying the other form.
std::optional<SegmentItem> read_segment(SexpNode item);

std::vector<Point> read_junctions(SexpNode root);
std::vector<Point> read_no_connects(SexpNode root);
// The points of the hierarchical pins of every sheet, in one flat list.
std::vector<Point> read_sheet_nodes(SexpNode root);

// A hierarchical pin of a sheet with the names around it.
struct SheetPinItem {
  // The sheet's "Sheetname" ("Sheet name" in KiCad 6, or whatever its field
  // (id 0) is called there).
  std::string sheet_name;
  std::string name;        // the pin's text, as the sub-sheet's hierarchical label
  Point at;
  std::string sheet_uuid;  // the sheet's; empty where it has none
  friend bool operator==(const SheetPinItem&, const SheetPinItem&) = default;
};
// The same pins as `read_sheet_nodes`, in the same order, with their names.
std::vector<SheetPinItem> read_sheet_pins(SexpNode root);
std::optional<Point> node_point(SexpNode item);
// The (at X Y [ANGLE]) of an item; the angle is 0 when missing or unreadable.
std::optional<ItemAt> node_at(SexpNode item);

std::vector<BusEntryItem> read_bus_entries(SexpNode root);
// The entry's two end points (x, y, x + w, y + h) when all four are finite.
std::optional<std::array<double, 4>> rect_from_at_size(const BusEntryItem& entry);

// Local labels, then global labels, then hierarchical labels, each group in
// document order.
std::vector<LabelItem> read_labels(SexpNode root);

std::vector<PlacedSymbolItem> read_placed_symbols(SexpNode root);
std::optional<PlacedSymbolItem> read_placed_symbol(SexpNode symbol);
// The value of the first (property "NAME" "VALUE") whose name matches; empty
// when none matches or the first match has no value.
std::string symbol_property_text(SexpNode node, std::string_view name);

// The segment ends that land on the inside of another horizontal or vertical
// segment (the places that need a junction dot), each once, in order of
// first finding. Callers pass a tolerance of 0.01 mm. Built on the grid of
// wire_grid.hpp, so a sheet costs about its number of segments.
std::vector<Point> wire_junction_points(const std::vector<SegmentItem>& segments, double tolerance);

}  // namespace tolvane::sexp
