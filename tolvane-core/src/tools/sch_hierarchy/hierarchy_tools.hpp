// The bodies of the sch_hierarchy tools and what they share: the sheet-tree
// paths, the paper table, the edges of a sheet box and the write path of one
// sheet item (the walk of the tree and its per-sheet summary are the
// schematic engine's, schematic/sheet_hierarchy.hpp, and are written out
// here). Every call reads the files it needs under their shared document
// locks and keeps nothing between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/schematic/design_designators.hpp"
#include "tolvane_core/schematic/sheet_hierarchy.hpp"
#include "tolvane_core/schematic/sheet_project.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_schematic_editor/design_instances.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/sheet_instances_table.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::core::sch_hierarchy {

// ---- the tools ----

// The root of a walk of the sheet tree, and the project its instances are
// named for (the project_name argument when it is a text, else the default).
struct SheetTreeRequest {
  std::string schematic;
  std::string project;
};
Result<SheetTreeRequest> read_sheet_tree(const json& args);
Result<CallToolResult> get_sheet_hierarchy(const SheetTreeRequest& request, const ServerContext& context);
Result<CallToolResult> renumber_sheet_pages(const SheetTreeRequest& request, const ServerContext& context);
// validate_sheet_pins reads the root alone; the project plays no part.
Result<CallToolResult> validate_sheet_pins(const SheetTreeRequest& request, const ServerContext& context);

// A new sheet: its corner as given (one KiCad cannot hold is refused), its
// size at the schematic's resolution when given, and the project_name when
// it is a text.
struct NewSheetRequest {
  std::string schematic;
  std::string sheet_file;
  std::string sheet_name;  // "Sheet" when none is given
  double x = 50;
  double y = 50;
  std::optional<double> width;
  std::optional<double> height;
  std::optional<std::string> project_name;
};
Result<NewSheetRequest> read_new_sheet(const json& args);
Result<CallToolResult> add_hierarchical_sheet(const NewSheetRequest& request, const ServerContext& context);

// The changes asked of one sheet. The position and the size come as pairs:
// half of one beside another change is refused here; half of one alone is a
// call with nothing to change. The position is as given and is checked once
// the sheet is found.
struct EditSheetRequest {
  std::string schematic;
  std::string sheet_name;
  std::string project;
  std::optional<std::string> new_name;
  std::optional<std::string> new_file;
  std::optional<double> x;
  std::optional<double> y;
  std::optional<double> width;  // at the schematic's resolution
  std::optional<double> height;
};
Result<EditSheetRequest> read_edit_sheet(const json& args);
Result<CallToolResult> edit_sheet(const EditSheetRequest& request, const ServerContext& context);

struct MoveSheetRequest {
  std::string schematic;
  std::string sheet_name;
  double x = 0;  // at the schematic's resolution, within KiCad's range
  double y = 0;
};
Result<MoveSheetRequest> read_move_sheet(const json& args);
Result<CallToolResult> move_sheet(const MoveSheetRequest& request, const ServerContext& context);

// A sheet of a parent, by its name.
struct SheetRequest {
  std::string schematic;
  std::string sheet_name;
};
Result<SheetRequest> read_sheet(const json& args);
Result<CallToolResult> delete_sheet(const SheetRequest& request, const ServerContext& context);

struct DuplicateSheetRequest {
  std::string schematic;
  std::string source_sheet_name;
  std::string new_sheet_name;
  std::string new_file;
  std::optional<std::string> project_name;  // when given as a text
};
Result<DuplicateSheetRequest> read_duplicate_sheet(const json& args);
Result<CallToolResult> duplicate_sheet(const DuplicateSheetRequest& request, const ServerContext& context);

// A side named by the side argument, and the angle it gives a pin.
struct StatedSide {
  std::string name;
  double angle = 0;
};
struct ImportSheetPinsRequest {
  std::string schematic;
  std::string sheet_name;
  StatedSide side;  // 'right' when none is given
};
Result<ImportSheetPinsRequest> read_import_sheet_pins(const json& args);
Result<CallToolResult> import_sheet_pins(const ImportSheetPinsRequest& request, const ServerContext& context);

