// get_footprint_info: one library footprint read without a lock, with its
// pads in the footprint's own frame and its drawn shapes on request.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tolvane_core/tools/pad_answer.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/graphics/listing.hpp"
#include "tolvane_core/kicad/library/footprint_resolution.hpp"
#include "tolvane_core/kicad/library/library_read.hpp"
#include "tools/library/library_tools.hpp"
#include "tolvane_core/footprint/pad_records.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::library {
namespace {

using sexp::SexpNode;

// Heads that count as drawn shapes. An item whose head is not listed, such as fp_text, is left out
// of both the listing and its numbering.
constexpr std::string_view kGraphicHeads[] = {"fp_line", "fp_rect", "fp_circle", "fp_arc", "fp_poly", "fp_curve"};

// The list test comes first because the footprint's children also include plain atoms, such as its
// name.
bool is_graphic_item(SexpNode child) {
  if (!child.is_list()) return false;
  for (std::string_view head : kGraphicHeads)
    if (child.has_head(head)) return true;
  return false;
}

// The folder of the `project` given as text; anything else names none.
std::optional<fs::path> project_folder_of(const std::optional<std::string>& text) {
  // Takes the parent of the path, so the text should name a file in the project folder:
  // "/a/b/x.kicad_pro" gives "/a/b", but "/a/b" gives "/a". A bare "x.kicad_pro" has an empty
  // parent and names no folder.
  if (!text) return std::nullopt;
  fs::path project = platform::utf8_path(*text);
  if (!project.has_relative_path()) return std::nullopt;  // empty, or a root
  fs::path parent = project.parent_path();
  if (parent.empty()) return std::nullopt;
  return parent;
}

// The pad's number, which follows the head at element 0, for use in error messages. A pad without
// one, or with a list in its place, gets a placeholder so that its refusal can still be worded.
std::string label_of(SexpNode pad) {
  auto second = pad.element(1);
  if (!second || second->is_list()) return "<unreadable>";
  return std::string(second->text());
}

// A pad list, or the finished refusal of the first pad that cannot be read.
std::variant<json, CallToolResult> read_pads(SexpNode root) {
  // Stops at the first unreadable pad and drops those already collected, so a caller never gets a
  // partial list that looks complete.
  std::vector<ipc::IpcPad> pads;
  for (SexpNode child : root) {
    if (!child.is_list() || !child.has_head("pad")) continue;
    const std::string label = label_of(child);
    auto at = sexp::sexp_find_child(child, "at");
    if (!at) return error_text_result("Pad '" + label + "' has no readable footprint-local position");
    auto x = sexp::sexp_item_f64(*at, 1);
    auto y = sexp::sexp_item_f64(*at, 2);
    if (!x || !y) return error_text_result("Pad '" + label + "' has an invalid footprint-local position");
    // The angle is optional in the file: (at 1.5 0 90) gives 90, and (at 1.5 0) gives 0.
    double rotation = sexp::sexp_item_f64(*at, 3).value_or(0.0);
    auto record = footprint::parse_footprint_pad(child, *x, *y, rotation, "");
    if (!record) return error_text_result("Could not read pad '" + label + "': " + record.error().message());
    pads.push_back(std::move(*record));
  }
  return pads_json(pads);
}

}  // namespace

// Settles two arguments that affect each other. Neither given means no shapes; a layer alone turns
// the listing on; a layer with an explicit false is refused as a contradiction.
Result<GraphicsOptions> read_graphics_options(const json& args) {
  auto include_it = args.find("include_graphics");
  // Left empty when the argument is absent, which must stay distinct from false for the
  // contradiction check below.
  std::optional<bool> include_graphics;
  if (include_it != args.end()) {
    if (!include_it->is_boolean()) return std::unexpected(refuse_argument("include_graphics", "must be true or false"));
    include_graphics = include_it->get<bool>();
  }
  auto layer_it = args.find("graphics_layer");
  if (layer_it == args.end()) return GraphicsOptions{include_graphics.value_or(false), std::nullopt};
  if (!layer_it->is_string()) return std::unexpected(refuse_argument("graphics_layer", "must be a layer name"));
  std::string layer = layer_it->get<std::string>();
  // Shapes are later matched on the layer text exactly as the file writes it, so a display name
  // would match nothing. It is refused with the file name to use instead.
  if (!sexp::is_board_layer_name(layer)) {
    if (auto file = canonical_layer_name(layer))
      return std::unexpected(refuse_argument(
          "graphics_layer", layer + " is KiCad's display name for the layer; use its file name, " + std::string(*file)));
    return std::unexpected(refuse_argument(
        "graphics_layer", layer + " is not one of KiCad's layer file names, such as F.SilkS, F.Fab, F.CrtYd or Edge.Cuts"));
  }
  // An empty optional does not equal false, so this fires on an explicit false and not on a
  // missing argument.
  if (include_graphics == false)
    return std::unexpected(
        refuse_argument("graphics_layer", "lists shapes, so it cannot be combined with include_graphics: false"));
  return GraphicsOptions{true, std::move(layer)};
}

