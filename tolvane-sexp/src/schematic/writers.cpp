/*
 * Writes the text of new schematic items and of whole empty schematics as KiCad s-expressions. The
 * functions only return text, and placing it in a file is left to the caller. Coordinates go
 * through format_coord, and free text through escaped. Each item gets a fresh uuid, so two calls
 * with equal arguments give different text. The label and sheet writers choose their form by the
 * file's format version, and take every construct as known when no version is given.
 */
#include "tolvane_sexp/schematic_writers.hpp"

#include <cmath>

#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::sexp {

namespace {

// Four x offsets, then four y offsets, indexed by the direction's code.
constexpr double kBusEntrySize[8] = {2.54, -2.54, 2.54, -2.54, 2.54, 2.54, -2.54, -2.54};

// Backslashes must be doubled first. In the other order, the backslash put before a quote would
// itself be doubled, and the quote would end the string early. The surrounding quotes are left to
// the caller.
std::string escaped(std::string_view text) { return escape_with_backslash(escape_with_backslash(text, '\\'), '"'); }

// Starts at its bracket, with tabs that suit an item one level deep. Unlike the junction, label
// and sheet texts, it brings no line break or indent of its own, so the caller has to supply them.
std::string segment_text(std::string_view kind, double x1, double y1, double x2, double y2) {
  return "(" + std::string(kind) + "\n\t\t(pts\n\t\t\t(xy " + format_coord(x1) + " " + format_coord(y1) + ") (xy " +
         format_coord(x2) + " " + format_coord(y2) + ")\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n" +
         "\t\t(uuid \"" + new_uuid_string() + "\")\n\t)";
}

}  // namespace

// Names must match exactly, case included; anything else gives no value, which the caller has to
// handle.
std::optional<BusEntryDirection> bus_entry_direction_from_name(std::string_view name) {
  if (name == "down_right") return BusEntryDirection::down_right;
  if (name == "down_left") return BusEntryDirection::down_left;
  if (name == "up_right") return BusEntryDirection::up_right;
  if (name == "up_left") return BusEntryDirection::up_left;
  return std::nullopt;
}

std::string wire_text(double x1, double y1, double x2, double y2) { return segment_text("wire", x1, y1, x2, y2); }
std::string bus_text(double x1, double y1, double x2, double y2) { return segment_text("bus", x1, y1, x2, y2); }

std::string junction_text(double x, double y) {
  return "\n  (junction\n    (at " + format_coord(x) + " " + format_coord(y) +
         ")\n    (diameter 0)\n    (color 0 0 0 0)\n    (uuid \"" + new_uuid_string() + "\")\n  )";
}

std::string bus_entry_text(double x, double y, BusEntryDirection direction) {
  // The mask keeps the code within 0 to 3, so both lookups stay inside the eight sizes. Code 1
  // reads places 1 and 5, which gives -2.54 across and 2.54 down.
  auto code = static_cast<std::size_t>(direction) & 3u;
  return "\n  (bus_entry\n    (at " + format_coord(x) + " " + format_coord(y) + ")\n    (size " +
         format_coord(kBusEntrySize[code]) + " " + format_coord(kBusEntrySize[4 + code]) +
         ")\n    (stroke\n      (width 0)\n      (type default)\n    )\n    (uuid \"" + new_uuid_string() + "\")\n  )";
}

std::string label_text(std::string_view text, double x, double y, double angle, std::optional<std::uint32_t> version) {
  // fmod keeps the sign of its argument, hence the added turn: -90 becomes 270 and is justified
  // right, while 450 becomes 90 and is justified left. Only the justification uses this value; the
  // angle itself is written as passed.
  double normalised = std::fmod(std::fmod(angle, 360.0) + 360.0, 360.0);
  std::string_view justify = normalised < 180.0 ? "left" : "right";
  // Formats that do not know the yes or no form get the bare word instead.
  const bool boolean =
      !version || format_knows(FormatFileKind::schematic, *version, FormatConstruct::boolean_fields_autoplaced);
  return "\n  (label \"" + escaped(text) + "\"\n    (at " + format_coord(x) + " " + format_coord(y) + " " +
         kicad_double_decimal(angle) + ")\n    " + (boolean ? "(fields_autoplaced yes)" : "(fields_autoplaced)") +
         "\n    (effects (font (size 1.27 1.27)) (justify " +
         std::string(justify) + " bottom))\n    (uuid \"" + new_uuid_string() + "\")\n  )";
}