struct NewSheetPinRequest {
  std::string schematic;
  std::string sheet_name;
  std::string pin_name;
  std::string pin_type;  // one of the five
  double x = 0;          // at the schematic's resolution, within KiCad's range
  double y = 0;
  std::optional<StatedSide> side;
};
Result<NewSheetPinRequest> read_new_sheet_pin(const json& args);
Result<CallToolResult> add_sheet_pin(const NewSheetPinRequest& request, const ServerContext& context);

// The changes asked of one pin; the position is as given and is checked
// once the pin is found.
struct EditSheetPinRequest {
  std::string schematic;
  std::string sheet_name;
  std::string pin_name;
  std::optional<std::string> pin_type;  // one of the five
  std::optional<StatedSide> side;
  std::optional<std::string> new_name;
  std::optional<double> x;
  std::optional<double> y;
};
Result<EditSheetPinRequest> read_edit_sheet_pin(const json& args);
Result<CallToolResult> edit_sheet_pin(const EditSheetPinRequest& request, const ServerContext& context);

// A pin of a sheet, by the names of both.
struct SheetPinRequest {
  std::string schematic;
  std::string sheet_name;
  std::string pin_name;
};
Result<SheetPinRequest> read_sheet_pin(const json& args);
Result<CallToolResult> delete_sheet_pin(const SheetPinRequest& request, const ServerContext& context);

// ---- paths of the sheet tree ----

// The folder part of a path, "." when it has none.
std::filesystem::path folder_or_dot(const std::filesystem::path& file);
// The project name when none is given: the file name without its last
// extension, empty when that is not valid UTF-8.
std::string default_project_name(std::string_view schematic);
// The `project_name` argument when it is a string, else the default.
std::string project_name_arg(const json& args, std::string_view schematic);
// "Schematic '<path>' not found" as a plain error text.
Error schematic_not_found(std::string_view schematic);

// ---- records ----

// A JSON number, or null for a value that is not finite.
json finite_number(double value);
// {name, file, uuid, x, y, width, height, page, pins} of one sheet, each pin
// {name, pin_type, x, y}; a number that is not finite is null, and so is the
// page where none is recorded.
json sheet_summary_json(const SheetSummary& sheet);
// {file, children[, error]} of a walked file, each child its sheet's summary
// with its own children[ and error].
json sheet_hierarchy_json(const SheetHierarchy& tree);

// ---- paper ----

struct PaperSize {
  double width_mm = 0;
  double height_mm = 0;
};
// The landscape dimensions of a paper name, or the invalid_argument refusal
// of `size` that names the fourteen valid names.
Result<PaperSize> paper_size_dimensions(std::string_view name);

// A page as asked: its paper name, orientation and landscape dimensions.
struct PageRequest {
  std::string size;
  bool portrait = false;  // a portrait that is no boolean is landscape
  PaperSize dimensions;
};
struct CreateSchematicRequest {
  std::string path;
  PageRequest page;  // a size that is no text is A4
};
Result<CreateSchematicRequest> read_create_schematic(const json& args);
struct SetSchematicPageRequest {
  std::string schematic;
  PageRequest page;
};
Result<SetSchematicPageRequest> read_set_schematic_page(const json& args);
Result<CallToolResult> create_schematic(const CreateSchematicRequest& request, const ServerContext& context);
Result<CallToolResult> set_schematic_page(const SetSchematicPageRequest& request, const ServerContext& context);
// (paper "<name>"[ portrait])
std::string paper_node_text(std::string_view name, bool portrait);

// ---- edges of a sheet box ----

struct SheetBox {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};
SheetBox sheet_box(const schematic::Sheet& sheet);

