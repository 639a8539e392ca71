/*
 * Relates KiCad releases to the version stamps in their files, for each kind of file. The lookups
 * rest on one table of stamps: kicad_file_format goes from a release to its stamp, and
 * kicad_major_of_version goes from a stamp back to a release. document_format_version finds the
 * stamp in a file's text, which can then be named for a message or tested with format_knows to see
 * whether a construct may be used. format_header_lines writes the header for a chosen format.
 */
#include "tolvane_sexp/kicad_format.hpp"

#include <array>
#include <charconv>

namespace tolvane::sexp {
namespace {

// A new release widens both tables below. A row left short would be filled with zeros, and a zero
// stamp matches any version in kicad_major_of_version.
constexpr std::size_t kReleases = kNewestKnownKicadMajor - kOldestKnownKicadMajor + 1;
constexpr std::size_t kKinds = 6;

// Row by kind, column by release (6, 7, 8, 9, 10).
constexpr std::array<std::array<std::uint32_t, kReleases>, kKinds> kStamps{{
    {20211123, 20230121, 20231120, 20250114, 20260306},  // schematic
    {20211014, 20221018, 20240108, 20241229, 20260206},  // board
    {20211014, 20220914, 20231120, 20241209, 20251024},  // symbol library
    {20211014, 20221018, 20240108, 20241229, 20260206},  // footprint
    {1, 1, 1, 1, 1},                                      // design rules
    {0, 7, 7, 7, 7},                                      // library table; KiCad 6 writes no version
}};

// An empty entry means that the release's files carry no generator_version line.
constexpr std::array<std::string_view, kReleases> kGeneratorVersions{"", "", "8.0", "9.0", "10.0"};

// The enumerator's value is the row number, so FormatFileKind and the rows of kStamps must keep
// the same order.
std::size_t kind_row(FormatFileKind kind) { return static_cast<std::size_t>(kind); }

// Releases outside the table are treated as the nearest one in it, which also keeps the column
// index in range.
int clamp_major(int major) {
  if (major < kOldestKnownKicadMajor) return kOldestKnownKicadMajor;
  if (major > kNewestKnownKicadMajor) return kNewestKnownKicadMajor;
  return major;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips a quoted string starting at `i` (its opening quote); returns the
// offset after the closing quote, or the end.
std::size_t skip_string(std::string_view t, std::size_t i) {
  for (++i; i < t.size(); ++i) {
    // Steps over the escaped character, so that \" doesn't end the string.
    if (t[i] == '\\') ++i;
    else if (t[i] == '"') return i + 1;
  }
  return t.size();
}

// Wants digits ended by white space or a closing parenthesis; "2023x", digits cut off by the end
// of the text and values beyond 32 bits give no stamp.
std::optional<std::uint32_t> parse_stamp(std::string_view t, std::size_t i) {
  while (i < t.size() && is_blank(t[i])) ++i;
  // from_chars doesn't accept a leading plus, so it is passed over here.
  if (i < t.size() && t[i] == '+') ++i;
  std::size_t end = i;
  while (end < t.size() && t[end] >= '0' && t[end] <= '9') ++end;
  if (end == i || end >= t.size() || (t[end] != ')' && !is_blank(t[end]))) return std::nullopt;
  std::uint32_t value = 0;
  auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + end, value);
  if (ec != std::errc() || ptr != t.data() + end) return std::nullopt;
  return value;
}

// `open` is the offset of the parenthesis. The byte after the word is checked too, so that
// "(versions" doesn't match.
bool is_version_head(std::string_view t, std::size_t open) {
  constexpr std::string_view kHead = "version";
  if (t.substr(open + 1, kHead.size()) != kHead) return false;
  std::size_t after = open + 1 + kHead.size();
  return after < t.size() && (is_blank(t[after]) || t[after] == ')');
}

}  // namespace

// The result carries the clamped release, not the one asked for. A board for release 8 gets column
// 2: stamp 20240108 and generator version "8.0".
KicadFileFormat kicad_file_format(FormatFileKind kind, int major) {
  const int m = clamp_major(major);
  const std::size_t column = static_cast<std::size_t>(m - kOldestKnownKicadMajor);
  const bool stamped_generator = kind == FormatFileKind::schematic || kind == FormatFileKind::board ||
                                 kind == FormatFileKind::symbol_library || kind == FormatFileKind::footprint;
  return KicadFileFormat{m, kStamps[kind_row(kind)][column], stamped_generator ? kGeneratorVersions[column] : ""};
}

// Gives the newest release whose stamp is not above `version`, relying on stamps that don't fall
// along a row. A board stamped 20230000 lies between the second and third columns and gives 7.
// Equal stamps go to the last column, so design rules of version 1 give 10; a version below the
// first stamp gives nothing.
std::optional<int> kicad_major_of_version(FormatFileKind kind, std::uint32_t version) {
  std::optional<int> found;
  for (std::size_t c = 0; c < kReleases; ++c)
    if (kStamps[kind_row(kind)][c] <= version) found = kOldestKnownKicadMajor + static_cast<int>(c);
  return found;
}

std::optional<std::uint32_t> document_format_version(std::string_view t) {
  // Depth 1 is a direct child of the root list; a design-rules file has no
  // root list, so its own top-level lists (depth 0) are searched as well.
  int depth = 0;
  // Set when the first list is a rule, which means that closing a top-level list doesn't end the
  // search.
  bool rootless = false;
  bool first_list = true;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char c = t[i];
    if (c == '"') {
      // One less than the offset returned, because the loop adds one. Skipping strings keeps
      // parentheses inside them from upsetting the depth.
      i = skip_string(t, i) - 1;
    } else if (c == '(') {
      const bool header_depth = depth == 1 || (rootless && depth == 0);
      if (first_list) {
        first_list = false;
        // The first list is the root, unless it is itself the version (or a
        // rule) of a design-rules file.
        if (is_version_head(t, i)) return parse_stamp(t, i + 1 + 7);
        rootless = t.substr(i + 1, 4) == "rule";
      } else if (header_depth && is_version_head(t, i)) {
        return parse_stamp(t, i + 1 + 7);
      }
      ++depth;
    } else if (c == ')') {
      if (--depth < 0) return std::nullopt;
      // The root list has closed without a version among its children, so nothing after it can
      // count.
      if (depth == 0 && !rootless) return std::nullopt;
    }
  }
  return std::nullopt;
}