std::string sheet_text(const SheetItemSpec& s, std::optional<std::uint32_t> version) {
  auto knows = [&](FormatConstruct c) {
    return !version || format_knows(FormatFileKind::schematic, *version, c);
  };
  std::string x = format_coord(s.x);
  // Not knowing symbol_dnp is the mark that selects the whole older layout, not just one field.
  // The project, path and page of the spec are not read on this branch.
  if (version && !format_knows(FormatFileKind::schematic, *version, FormatConstruct::symbol_dnp)) {
    // KiCad 6's sheet: its fields named "Sheet name" and "Sheet file" with
    // their ids, and no record of its uses, which the root's sheet_instances
    // table holds.
    return "\n  (sheet (at " + x + " " + format_coord(s.y) + ") (size " + format_coord(s.w) + " " + format_coord(s.h) +
           ") (fields_autoplaced)\n    (stroke (width 0.1524) (type solid) (color 0 0 0 0))\n"
           "    (fill (color 0 0 0 0.0000))\n    (uuid \"" + new_uuid_string() + "\")\n"
           "    (property \"Sheet name\" \"" + escaped(s.name) + "\" (id 0) (at " + x + " " + format_coord(s.y - 0.7116) +
           " 0)\n      (effects (font (size 1.27 1.27)) (justify left bottom))\n    )\n"
           "    (property \"Sheet file\" \"" + escaped(s.file) + "\" (id 1) (at " + x + " " +
           format_coord((s.y + s.h) + 0.5846) + " 0)\n      (effects (font (size 1.27 1.27)) (justify left top))\n    )\n  )";
  }
  std::string out = "\n  (sheet\n    (at " + x + " " + format_coord(s.y) + ")\n    (size " + format_coord(s.w) + " " +
                    format_coord(s.h) + ")\n";
  // Each construct is tested by itself, so a format that knows one of them but not the other still
  // gets text it can read.
  if (knows(FormatConstruct::sheet_attributes))
    out += "    (exclude_from_sim no)\n    (in_bom yes)\n    (on_board yes)\n    (dnp no)\n";
  out += knows(FormatConstruct::boolean_fields_autoplaced) ? "    (fields_autoplaced yes)\n" : "    (fields_autoplaced)\n";
  out += "    (stroke (width 0.1524) (type solid))\n    (fill (color 0 0 0 0.0))\n";
  out += "    (uuid \"" + new_uuid_string() + "\")\n";
  // KiCad writes a field's show_name and do_not_autoplace only when set.
  out += "    (property \"Sheetname\" \"" + escaped(s.name) + "\"\n      (at " + x + " " + format_coord(s.y - 0.635) +
         " 0)\n      (effects (font (size 1.27 1.27)) (justify left bottom))\n    )\n";
  out += "    (property \"Sheetfile\" \"" + escaped(s.file) + "\"\n      (at " + x + " " +
         format_coord((s.y + s.h) + 0.635) + " 0)\n      (effects (font (size 1.27 1.27)) (justify left top))\n    )\n";
  // Records the one use named in the spec. A sheet used at several paths would need more path
  // entries than this writes. The last bracket closes the sheet itself.
  out += "    (instances\n      (project \"" + escaped(s.project) + "\"\n        (path \"" + escaped(s.path) +
         "\" (page \"" + escaped(s.page) + "\"))\n      )\n    )\n  )";
  return out;
}

namespace {

// The paper name is written without escaping, so callers must pass a known one: new_schematic_text
// checks it against the list, and the A4 form passes a literal.
std::string schematic_file_text(std::string_view paper, bool portrait, const KicadFileFormat& format) {
  return "(kicad_sch\n" + format_header_lines(format) + "\t(uuid \"" + new_uuid_string() + "\")\n\t(paper \"" +
         std::string(paper) + "\"" + (portrait ? " portrait" : "") + ")\n\t(lib_symbols\n\t)\n)\n";
}

}  // namespace

Result<std::string> new_schematic_text(std::string_view paper, bool portrait, const KicadFileFormat& format) {
  std::string known;
  // The names passed over are gathered on the way, so that when none matches, the error can list
  // them all.
  for (std::string_view p : kSchematicPaperSizes) {
    if (p == paper) return schematic_file_text(paper, portrait, format);
    known += (known.empty() ? "" : ", ") + std::string(p);
  }
  // The name goes into the file between quotes; only KiCad's own names are
  // safe there and readable by KiCad.
  return fail_sexp(SexpError::InvalidValue{"paper size " + quote_sexp_string(paper) + " is not one of " + known});
}

// With a fixed paper name there is nothing to refuse, so this returns plain text and not a Result.
std::string new_schematic_text_a4(const KicadFileFormat& format) { return schematic_file_text("A4", false, format); }

}  // namespace tolvane::sexp
