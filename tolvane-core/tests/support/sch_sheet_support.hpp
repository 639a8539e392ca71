// Small schematic sheets for the connectivity tests, written the way KiCad 9
// writes them (tab-indented items under one (kicad_sch ...) list), built from
// item snippets so that each test states only the items it is about.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/schematic_items.hpp"

namespace tolvane::test::sch {

inline std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// The counter lives in an inline function, so the whole test program shares it. An id therefore
// depends on how many items were built before it, and a test should not expect a literal one.
// Counting starts at 1 because the id ending in zeros belongs to the sheet itself in sheet_text.
inline std::string next_uuid() {
  static unsigned counter = 0;
  char buf[48];
  std::snprintf(buf, sizeof buf, "5c0e0000-0000-4000-8000-%012x", ++counter);
  return buf;
}

inline std::string xy(double x, double y) { return "(xy " + num(x) + " " + num(y) + ")"; }
// Without an angle this suits junctions, no-connects, bus entries and sheet frames; labels,
// fields, pins and placed symbols use the overload below, which writes the angle even when it is
// 0.
inline std::string at(double x, double y) { return "(at " + num(x) + " " + num(y) + ")"; }
inline std::string at(double x, double y, double a) { return "(at " + num(x) + " " + num(y) + " " + num(a) + ")"; }

// The indent is put before each line and the last line ends in a line feed, so the block can be
// joined into an item at whatever depth.
inline std::string stroke(const char* indent) {
  std::string i = indent;
  return i + "(stroke\n" + i + "\t(width 0)\n" + i + "\t(type default)\n" + i + ")\n";
}

// The justify words go in unquoted, so one argument can carry two of them, as "left bottom" does;
// with nullptr the clause is left out.
inline std::string effects(const char* indent, const char* justify = nullptr) {
  std::string i = indent;
  std::string out = i + "(effects\n" + i + "\t(font\n" + i + "\t\t(size 1.27 1.27)\n" + i + "\t)\n";
  if (justify) out += i + "\t(justify " + justify + ")\n";
  return out + i + ")\n";
}

// Wires and buses differ only in the list head, and the ends are written in the order given, so a
// test can draw a segment in either direction.
inline std::string segment(const char* head, double x1, double y1, double x2, double y2) {
  return std::string("\t(") + head + "\n\t\t(pts\n\t\t\t" + xy(x1, y1) + " " + xy(x2, y2) + "\n\t\t)\n" +
         stroke("\t\t") + "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
}
inline std::string wire(double x1, double y1, double x2, double y2) { return segment("wire", x1, y1, x2, y2); }
inline std::string bus(double x1, double y1, double x2, double y2) { return segment("bus", x1, y1, x2, y2); }

// The text goes between the quotes unescaped: a quote or backslash in it must already be escaped
// by the caller, or the sheet will not parse as meant. The same holds for the other text arguments
// in these builders.
inline std::string label(std::string_view text, double x, double y) {
  return "\t(label \"" + std::string(text) + "\"\n\t\t" + at(x, y, 0) + "\n\t\t(fields_autoplaced yes)\n" +
         effects("\t\t", "left bottom") + "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
}

// The nested Intersheetrefs field has a position of its own, 10 to the right of the label. Only
// the label's own position is its connection point.
inline std::string global_label(std::string_view text, double x, double y) {
  return "\t(global_label \"" + std::string(text) + "\"\n\t\t(shape input)\n\t\t" + at(x, y, 0) +
         "\n\t\t(fields_autoplaced yes)\n" + effects("\t\t", "left") + "\t\t(uuid \"" + next_uuid() +
         "\")\n\t\t(property \"Intersheetrefs\" \"${INTERSHEET_REFS}\"\n\t\t\t" + at(x + 10, y, 0) + "\n" +
         effects("\t\t\t", "left") + "\t\t)\n\t)\n";
}

inline std::string hierarchical_label(std::string_view text, double x, double y) {
  return "\t(hierarchical_label \"" + std::string(text) + "\"\n\t\t(shape input)\n\t\t" + at(x, y, 180) +
         "\n\t\t(fields_autoplaced yes)\n" + effects("\t\t", "right") + "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
}

inline std::string point_item(const char* head, double x, double y) {
  // The head is turned into a std::string first because comparing two const char pointers would
  // compare addresses, not text.
  std::string extra = std::string(head) == "junction" ? "\t\t(diameter 0)\n\t\t(color 0 0 0 0)\n" : "";
  return std::string("\t(") + head + "\n\t\t" + at(x, y) + "\n" + extra + "\t\t(uuid \"" + next_uuid() +
         "\")\n\t)\n";
}
inline std::string junction(double x, double y) { return point_item("junction", x, y); }
inline std::string no_connect(double x, double y) { return point_item("no_connect", x, y); }

// The size is the offset from the first end to the other, so an entry at (10, 10) with size 2.54,
// -2.54 ends at (12.54, 7.46). Negative sizes choose the direction.
inline std::string bus_entry(double x, double y, double w, double h) {
  return "\t(bus_entry\n\t\t" + at(x, y) + "\n\t\t(size " + num(w) + " " + num(h) + ")\n" + stroke("\t\t") +
         "\t\t(uuid \"" + next_uuid() + "\")\n\t)\n";
}

// A hierarchical sheet at (x, y) with one pin per point.
inline std::string sheet_with_pins(double x, double y, std::initializer_list<std::pair<double, double>> pins) {
  // The frame is always 20 by 10 with its top left corner at (x, y). Sheet y grows downward, so
  // the name at y - 1 sits above the frame and the file name at y + 11 just below it. Pin points
  // are absolute and are not checked to lie on the border.
  std::string out = "\t(sheet\n\t\t" + at(x, y) +
                    "\n\t\t(size 20 10)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n"
                    "\t\t(dnp no)\n\t\t(fields_autoplaced yes)\n\t\t(stroke\n\t\t\t(width 0.1524)\n"
                    "\t\t\t(type solid)\n\t\t)\n\t\t(fill\n\t\t\t(color 0 0 0 0.0000)\n\t\t)\n\t\t(uuid \"" +
                    next_uuid() + "\")\n\t\t(property \"Sheetname\" \"Sub\"\n\t\t\t" + at(x, y - 1, 0) + "\n" +
                    effects("\t\t\t", "left bottom") + "\t\t)\n\t\t(property \"Sheetfile\" \"sub.kicad_sch\"\n\t\t\t" +
                    at(x, y + 11, 0) + "\n" + effects("\t\t\t", "left top") + "\t\t)\n";
  // Pins are named P1, P2 and so on in list order, so two pins at the same point still get
  // different names.
  int n = 0;
  for (auto [px, py] : pins) {
    out += "\t\t(pin \"P" + std::to_string(++n) + "\" input\n\t\t\t" + at(px, py, 180) + "\n\t\t\t(uuid \"" +
           next_uuid() + "\")\n" + effects("\t\t\t", "left") + "\t\t)\n";
  }
  return out + "\t)\n";
}

// This stays an aggregate so that callers can name just the fields they change, as
// batch_wiring_sheet does with .x and .y. The pointers are borrowed and must stay valid until
// placed returns.
struct Placement {
  double x = 0;
  double y = 0;
  double angle = 0;
  unsigned unit = 1;
  const char* mirror = nullptr;  // "x", "y" or nullptr
  // When set, it names the embedded definition to use where that name differs from the lib_id.
  const char* lib_name = nullptr;
};

// Reference and unit are each needed in step with the instances block: the reference is written
// both as a field and there, the unit both on the symbol and there. Both copies come from the same
// argument, so they cannot disagree.
inline std::string placed(std::string_view lib_id, std::string_view reference, std::string_view value, Placement p) {
  std::string out = "\t(symbol\n";
  if (p.lib_name) out += "\t\t(lib_name \"" + std::string(p.lib_name) + "\")\n";
  out += "\t\t(lib_id \"" + std::string(lib_id) + "\")\n\t\t" + at(p.x, p.y, p.angle) + "\n";
  if (p.mirror) out += "\t\t(mirror " + std::string(p.mirror) + ")\n";
  std::string uuid = next_uuid();
  out += "\t\t(unit " + std::to_string(p.unit) +
         ")\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n\t\t(uuid \"" + uuid +
         "\")\n";
  out += "\t\t(property \"Reference\" \"" + std::string(reference) + "\"\n\t\t\t" + at(p.x + 2, p.y, 0) + "\n" +
         effects("\t\t\t", "left") + "\t\t)\n";
  out += "\t\t(property \"Value\" \"" + std::string(value) + "\"\n\t\t\t" + at(p.x + 2, p.y + 2, 0) + "\n" +
         effects("\t\t\t", "left") + "\t\t)\n";
  // The path is the uuid that sheet_text gives the sheet. Changing one without the other would
  // leave the symbol with no instance on its own sheet.
  out += "\t\t(instances\n\t\t\t(project \"conn\"\n\t\t\t\t(path \"/5c0e0000-0000-4000-8000-000000000000\"\n"
         "\t\t\t\t\t(reference \"" +
         std::string(reference) + "\")\n\t\t\t\t\t(unit " + std::to_string(p.unit) + ")\n\t\t\t\t)\n\t\t\t)\n\t\t)\n";
  return out + "\t)\n";
}

// The position is the pin's connection end and the angle points from there to the body. Library y
// grows upward while sheet y grows downward, so a pin at (0, 3.81) of an unrotated symbol placed
// at (10, 20) connects at (10, 16.19).
inline std::string lib_pin(const char* type, std::string_view number, std::string_view name, double x, double y,
                           double angle, double length) {
  return std::string("\t\t\t\t(pin ") + type + " line\n\t\t\t\t\t" + at(x, y, angle) + "\n\t\t\t\t\t(length " +
         num(length) + ")\n\t\t\t\t\t(name \"" + std::string(name) + "\"\n" + effects("\t\t\t\t\t\t") +
         "\t\t\t\t\t)\n\t\t\t\t\t(number \"" + std::string(number) + "\"\n" + effects("\t\t\t\t\t\t") +
         "\t\t\t\t\t)\n\t\t\t\t)\n";
}

// The embedded definitions the tests place:
// Device:R, pins 1 (0, 3.81) and 2 (0, -3.81), facing up and down;
// power:GND, one power_in pin at its origin;
// Amp:Dual, unit 1 pins 1-3, unit 2 pins 5-7, supply pins 4 and 8 in every unit;
// Device:R_Alias, an extends stub without pins;
// Test:P, one pin at its origin facing left (the body lies to its right).
inline std::string lib_symbols() {
  std::string out = "\t(lib_symbols\n";
  // The name suffix gives unit and body style, and unit 0 is common to all units: R_0_1 holds the
  // drawing, R_1_1 the pins. Each pin ends on the rectangle, since 3.81 less the length 1.27 is
  // 2.54.
  out += "\t\t(symbol \"Device:R\"\n\t\t\t(pin_numbers\n\t\t\t\t(hide yes)\n\t\t\t)\n\t\t\t(pin_names\n"
         "\t\t\t\t(offset 0)\n\t\t\t)\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n"
         "\t\t\t(symbol \"R_0_1\"\n\t\t\t\t(rectangle\n\t\t\t\t\t(start -1.016 -2.54)\n\t\t\t\t\t(end 1.016 2.54)\n" +
         std::string("\t\t\t\t\t(stroke\n\t\t\t\t\t\t(width 0.254)\n\t\t\t\t\t\t(type default)\n\t\t\t\t\t)\n"
                     "\t\t\t\t\t(fill\n\t\t\t\t\t\t(type none)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n") +
         "\t\t\t(symbol \"R_1_1\"\n" + lib_pin("passive", "1", "~", 0, 3.81, 270, 1.27) +
         lib_pin("passive", "2", "~", 0, -3.81, 90, 1.27) + "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";
  out += "\t\t(symbol \"power:GND\"\n\t\t\t(power)\n\t\t\t(pin_numbers\n\t\t\t\t(hide yes)\n\t\t\t)\n"
         "\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n\t\t\t(symbol \"GND_1_1\"\n" +
         lib_pin("power_in", "1", "GND", 0, 0, 270, 0) + "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";
  // The supply pins sit in unit 0, which makes them part of both units. Units 1 and 2 repeat the
  // same pin positions, so placing both at one point would put pin 5 on pin 3.
  out += "\t\t(symbol \"Amp:Dual\"\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n"
         "\t\t\t(symbol \"Dual_0_1\"\n" +
         lib_pin("power_in", "8", "V+", -2.54, 7.62, 270, 3.81) +
         lib_pin("power_in", "4", "V-", -2.54, -7.62, 90, 3.81) + "\t\t\t)\n\t\t\t(symbol \"Dual_1_1\"\n" +
         lib_pin("input", "3", "+", -7.62, 2.54, 0, 2.54) + lib_pin("input", "2", "-", -7.62, -2.54, 0, 2.54) +
         lib_pin("output", "1", "~", 7.62, 0, 180, 2.54) + "\t\t\t)\n\t\t\t(symbol \"Dual_2_1\"\n" +
         lib_pin("input", "5", "+", -7.62, 2.54, 0, 2.54) + lib_pin("input", "6", "-", -7.62, -2.54, 0, 2.54) +
         lib_pin("output", "7", "~", 7.62, 0, 180, 2.54) + "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";
  // Written by hand, never by KiCad 9 (which embeds definitions whole): an
  // alias that only extends another definition and has no pins of its own.
  out += "\t\t(symbol \"Device:R_Alias\"\n\t\t\t(extends \"Device:R\")\n\t\t)\n";
  // With its pin at the origin, the placement point is the connection point under any rotation or
  // mirroring.
  out += "\t\t(symbol \"Test:P\"\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n"
         "\t\t\t(symbol \"P_1_1\"\n" +
         lib_pin("passive", "1", "A", 0, 0, 0, 2.54) + "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";
  return out + "\t)\n";
}

// A whole sheet holding the given items after the embedded definitions.
inline std::string sheet_text(const std::vector<std::string>& items) {
  // Items are appended as they are, so each must be a complete list ending in a line feed.
  std::string out =
      "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
      "\t(uuid \"5c0e0000-0000-4000-8000-000000000000\")\n\t(paper \"A4\")\n" +
      lib_symbols();
  for (const std::string& item : items) out += item;
  return out + "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
}

// A sheet for the batch wiring cases, with the wires added to it: an old T
// without a dot, a dot already standing, pins (Test:P) mid-wire and at ends,
// and new wires that make T points with old wires and with each other.
inline std::string batch_wiring_sheet() {
  auto pin_at = [](double x, double y, const char* reference) {
    return placed("Test:P", reference, "P", {.x = x, .y = y});
  };
  // The undotted T is at (5.08, 10.16) and the dotted one at (15.24, 30.48).
  return sheet_text({wire(0, 10.16, 20.32, 10.16), wire(5.08, 0, 5.08, 10.16), wire(0, 30.48, 20.32, 30.48),
                     wire(15.24, 30.48, 15.24, 40.64), junction(15.24, 30.48), pin_at(10.16, 20.32, "P1"),
                     pin_at(30.48, 0, "P2"), pin_at(40.64, 5.08, "P3")});
}
// The first wire runs from one old wire to another through P1, where the second crosses it. The
// third starts on P2, the fourth leaves the third at (40.64, 0), and the fifth crosses the fourth
// at P3. The last repeats the first, to cover a duplicate within one batch.
inline std::vector<std::array<double, 4>> batch_wiring_wires() {
  return {{10.16, 10.16, 10.16, 30.48}, {0, 20.32, 20.32, 20.32}, {30.48, 0, 50.8, 0},
          {40.64, 0, 40.64, 10.16},     {25.4, 5.08, 45.72, 5.08}, {10.16, 10.16, 10.16, 30.48}};
}

// A parsed sheet with the reader lists the connectivity builders take.
struct Sheet {
  sexp::SexpTree tree;
  std::vector<sexp::SegmentItem> wires;
  std::vector<sexp::SegmentItem> buses;
  std::vector<sexp::LabelItem> labels;
  sexp::SexpNode root() const { return tree.root(); }
};

inline Sheet parse_sheet(const std::vector<std::string>& items) {
  std::string text = sheet_text(items);
  auto tree = sexp::sexp_parse(text);
  // The failure is recorded without stopping the test, so a minimal sheet stands in and the
  // readers below still have a tree to walk.
  if (!tree) {
    ADD_FAILURE() << "sheet does not parse:\n" << text;
    tree = sexp::sexp_parse("(kicad_sch)");
  }
  // The tree moves into the result before anything is read, because the local one is moved-from
  // afterwards; the lists are read from the tree the caller will hold.
  Sheet s{std::move(*tree), {}, {}, {}};
  s.wires = sexp::read_wires(s.root());
  s.buses = sexp::read_buses(s.root());
  s.labels = sexp::collect_net_labels(s.root());
  return s;
}

}  // namespace tolvane::test::sch