// An empty result means that the construct has no place in this kind of file at all, whatever the
// release.
std::optional<int> first_kicad_major_knowing(FormatFileKind kind, FormatConstruct construct) {
  using K = FormatFileKind;
  const bool sch = kind == K::schematic;
  const bool sym = kind == K::symbol_library;
  const bool symbols = sch || sym;
  const bool pcb = kind == K::board || kind == K::footprint;
  switch (construct) {
    case FormatConstruct::generator_version: return symbols || pcb ? std::optional(8) : std::nullopt;
    case FormatConstruct::uuid_item_ids: return pcb ? std::optional(8) : std::nullopt;
    case FormatConstruct::symbol_dnp: return sch ? std::optional(7) : std::nullopt;
    case FormatConstruct::exclude_from_sim: return symbols ? std::optional(8) : std::nullopt;
    case FormatConstruct::boolean_hide: return symbols ? std::optional(8) : std::nullopt;
    case FormatConstruct::boolean_fields_autoplaced: return sch ? std::optional(8) : std::nullopt;
    case FormatConstruct::boolean_pin_hide: return symbols ? std::optional(9) : std::nullopt;
    case FormatConstruct::field_flags: return symbols ? std::optional(9) : std::nullopt;
    case FormatConstruct::sheet_attributes: return sch ? std::optional(9) : std::nullopt;
    case FormatConstruct::embedded_fonts: return symbols || pcb ? std::optional(9) : std::nullopt;
    case FormatConstruct::in_pos_files: return symbols ? std::optional(10) : std::nullopt;
    case FormatConstruct::duplicate_pin_numbers_are_jumpers: return symbols ? std::optional(10) : std::nullopt;
    case FormatConstruct::footprint_properties: return pcb ? std::optional(8) : std::nullopt;
    case FormatConstruct::fields_by_name: return symbols ? std::optional(7) : std::nullopt;
    case FormatConstruct::description_field: return symbols ? std::optional(8) : std::nullopt;
    case FormatConstruct::short_sheet_field_names: return sch ? std::optional(7) : std::nullopt;
    case FormatConstruct::pad_jumpers:
    case FormatConstruct::board_points:
    case FormatConstruct::footprint_units:
    case FormatConstruct::footprint_stackup:
    case FormatConstruct::footprint_variants:
    case FormatConstruct::text_box_knockout:
    case FormatConstruct::rounded_rectangles:
    case FormatConstruct::hatched_fills:
    case FormatConstruct::pad_drill_stack:
    case FormatConstruct::pad_hole_protection:
    case FormatConstruct::pressfit_pads: return pcb ? std::optional(10) : std::nullopt;
  }
  return std::nullopt;
}

