// The handlers of the library toolset's read-only tools, bound by its
// descriptor table. Every call reads the tables and library files again and
// takes no document lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/footprint_metadata.hpp"
#include "tolvane_core/footprint/footprint_pads.hpp"
#include "tolvane_core/footprint/graphics/listing.hpp"
#include "tolvane_core/footprint/models.hpp"
#include "tolvane_core/kicad/library/library_ops.hpp"
#include "tolvane_core/kicad/library/symbol_body.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"

namespace tolvane::core {
struct ServerContext;
}

namespace tolvane::core::library {

// A shape with set_footprint_graphics' keys, `stroke_width_mm` and `item_id`
// (the text given).
json describe_shape(const footprint::FootprintShape& shape, std::string_view item_id);
// The listing entry of one drawing item (fp_curve included) in
// get_footprint_info, with its `layer` and `item_id` (null without one).
json listed_graphic_json(const footprint::ListedGraphic& listed);

// create_symbol's pin as placed: {"number", "name", "x", "y"}, with
// "requested": {"x", "y"} when the pin was requested somewhere and ended up
// more than 1e-6 mm away from it.
json placed_pin_json(const PlacedPin& pin);

// Whether the UTF-8 text holds a control character: C0 (below U+0020), DEL,
// or C1 (U+0080..U+009F), which names and paths in KiCad's files may not hold.
bool has_control_character(std::string_view text);

// An answer drawn from the chosen KiCad's stock libraries of a kind
// ("symbols", "footprints") says what `stock_libraries_note` says of them, as
// its "note": an empty answer is then not taken for a search that found nothing.
void note_stock_libraries(json& body, std::string_view kind);

// The tables a listing reads: "global", "project" or "all" (any other text
// reads none), and the `.kicad_pro` (or project folder) whose table is the
// project's. A value that is no text is not given.
struct ListLibrariesRequest {
  std::string scope = "all";
  std::optional<std::string> project;
};
Result<ListLibrariesRequest> read_list_libraries(const json& args);
ToolAnswer list_symbol_libraries(const ListLibrariesRequest& request, const ServerContext& ctx);
ToolAnswer list_footprint_libraries(const ListLibrariesRequest& request, const ServerContext& ctx);

// A limit is a JSON integer of 0 or more; anything else is the default.
struct ListSymbolsRequest {
  std::string library_path;
  std::size_t limit = 100;
};
Result<ListSymbolsRequest> read_list_symbols(const json& args);
ToolAnswer list_symbols_in_library(const ListSymbolsRequest& request, const ServerContext& ctx);

// A folder, or a library nickname to look up.
struct ListFootprintsRequest {
  std::string library_path;
};
Result<ListFootprintsRequest> read_list_footprints(const json& args);
ToolAnswer list_library_footprints(const ListFootprintsRequest& request, const ServerContext& ctx);

// What a search looks for, as given, and how many rows it answers at most;
// the symbol search also reads the table of `project_dir` (default: the
// configured project_dir), the footprint search never does.
struct SearchRequest {
  std::string query;
  std::size_t limit = 50;
  std::optional<std::string> project_dir;
};
Result<SearchRequest> read_search(const json& args);
ToolAnswer search_symbols(const SearchRequest& request, const ServerContext& ctx);
ToolAnswer search_footprints(const SearchRequest& request, const ServerContext& ctx);

// What get_footprint_info lists of the drawn shapes: all, one layer (by its
// file name), or none.
struct GraphicsOptions {
  bool include = false;
  std::optional<std::string> layer;
};
Result<GraphicsOptions> read_graphics_options(const json& args);

// The footprint (a file or a "Library:Footprint" id), the folder of the
// project whose table is searched too, and what the answer lists besides.
struct FootprintInfoRequest {
  std::string footprint;
  std::optional<std::filesystem::path> project_folder;
  bool include_pads = false;  // only true itself lists them
  GraphicsOptions graphics;
};
Result<FootprintInfoRequest> read_footprint_info(const json& args);
// One library footprint's name, description, pad count, courtyard and
// model presence; its pads and drawn shapes on request. Reads without a lock.
ToolAnswer get_footprint_info(const FootprintInfoRequest& request, const ServerContext& ctx);

// The `footprint_path` of the in-place edits below as the caller wrote it,
// refused when it is no text, then checked to name a footprint file: the
// file is judged before any other argument is read.
Result<std::string> footprint_path_arg(const json& args);
// The `mode` of the models and graphics edits.
Result<EditMode> edit_mode_arg(const json& args);

// The in-place edits of a library footprint file's metadata, its 3D models
// and the shapes of one layer. Each request holds the file as given and the
// changes, each checked (and normalised) before the file is opened.
struct FootprintMetadataEditRequest {
  std::string footprint_path;
  FootprintMetadataRequest changes;
};
Result<FootprintMetadataEditRequest> read_footprint_metadata(const json& args);
ToolAnswer set_footprint_metadata(const FootprintMetadataEditRequest& request, const ServerContext& ctx);

struct FootprintModelsRequest {
  std::string footprint_path;
  EditMode mode = EditMode::Append;
  std::vector<footprint::FootprintModel> models;
};
Result<FootprintModelsRequest> read_footprint_models(const json& args);
ToolAnswer set_footprint_models(const FootprintModelsRequest& request, const ServerContext& ctx);

// The layer by its file name; arcs turned to run clockwise on screen and a
// closing repeat dropped from a polygon.
struct FootprintGraphicsRequest {
  std::string footprint_path;
  std::string layer;
  EditMode mode = EditMode::Append;
  std::vector<footprint::FootprintShape> shapes;
};
Result<FootprintGraphicsRequest> read_footprint_graphics(const json& args);
ToolAnswer set_footprint_graphics(const FootprintGraphicsRequest& request, const ServerContext& ctx);

// The pad edit: the file and the pad number as given (the file is judged by
// the edit itself), and the changes, each checked against what KiCad takes.
struct PadEditRequest {
  std::string footprint_path;
  std::string pad_number;
  PadEditArgs edits;
};
Result<PadEditRequest> read_pad_edit(const json& args);
ToolAnswer edit_footprint_pad(const PadEditRequest& request, const ServerContext& ctx);

// One symbol of a registered library, read without a lock: the library id as
// given, and the project folder whose table is read (default: the configured
// project_dir). A `project_dir` that is no text is not given.
struct SymbolInfoRequest {
  std::string lib_id;
  std::optional<std::string> project_dir;
};
Result<SymbolInfoRequest> read_symbol_info(const json& args);
ToolAnswer get_symbol_info(const SymbolInfoRequest& request, const ServerContext& ctx);

// The removal of one top-level symbol from a library file, as a guarded edit;
// `with_derived` also removes the symbols that extend it.
struct DeleteSymbolRequest {
  std::string library_path;
  std::string symbol_name;
  bool with_derived = false;
};
Result<DeleteSymbolRequest> read_delete_symbol(const json& args);
ToolAnswer delete_symbol(const DeleteSymbolRequest& request, const ServerContext& ctx);

// A new symbol written into a symbol library (started when missing), with
// every pin's final position in the answer. The request holds the arguments
// checked in their fixed order: the texts (`value` defaults to the name, a
// `datasheet` of "~" is empty), the pin lists each pin checked against what
// KiCad takes (absent or null lists are empty), the glyph's name as given and
// the top-level drawing, refused beside `units`; then, unit by unit, its
// drawing, the coordinates a drawing needs, the pins' electrical types and
// the drawn shapes. A missing `library_path` is the MissingArgument failure;
// every other refusal is an answer.
struct SymbolUnitRequest {
  std::vector<SymbolPin> pins;
  std::optional<std::string> glyph;  // as given, when a text
  std::optional<std::vector<DrawnShape>> graphics;
};
struct CreateSymbolRequest {
  std::string library_path;
  std::string name;
  std::string reference_prefix;
  std::string value;
  std::string datasheet;
  bool show_pin_names = true;
  bool show_pin_numbers = true;
  std::optional<std::string> glyph;
  std::vector<SymbolPin> pins;
  std::vector<SymbolUnitRequest> units;
  std::vector<SymbolPin> power_pins;
  std::optional<std::vector<DrawnShape>> graphics;
};
Result<CreateSymbolRequest> read_create_symbol(const json& args);
ToolAnswer create_symbol(const CreateSymbolRequest& request, const ServerContext& ctx);

// Adding a library to the global or a project table, or pointing its entry
// at a new place: the library and its nickname as given, the scope's text
// ("global"; any other is the project's table, that of `project`), and
// whether an entry pointing elsewhere is pointed at the library instead.
struct RegisterLibraryRequest {
  std::string library_path;
  std::string nickname;
  std::string scope = "project";
  bool replace_existing = false;
  std::optional<std::string> project;
};
Result<RegisterLibraryRequest> read_register_library(const json& args);
ToolAnswer register_symbol_library(const RegisterLibraryRequest& request, const ServerContext& ctx);
ToolAnswer register_footprint_library(const RegisterLibraryRequest& request, const ServerContext& ctx);

// The pin definition of `create_symbol` (its `$defs` `pin`): number, name
// and electrical type required; style, position, angle and length optional.
json symbol_pin_schema();

}  // namespace tolvane::core::library