struct SheetEdge {
  std::string fixed_axis;  // "x" or "y"
  std::string free_axis;
  double fixed = 0;
  double free_min = 0;  // the end nearer the box's top-left corner
  double free_max = 0;
};
std::optional<SheetEdge> sheet_edge(const SheetBox& box, std::string_view side);
// 0, 90, 180, 270 for right, top, left, bottom; the invalid_argument refusal
// of `side` otherwise.
Result<double> side_angle(std::string_view side);
// The side of an angle of exactly 0, 90, 180 or 270; none for any other.
std::optional<std::string> side_of_angle(std::optional<double> angle);
// Ok when (x, y) lies on the edge of that side within 1e-6 mm (ends
// included); else the invalid_argument refusal of the axis that misses. A
// side that names no edge is ok.
Status check_sheet_pin_placement(const SheetBox& box, std::string_view sheet_name, std::string_view side, double x,
                                 double y);
json sheet_edge_json(const SheetEdge& edge, std::string_view side);
// The side whose edge (x, y) lies on (left, right, top, bottom in that order
// at a corner); none for a point on no edge.
std::optional<std::string> side_at_point(const SheetBox& box, double x, double y);
// Puts each pin of the sheet where KiCad puts it on loading the sheet at its
// size: onto the edge its angle selects, clamped to that edge's corners. A
// resized sheet carries the pins of the edges that move so; a pin whose
// angle selects no edge stays.
void place_pins_on_edges(schematic::Sheet& sheet);

// ---- loading a parent and its sheets ----

// Millimetres at the schematic's resolution: rounded to 0.0001 mm, halves
// away from zero, never a negative zero.
double schematic_mm(double value);

// The parent's text as read (what a write expects to find), its model and,
// when the text parses, its tree: the text parsed once, the model read from
// the tree where the model reads the text alike.
struct LoadedParent {
  std::string text;
  schematic::Schematic model;
  std::optional<sexp::SexpTree> tree;

  const sexp::SexpTree* tree_as_read() const { return tree ? &*tree : nullptr; }
};
Result<LoadedParent> load_parent(const std::filesystem::path& schematic);
// The first sheet of that name, in file order.
schematic::Sheet* find_named_sheet(schematic::Schematic& model, std::string_view name);
// "Sheet '<name>' not found" as a plain error text.
Error sheet_not_found(std::string_view sheet_name);

// ---- sheet arguments ----

// A positive size in millimetres at the schematic's resolution: none when
// absent or null, else the rounded value or the invalid_argument refusal.
Result<std::optional<double>> positive_mm_argument(const json& args, std::string_view name);
// Whether a sheet's file name is relative, of plain names only (no drive,
// root or ".."; no "." first, nor further in unless allowed; repeated and
// trailing separators aside) and ends in exactly ".kicad_sch".
bool is_plain_sheet_file_name(std::string_view name, bool allow_inner_dot);
// Whether the folder (the working folder when empty) exists as a folder.
bool folder_exists(const std::filesystem::path& folder);
// The path made absolute against the working folder, through the platform's
// file system; throws std::filesystem::filesystem_error as
// std::filesystem::absolute does when that folder cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path);
// Two paths compared component by component, without resolving links or case.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// One more than the largest page (an unsigned 32-bit decimal, a leading "+"
// aside) that a sheet of this file records for the project; at least 2.
std::uint64_t next_sheet_page_number(const schematic::Schematic& parent, std::string_view project);
// A copy of a schematic's text in which every value of a `(uuid ...)` item,
// bare as KiCad 6 and 7 wrote them or quoted, gets one fresh UUID: in its
// clause, in the clause's form, and wherever it is quoted again (alone or as
// a piece of a "/" path).
std::string renew_uuids(std::string_view text);

// ---- sheet pins ----

// Ok for one of the five pin types; else the plain refusal naming them.
Status check_pin_type(std::string_view type);
// A pin at (x, y), angle 0, with a fresh UUID.
schematic::SheetPin new_sheet_pin_item(std::string name, std::string shape, double x, double y);
// A text a sheet commit proved and wrote, and the model its proof read from it.
struct ProvenSheetText {
  std::string text;
  schematic::Schematic model;
};

