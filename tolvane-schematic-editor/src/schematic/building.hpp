// Building a model one root child at a time, so that reading a document never
// holds the whole parsed tree beside the records made from it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"

namespace tolvane::schematic {

// An empty model of the document at `path` whose revision is `text`.
Schematic new_schematic(std::filesystem::path path, std::string text);
// Reads one child of the root (after its head) into the model, or keeps it raw.
// `source` is the child's number among the root's children (from 1), 0 when
// it has none; `report` says whether an item that does not read is reported.
void add_root_child(Schematic& schematic, SchematicNode child, std::uint32_t source = 0, bool report = true);

// Why KiCad would refuse a file holding this root child (a keyword quoted, a
// uuid without exactly one value), or none.
std::optional<std::string> root_child_problem(const SchematicNode& child);

// The root children a sheet hierarchy is made of: the file's uuid and its
// sheets.
inline bool is_hierarchy_child(const SchematicNode& child) {
  return child.is_list_named("uuid") || child.is_list_named("sheet");
}

// A model holding only the file's uuid and its sheets, read (and refused)
// exactly as parse_schematic_document reads the whole file, without the
// records of everything else.
SchResult<Schematic> parse_schematic_hierarchy(const std::filesystem::path& path, std::string_view text);
// The same model taken from the tree of a text tolvane-sexp's reader parsed
// (`root`, the text's root), where the model reads that text alike
// (model_reads_like_tree): the file is not parsed again. None where only the
// model's own read of the text decides.
std::optional<Schematic> hierarchy_from_tree(const std::filesystem::path& path, sexp::SexpNode root);

// An item written anew into a file of that format version, held to what the
// version knows (tokens newer than it left out or spelled the older way);
// unchanged without a version.
void conform_to_schematic_version(SchematicNode& item, std::optional<std::uint32_t> version);
// The same for one library symbol, a child of a sheet's lib_symbols.
void conform_library_symbol_to_schematic_version(SchematicNode& symbol, std::optional<std::uint32_t> version);

// The whole model written out (a model without a text to patch), held to its
// format version.
std::string full_schematic_text(const Schematic& schematic);

// One child of the root as the model writes it: a kept node as stored, or a
// node made from a header field or an item (with the item's `source`).
struct RootEntry {
  const SchematicNode* kept = nullptr;
  SchematicNode* made = nullptr;  // may be moved from
  std::uint32_t* source = nullptr;
};
using RootEntryVisitor = std::function<void(const RootEntry&)>;
// Every child of the root the model writes, in the model's order.
void visit_root_entries(const Schematic& schematic, const RootEntryVisitor& visit);

// The text `schematic_to_string` gives for a model read from `text`, whose
// root children stand at `roots`, with the spans of the root children in the
// new text and the `source` number each written item gets in it (applied by
// a save once the new text is the revision).
struct SurgicalText {
  std::string text;
  std::vector<RootSpan> roots;
  std::vector<std::pair<std::uint32_t*, std::uint32_t>> sources;
};
SurgicalText surgical_schematic_text(const Schematic& schematic, std::string_view text,
                                     const std::vector<RootSpan>& roots);

}  // namespace tolvane::schematic
