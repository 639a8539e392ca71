/*
 * Builds a pad record from a parsed pad list, together with the position, rotation and net the
 * caller supplies. Keywords are mapped to record names, and size, layers, drill and the rest come
 * from child lists. Only a missing or unreadable pad number fails the pad; other parts that cannot
 * be read stay unset. Each copper layer entry gets a copy of the same shape and size.
 */
#include "tolvane_core/footprint/pad_records.hpp"

#include <optional>

#include "tolvane_sexp/query.hpp"

namespace tolvane::core::footprint {
namespace {

using ipc::IpcPad;
using ipc::IpcPadDrill;
using ipc::IpcPadStackLayer;
using ipc::Point;
using sexp::SexpNode;

// Only connect changes its name, to edge_connector. An unknown keyword gives no type rather than
// an error.
std::optional<std::string> pad_type_of(std::string_view keyword) {
  if (keyword == "smd") return "smd";
  if (keyword == "thru_hole") return "thru_hole";
  if (keyword == "connect") return "edge_connector";
  if (keyword == "np_thru_hole") return "np_thru_hole";
  return std::nullopt;
}

std::optional<std::string> pad_shape_of(std::string_view keyword) {
  for (std::string_view s : {"rect", "oval", "circle", "custom", "trapezoid", "roundrect", "chamfered_rect"}) {
    if (keyword == s) return std::string(keyword);
  }
  return std::nullopt;
}

// Both numbers of the first (name A B) child, or none.
std::optional<Point> child_pair(SexpNode node, std::string_view name) {
  auto child = sexp::sexp_find_child(node, name);
  if (!child) return std::nullopt;
  auto a = sexp::sexp_item_f64(*child, 1);
  auto b = sexp::sexp_item_f64(*child, 2);
  if (!a || !b) return std::nullopt;
  return Point{*a, *b};
}

// Element 0 is the list's name, so (drill 0.8) has its width at 1 and, with no second number,
// becomes a 0.8 by 0.8 circle. In (drill oval 1 2) the keyword moves the numbers one place on,
// giving 1 by 2. Without a readable width there is no drill at all.
std::optional<IpcPadDrill> drill_of(SexpNode pad) {
  auto drill = sexp::sexp_find_child(pad, "drill");
  if (!drill) return std::nullopt;
  auto first = drill->element(1);
  const bool oval = first && !first->is_list() && first->text() == "oval";
  const std::size_t at = oval ? 2 : 1;
  auto width = sexp::sexp_item_f64(*drill, at);
  if (!width) return std::nullopt;
  const double height = sexp::sexp_item_f64(*drill, at + 1).value_or(*width);
  IpcPadDrill out;
  out.shape = oval ? "oval" : "circle";
  out.size = Point{*width, height};
  return out;
}

}  // namespace

// Position, rotation and net are stored as passed; the pad's own lists for them are not consulted,
// so the caller must have worked them out.
Result<IpcPad> parse_footprint_pad(SexpNode pad, double x, double y, double rotation_deg, std::string net,
                                   const sexp::BoardLayerTable* layers) {
  std::vector<SexpNode> parts(pad.begin(), pad.end());
  // By position, element 1 is the number, 2 the type and 3 the shape. Any atom or string will do
  // as a number, even an empty one.
  if (!pad.is_list() || parts.size() < 2 || parts[1].is_list()) return fail("pad has no readable number");
  IpcPad out;
  out.number = std::string(parts[1].text());
  if (parts.size() >= 3 && !parts[2].is_list()) out.pad_type = pad_type_of(parts[2].text());
  if (parts.size() >= 4 && !parts[3].is_list()) out.shape = pad_shape_of(parts[3].text());
  out.size = child_pair(pad, "size");
  if (auto names = sexp::sexp_find_child(pad, "layers")) {
    // Iterating a list yields its name first, so the first element is skipped to keep the word
    // layers out of the result.
    bool head = true;
    for (SexpNode name : *names) {
      if (!head && !name.is_list()) {
        // With a layer table, a name is replaced by the row's kicad_name when that is not empty.
        // Without a table or a matching row the written name is kept.
        const sexp::BoardLayer* row = layers ? layers->find(name.text()) : nullptr;
        out.layers.emplace_back(row && !row->kicad_name.empty() ? std::string_view(row->kicad_name) : name.text());
      }
      head = false;
    }
  }
  const std::optional<Point> offset = child_pair(pad, "offset");
  const std::optional<double> corner = sexp::sexp_child_f64(pad, "roundrect_rratio");
  const std::optional<double> chamfer = sexp::sexp_child_f64(pad, "chamfer_ratio");
  // Wildcards are kept as written: "*.Cu" is one entry, not one per layer,
  // because the pad alone does not know the board's copper count.
  for (const std::string& name : out.layers) {
    // Both F.Cu and *.Cu count as copper, while F.Mask does not. The entries follow the order in
    // which the layers are listed.
    if (name.size() < 3 || !name.ends_with(".Cu")) continue;
    out.copper_layers.push_back(IpcPadStackLayer{name, out.shape, out.size, offset, corner, chamfer});
  }
  if (auto uuid = sexp::sexp_child_value(pad, "uuid")) out.uuid = std::string(*uuid);
  out.drill = drill_of(pad);
  out.x = x;
  out.y = y;
  out.rotation_deg = rotation_deg;
  out.net = std::move(net);
  return out;
}

}  // namespace tolvane::core::footprint