// The pin as the file now stores it; when the file holds the `proven` text,
// from its model, which is not read again.
Result<schematic::SheetPin> read_back_sheet_pin(const std::filesystem::path& schematic, std::string_view sheet_name,
                                                std::string_view pin_name, const ProvenSheetText* proven = nullptr);
// The same for several pins of the sheet, in the order named, from one read.
Result<std::vector<schematic::SheetPin>> read_back_sheet_pins(const std::filesystem::path& schematic,
                                                              std::string_view sheet_name,
                                                              const std::vector<std::string>& pin_names,
                                                              const ProvenSheetText* proven = nullptr);

// ---- the write path of one sheet item ----

// What one sheet must look like once a command is applied: exactly one sheet
// of the UUID equal to `node`, or (no node) no sheet of the UUID at all.
struct ExpectedSheet {
  std::string uuid;
  std::optional<schematic::SchematicNode> node;
};

// None when the sheets show the expectation; else the reason, naming the
// stage ("prospective" or "post-commit").
std::optional<std::string> check_sheet_outcome(const std::vector<schematic::Sheet>& sheets,
                                               const ExpectedSheet& expected, std::string_view stage);
// stale_target: "Prospective hierarchy validation failed; nothing was written. <reason>".
Error prospective_validation_refusal(const std::filesystem::path& schematic, std::string reason);

// Replaces the one sheet item of `changed` (found by its UUID) in the file,
// proved on the prospective text, committed item by item, re-read and proved
// again. `operation` is the tool's name. Ok once the file holds the change
// and its re-read shows it; else a refusal (stale_target before any write,
// mutation_outcome_uncertain after one) that the tool answers as it is, or a
// failure of the document layer. With the tree of the text as read at hand
// (`tree_as_read`) the text is not parsed again; `proven`, when given, takes
// the text written and its model.
// What a move or a resize of a sheet, or an edit, import or deletion of its
// pins, does to its pins' connections: the pins it takes off wires and puts
// onto them (pin_wire_rows) and the nets that changes (pin_net_rows).
struct SheetPinConnections {
  json pins_off_wires = json::array();
  json pins_onto_wires = json::array();
  json nets_changed = json::array();
  // The answer `answer` with the three lists, under the names every sheet
  // edit's answer gives them.
  json added_to(json answer) &&;
};

// `connections`, when given, takes what the edit does to the sheet's pins'
// connections.
Status commit_sheet_edit(const std::filesystem::path& schematic, std::string_view text_as_read,
                         const schematic::Schematic& changed, std::string_view sheet_uuid,
                         std::string_view operation, const sexp::SexpTree* tree_as_read = nullptr,
                         ProvenSheetText* proven = nullptr, SheetPinConnections* connections = nullptr);
// `items` are the top-level items of the text as read.
Status commit_sheet_command(const std::filesystem::path& schematic, std::string_view text_as_read,
                            const std::vector<sexp::SexpItemSummary>& items, const sexp::SchematicCommand& command,
                            const ExpectedSheet& expected, std::string_view operation);

// ---- root texts ----

struct EnsuredRootUuid {
  std::string text;  // changed only when the root had no UUID
  std::string uuid;
};
// The root's UUID, inserted on a line of its own before the first root list
// that is not version, generator or generator_version when there is none.
// The text's tree is `known` when that is one of this text, else parsed;
// when the text is left as it is, `unchanged_tree` (when given) takes a tree
// so parsed.
Result<EnsuredRootUuid> ensure_root_uuid(std::string text, std::optional<sexp::SexpTree>* unchanged_tree = nullptr,
                                         const sexp::SexpTree* known = nullptr);
// The root's first uuid list replaced by (uuid "<uuid>").
Result<std::string> set_root_uuid(std::string text, std::string_view uuid);
// The text with a root sheet_instances list (root page "1") and, in a format
// that has one, a root embedded_fonts list, each added only when missing.
Result<std::string> ensure_root_instance_blocks(std::string text);
// The first direct child list of the root with that head word.
std::optional<sexp::Span> find_root_child_span(std::string_view text, std::string_view name);
// The start of the line that holds the root's closing parenthesis.
Result<std::size_t> root_close_line_offset(std::string_view text);