// Touches no footprint file. The path is the one required argument, and its absence is reported as
// an invalid argument; pads are left out unless asked for.
Result<FootprintInfoRequest> read_footprint_info(const json& args) {
  FootprintInfoRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.footprint, text_arg(args, "footprint_path", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(request.graphics, read_graphics_options(args));
  TOLVANE_ASSIGN_OR_RETURN(const std::optional<std::string> project, optional_text_arg(args, "project"));
  request.project_folder = project_folder_of(project);
  request.include_pads = optional_flag_arg(args, "include_pads").value_or(false);
  return request;
}

// Resolves the file, checks its kind, parses it, brings an old format up to date, and then reads
// the answer from the root's direct children. Pads and shapes are added on request, and one that
// cannot be read turns the whole answer into an error.
ToolAnswer get_footprint_info(const FootprintInfoRequest& request, const ServerContext&) {
  const std::string& footprint = request.footprint;
  const GraphicsOptions& graphics = request.graphics;

  auto file = resolve_footprint_file(footprint, request.project_folder);
  if (!file) return error_text_result(file.error().message());
  TOLVANE_ASSIGN_OR_RETURN(auto text, read_library_text(*file));
  // A file of another kind (or an empty one) would answer with its first
  // token as the footprint's name.
  if (auto refused = sexp::check_document_kind(*file, sexp::DocumentKind::footprint, text);
      !refused || text::trim(text).empty()) {
    // The block is entered for two reasons: the kind check failed, and its own message is used, or
    // it passed and the text is blank.
    std::string reason = refused ? "'" + sexp::display_path(*file) + "' is empty, not a footprint"
                                 : refused.error().message();
    return invalid_argument_result("footprint_path", reason);
  }
  auto tree = sexp::parse_footprint_text(text, *file);
  TOLVANE_TRY(tree);
  // A KiCad 4 or 5 file is answered as KiCad reads it: model offsets in
  // millimetres, arcs by start, mid and end.
  if (sexp::is_legacy_footprint(tree->root())) {
    // The conversion yields text, so it is parsed again and replaces the first tree. The root is
    // taken after this step, so everything below sees one form of the file.
    auto modern = sexp::modern_footprint_text(text);
    if (!modern) return error_text_result(sexp::display_path(*file) + ": " + modern.error().message());
    tree = sexp::parse_footprint_text(*modern, *file);
    TOLVANE_TRY(tree);
  }
  SexpNode root = tree->root();

  std::string name;
  // The name is the atom after the head. When that is missing or is a list, the file name without
  // its extension stands in.
  if (auto second = root.element(1); root.is_list() && second && !second->is_list())
    name = std::string(second->text());
  else
    name = platform::path_bytes(file->stem());

  std::size_t pad_count = 0;
  bool has_courtyard = false;
  bool has_model = false;
  for (SexpNode child : root) {
    if (!child.is_list()) continue;
    if (child.has_head("pad")) ++pad_count;
    if (child.has_head("model")) has_model = true;
    // Tests each direct child that is a list, whatever its head, and either side's courtyard is
    // enough.
    if (auto layer = sexp::sexp_child_value(child, "layer"); layer && (*layer == "F.CrtYd" || *layer == "B.CrtYd"))
      has_courtyard = true;
  }

  json out{{"name", name},
           {"description", std::string(sexp::sexp_child_value(root, "descr").value_or(""))},
           {"pad_count", pad_count},
           {"has_courtyard", has_courtyard},
           {"has_3d_model", has_model},
           {"path", platform::display_path(*file)}};

  if (request.include_pads) {
    auto pads = read_pads(root);
    // The variant holds either the pad list or a finished refusal, which replaces the answer built
    // so far.
    if (auto* refusal = std::get_if<CallToolResult>(&pads)) return std::move(*refusal);
    out["coordinate_space"] = "footprint_local";
    out["pads"] = std::move(std::get<json>(pads));
  }

  if (graphics.include) {
    json shapes = json::array();
    std::size_t number = 0;
    for (SexpNode child : root) {
      if (!is_graphic_item(child)) continue;
      // Counted before the layer filter, so the number in an error is the shape's one-based place
      // among all drawn shapes in the file: with two F.Fab shapes ahead of it, a bad F.SilkS shape
      // is number 3 even when F.SilkS alone was asked for.
      ++number;
      // With a filter set, a shape that has no layer value compares unequal and is passed over.
      // Without one it goes on to the reader below.
      if (graphics.layer && sexp::sexp_child_value(child, "layer") != std::optional<std::string_view>(*graphics.layer))
        continue;
      auto entry = footprint::read_listed_graphic(child);
      if (!entry)
        return error_text_result("Could not read shape " + std::to_string(number) + " of the footprint (a " +
                                 std::string(*child.head()) +
                                 "); its points, stroke width or layer are missing or malformed");
      shapes.push_back(listed_graphic_json(*entry));
    }
    // Counts the shapes listed after filtering, and must be read before the array is moved away.
    out["graphic_count"] = shapes.size();
    out["graphics"] = std::move(shapes);
  }
  return json_text_result(out);
}

}  // namespace tolvane::core::library
