/*
 * Loads a library footprint by its id and turns it into an entry holding the file's text and
 * either a definition or a failure with a code. The steps run in a fixed order: resolve the path,
 * read the file, bring older formats to the modern form, parse, check the root, then read
 * attributes, models and items. LibraryFootprintCache keeps the entry for each id, and
 * live_footprint_ways_on turns a failure into advice for the user.
 */
#include "tolvane_core/footprint/refresh/library_loading.hpp"

#include <charconv>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/legacy_footprint.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"

namespace tolvane::core::footprint {
namespace {

namespace bt = kiapi::board::types;
using sexp::SexpNode;

LibraryFootprintEntry failed(std::optional<std::string> text, std::string_view code, std::string message) {
  return LibraryFootprintEntry{std::move(text), LibraryFootprintFailure{std::string(code), std::move(message)}};
}

// Takes one optional sign followed by digits alone; "+-5", "7x" and an empty text give nothing, as
// does a number outside 64 bits. The plus is removed because from_chars does not accept one, while
// the minus is put back for it.
std::optional<std::int64_t> read_i64(std::string_view text) {
  const bool negative = text.starts_with('-');
  if (text.starts_with('+') || negative) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text)
    if (c < '0' || c > '9') return std::nullopt;
  // Digits are read with the sign so that the smallest value fits.
  std::string digits = negative ? "-" + std::string(text) : std::string(text);
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

}  // namespace

// A missing version, a list in its place or an unreadable number all read as 0, so a caller cannot
// tell them apart from a written 0.
std::int64_t footprint_file_version(SexpNode footprint) {
  auto version = sexp::sexp_find_child(footprint, "version");
  if (!version) return 0;
  auto value = version->element(1);
  if (!value || value->is_list()) return 0;
  return read_i64(value->text()).value_or(0);
}

namespace {

std::optional<LibraryFootprintFailure> root_check(SexpNode root) {
  if (root.is_list() && root.has_head("footprint")) return std::nullopt;
  return LibraryFootprintFailure{std::string(kUnsupportedLibraryFootprint),
                                 footprint_file_root_check(root.is_list() ? root.head() : std::nullopt)};
}

}  // namespace

// How much text the entry carries shows how far loading came: none if the file was not found or
// read, the raw text if it could not be brought to the modern form, and the modern text in the
// later cases, success included.
LibraryFootprintEntry load_library_footprint_entry(std::string_view lib_id, const std::filesystem::path& board_path,
                                                   bool api_flag) {
  auto path = resolve_library_footprint_file(lib_id, board_path);
  if (!path) return failed(std::nullopt, kLibraryResolutionFailed, path.error().describe());
  auto read = sexp::read_file_string(*path);
  if (!read) return failed(std::nullopt, kLibraryReadFailed, footprint_read_error(*path, read.error()).message());
  // A KiCad 4 or 5 file is taken as KiCad reads it: the definition and the
  // text a placement or a comparison uses are both of the converted form.
  auto modern = sexp::modern_footprint_text(*read);
  if (!modern) return failed(std::move(*read), kUnsupportedLibraryFootprint, modern.error().describe());
  std::string text = std::move(*modern);

  // One parse serves the whole-text check and the conversion; a text that
  // does not parse passes the check and is refused with the parser's message.
  auto tree = sexp::parse_board_item_text(text);
  if (!tree) return failed(std::move(text), kUnsupportedLibraryFootprint, tree.error().message());
  SexpNode footprint = tree->root();
  if (auto refused = root_check(footprint)) return LibraryFootprintEntry{std::move(text), std::move(*refused)};

  LibraryFootprintDefinition def;
  auto attributes = footprint_attributes_from_sexpr(footprint);
  if (!attributes) return failed(std::move(text), kUnsupportedLibraryFootprint, attributes.error().describe());
  def.attributes = std::move(*attributes);
  // An unknown style is replaced by the unspecified one, so a definition never leaves here with
  // FMS_UNKNOWN.
  if (def.attributes.mounting_style() == bt::FMS_UNKNOWN) def.attributes.set_mounting_style(bt::FMS_UNSPECIFIED);
  const bt::FootprintAttributes description = footprint_description_from_sexpr(footprint);
  def.attributes.set_description(description.description());
  def.attributes.set_keywords(description.keywords());
  // Models are read here because the item converter skips the head "model"; dropping this loop
  // would lose them without an error.
  for (SexpNode model : sexp::sexp_children_named(footprint, "model")) {
    auto spec = footprint_model_from_sexpr(model);
    if (!spec) return failed(std::move(text), kUnsupportedLibraryFootprint, spec.error().describe());
    def.models.push_back(footprint_3d_model_message(*spec));
  }
  // Must be set before the items are converted, as the override readers for the footprint and its
  // pads are given this version.
  def.file_version = footprint_file_version(footprint);
  auto convert = [&footprint](LibraryFootprintDefinition& into, bool carries) -> Result<void> {
    into.api_carries_points_and_fab_properties = carries;
    std::size_t index = 0;
    for (SexpNode item : footprint) {
      if (index++ < 2) continue;  // the head and the footprint's name
      if (auto converted = convert_library_footprint_item(item, into); !converted) return converted;
    }
    return {};
  };
  // A failed run leaves def partly filled, so a second run needs this copy of the state before any
  // item was added.
  const LibraryFootprintDefinition before_items = def;
  if (auto converted = convert(def, api_flag); !converted) {
    LibraryFootprintEntry entry = failed(std::move(text), kUnsupportedLibraryFootprint, converted.error().message());
    if (!api_flag) {
      // The second run only answers a question, and its definition is thrown away. A footprint
      // refused just for its points converts with the flag set, and carried_from_10_0_7 becomes
      // true; if it also holds a group, this run fails too and the flag stays false.
      LibraryFootprintDefinition newer = before_items;
      std::get<LibraryFootprintFailure>(entry.outcome).carried_from_10_0_7 = convert(newer, true).has_value();
    }
    return entry;
  }
  return LibraryFootprintEntry{std::move(text), std::move(def)};
}

// Advice is given only for footprints that were found but cannot be carried; other failure codes
// yield an empty string. The remedies depend on the tool, and the newer KiCad is offered last,
// only when the loader's second run succeeded.
std::string live_footprint_ways_on(const LibraryFootprintFailure& failure, LiveFootprintTool tool) {
  if (failure.code != kUnsupportedLibraryFootprint) return {};
  std::vector<std::string> ways;
  switch (tool) {
    case LiveFootprintTool::place:
      ways.emplace_back("close the board in KiCad and place it again, and Tolvane writes the library footprint into "
                        "the saved board as the library holds it");
      ways.emplace_back("place it with KiCad's own Add Footprint in the PCB editor");
      break;
    case LiveFootprintTool::update_from_schematic:
      ways.emplace_back("run KiCad's own Update PCB from Schematic (Tools > Update PCB from Schematic in the PCB "
                        "editor), which applies this whole update with that footprint as the library holds it");
      break;
    case LiveFootprintTool::update_from_library:
      ways.emplace_back("use KiCad's own Update Footprints from Library or Change Footprints (Tools menu of the PCB "
                        "editor) for that footprint");
      break;
  }
  if (failure.carried_from_10_0_7) ways.emplace_back("serve KiCad 10.0.7 or newer, whose API carries it");
  return "To go on: " + text::joined(ways, "; or ");
}

// Failures are cached like successes, so a footprint that did not load is not tried again by this
// cache, even if its file changes meanwhile. The entry is returned by value.
LibraryFootprintEntry LibraryFootprintCache::lookup(const std::string& lib_id) {
  auto it = entries_.find(lib_id);
  if (it == entries_.end())
    it = entries_.emplace(lib_id, load_library_footprint_entry(lib_id, board_path_, api_flag_)).first;
  return it->second;
}

}  // namespace tolvane::core::footprint