// ---- designs in KiCad 6's format ----

// The refusal, file untouched, of a change that a design in KiCad 6's format
// cannot hold as the tool would write it; `what` names the change.
Error kicad6_refusal(std::string_view what);

// A sheet of a design whose root keeps KiCad 6's tables of uses.
struct Kicad6Design {
  schematic::DesignInstances design;
  std::vector<std::string> parent_uses;  // the sheet's uses, as the tables write them ("/", "/S")
  bool parent_is_root = false;
};
// The design of `parent` (its text as read) when it is one; none for a sheet
// of a later format. An error when the file is no sheet of its root's design.
// `tree`, when it is the tree of `parent_text`, is not parsed again; and
// `owner`, when given with it, is what prove_project_ownership answered for
// the parent given that tree, with `parsed` the trees it parsed, which the
// design's read takes and keeps.
Result<std::optional<Kicad6Design>> kicad6_design_of(const std::filesystem::path& parent, std::string_view parent_text,
                                                     const sexp::SexpTree* tree = nullptr,
                                                     const ProjectOwnership* owner = nullptr,
                                                     std::shared_ptr<schematic::ParsedSchematicFiles> parsed = nullptr);
// One more than the highest page the root's sheet_instances table records
// (`root`, the root's tree); at least 2.
std::uint64_t kicad6_next_page(sexp::SexpNode root);
// The same for a sheet of a KiCad 6 design, with the root's tables changed
// in the one transaction that writes the parent.
Status commit_kicad6_sheet_command(const std::filesystem::path& schematic, std::string_view text_as_read,
                                   const std::vector<sexp::SexpItemSummary>& items,
                                   const sexp::SchematicCommand& command, const ExpectedSheet& expected,
                                   std::string_view operation, const Kicad6Design& k6,
                                   const sexp::RootTablesChange& tables);

// The tree of a sheet file's text, parsed once a call: the tree a design's
// read holds of the file (`held`) while it is of that text, else the text
// parsed here; none when the text does not parse.
class SheetFileTree {
 public:
  const sexp::SexpTree* of(const std::filesystem::path& file, const std::string& text,
                           const schematic::ParsedSchematicFiles* held);
  const sexp::SexpTree* get() const { return tree_; }

 private:
  std::optional<sexp::SexpTree> parsed_;
  const sexp::SexpTree* tree_ = nullptr;
};

// Whether a sheet's text (its tree; none when it does not parse) places
// sheets of its own.
bool places_sheets(const sexp::SexpTree* tree);
// A new, empty sheet file in KiCad 6's layout and that format version.
std::string kicad6_empty_sheet_text(std::uint32_t version);

// Where the parts of a new use read what KiCad reads for them now: the
// uses (table paths) of the sheet they are copied from or shown again,
// one per parent use or one for all (none: the parts' own fields); and, for
// a copy whose uuids were renewed, the source file's text, whose parts stand
// in the same order.
struct Kicad6PartSource {
  std::vector<std::string> uses;
  std::string text;
  const sexp::SexpTree* tree = nullptr;  // of `text`, when the call parsed it already
};
struct Kicad6Uses {
  std::string root_text;
  std::vector<std::string> paths;  // the new sheet's uses
  std::vector<std::string> pages;
  std::size_t parts = 0;           // the parts that gained entries
};
// The root's text with the new sheet `sheet_uuid`'s uses (one below each
// use of the parent) on the pages after the highest, and an entry for each
// part of `child_text` in each of them, numbered apart as a new use's parts
// are: a designator the design holds becomes the next free one.
// `child_tree`, when it is the tree of `child_text`, is not parsed again.
Result<Kicad6Uses> record_kicad6_sheet_uses(const Kicad6Design& k6, std::string_view root_text,
                                            std::string_view sheet_uuid, std::string_view child_text,
                                            const Kicad6PartSource& source, DesignDesignators& designators,
                                            const sexp::SexpTree* child_tree = nullptr);

}  // namespace tolvane::core::sch_hierarchy