bool format_knows(FormatFileKind kind, std::uint32_t version, FormatConstruct construct) {
  auto first = first_kicad_major_knowing(kind, construct);
  if (!first) return false;
  // Compares stamps, not releases: a board stamped 20231231 lacks uuid_item_ids, which are counted
  // from release 8's stamp, 20240108.
  return version >= kicad_file_format(kind, *first).version;
}

std::string kicad_format_name(FormatFileKind kind, std::uint32_t version) {
  const std::string stamp = "(version " + std::to_string(version) + ")";
  // Board and footprint versions older than the table are named first, since the table has no
  // release for them.
  if (kind == FormatFileKind::board || kind == FormatFileKind::footprint)
    if (auto older = older_pcb_format_name(version)) return *older + "'s format " + stamp;
  auto major = kicad_major_of_version(kind, version);
  if (!major) return "the format " + stamp;
  const std::string release = "KiCad " + std::to_string(*major);
  // An exact match names the release itself: a schematic of 20230121 is KiCad 7's, while 20230500
  // falls through to a KiCad 8 development build.
  if (version == kicad_file_format(kind, *major).version) return release + "'s format " + stamp;
  // Between two releases' stamps: a development build's file, which the
  // older release does not load.
  if (*major < kNewestKnownKicadMajor)
    return "the format of a KiCad " + std::to_string(*major + 1) + " development build " + stamp;
  return "a format newer than " + release + "'s " + stamp;
}

// Lines are indented by one tab, as children of the root list, and each ends with `eol`, so the
// caller can append the rest of the file directly.
std::string format_header_lines(const KicadFileFormat& format, std::string_view eol) {
  std::string out = "\t(version " + std::to_string(format.version) + ")";
  out += eol;
  out += "\t(generator \"tolvane\")";
  out += eol;
  if (!format.generator_version.empty()) {
    out += "\t(generator_version \"" + std::string(format.generator_version) + "\")";
    out += eol;
  }
  return out;
}

std::optional<std::string> older_pcb_format_name(std::uint32_t version) {
  // The board row serves footprints too, as both rows begin with the same stamp. From that stamp
  // on, the table gives the name; below 3 there is none to give.
  if (version >= kStamps[kind_row(FormatFileKind::board)][0] || version < 3) return std::nullopt;
  if (version < 20171130) return "KiCad 4";
  if (version == 20171130) return "KiCad 5";
  // What remains lies after 20171130 and before the first stamp in the table, such as 20200101.
  return "a KiCad 6 development build";
}

}  // namespace tolvane::sexp
