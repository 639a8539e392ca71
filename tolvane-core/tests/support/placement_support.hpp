// Small boards for the placement tests, written as KiCad 9 writes them
// (tab-indented, a net table, courtyards as fp_rect), built part by part so a
// test shows the one geometry it is about.
#pragma once

#include <array>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tolvane::core::placement_test {

// One pad of a TestFootprint. TestBoard::text() turns the net name into a numbered entry of the
// net table, so pads join a net simply by using the same name.
struct TestPad {
  std::string number;
  double x = 0, y = 0;  // footprint-local
  std::string net;      // empty: no net
  bool through_hole = false;
  double w = 0.5, h = 0.5;
};

// The plain description that TestBoard stores and text() writes out. Position and angle place the
// footprint on the board, while courtyard and pads stay in its local frame and are written
// unrotated and unmirrored, even on B.Cu.
struct TestFootprint {
  std::string reference;
  std::string value;
  double x = 0, y = 0, angle = 0;
  // Footprint-local courtyard rectangle; none leaves the box to the pads.
  std::optional<std::array<double, 4>> courtyard = std::array<double, 4>{-0.5, -0.5, 0.5, 0.5};
  std::vector<TestPad> pads;
  std::string layer = "F.Cu";
  bool locked = false;  // (locked yes), as KiCad writes a locked footprint
};

inline std::string num(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

// Collects footprints and outline items through chained calls, then text() writes the file.
// Footprints are kept as data until then, but an outline is formatted, ids included, when it is
// added. Add outlines before the first text(): a later one takes an id above 1000, which the next
// text() can give to a footprint as well.
class TestBoard {
 public:
  TestBoard& add(TestFootprint fp) {
    footprints_.push_back(std::move(fp));
    return *this;
  }
  // A gr_rect on Edge.Cuts.
  TestBoard& rect_outline(double x0, double y0, double x1, double y1) {
    edges_.push_back("\t(gr_rect\n\t\t(start " + num(x0) + " " + num(y0) + ")\n\t\t(end " + num(x1) + " " + num(y1) +
                     ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(fill no)\n\t\t(layer "
                     "\"Edge.Cuts\")\n\t\t(uuid \"" +
                     uuid() + "\")\n\t)\n");
    return *this;
  }
  // An L-shaped outline of six lines, which no rectangle proves.
  TestBoard& l_outline() {
    // The seventh point repeats the first, so that p[i + 1] closes the outline on the last pass,
    // from (0, 100) back to (0, 0).
    const double p[7][2] = {{0, 0}, {100, 0}, {100, 50}, {50, 50}, {50, 100}, {0, 100}, {0, 0}};
    for (int i = 0; i < 6; ++i) {
      edges_.push_back("\t(gr_line\n\t\t(start " + num(p[i][0]) + " " + num(p[i][1]) + ")\n\t\t(end " +
                       num(p[i + 1][0]) + " " + num(p[i + 1][1]) +
                       ")\n\t\t(stroke\n\t\t\t(width 0.05)\n\t\t\t(type default)\n\t\t)\n\t\t(layer "
                       "\"Edge.Cuts\")\n\t\t(uuid \"" +
                       uuid() + "\")\n\t)\n");
    }
    return *this;
  }

  // The same text on every call: the ids of the footprints restart where
  // the outline's end.
  std::string text() {
    // Outline ids count up from 1, so starting footprint ids at 1001 keeps the two apart for up to
    // 1000 outline items.
    uuids_ = 1000;
    std::map<std::string, int> nets;
    for (const auto& fp : footprints_) {
      for (const auto& pad : fp.pads) {
        // emplace leaves an existing name alone, so a net shared by several pads gets one entry.
        // The 0 is a placeholder until all names are known.
        if (!pad.net.empty()) nets.emplace(pad.net, 0);
      }
    }
    int n = 0;
    // The map is sorted by name, so numbers don't depend on the order of footprints or pads:
    // "+3V3" and "GND" become 1 and 2. Number 0 is kept for the unnamed net.
    for (auto& [name, number] : nets) number = ++n;
    std::string out = "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n";
    out += "\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n\t(paper \"A4\")\n";
    out += "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(25 \"Edge.Cuts\" user)\n\t)\n";
    out += "\t(net 0 \"\")\n";
    for (const auto& [name, number] : nets) out += "\t(net " + std::to_string(number) + " \"" + name + "\")\n";
    for (const auto& fp : footprints_) {
      // Picks the side for the courtyard, the fields and the surface-mount pads. Any layer other
      // than exactly "B.Cu" counts as front.
      const bool back = fp.layer == "B.Cu";
      out += "\t(footprint \"Test:Part\"\n";
      if (fp.locked) out += "\t\t(locked yes)\n";
      out += "\t\t(layer \"" + fp.layer + "\")\n\t\t(uuid \"" + uuid() + "\")\n";
      out += "\t\t(at " + num(fp.x) + " " + num(fp.y) + (fp.angle != 0 ? " " + num(fp.angle) : "") + ")\n";
      out += property("Reference", fp.reference, back);
      if (!fp.value.empty()) out += property("Value", fp.value, back);
      if (fp.courtyard) {
        const auto& c = *fp.courtyard;
        out += "\t\t(fp_rect\n\t\t\t(start " + num(c[0]) + " " + num(c[1]) + ")\n\t\t\t(end " + num(c[2]) + " " +
               num(c[3]) +
               ")\n\t\t\t(stroke\n\t\t\t\t(width 0.05)\n\t\t\t\t(type solid)\n\t\t\t)\n\t\t\t(fill "
               "no)\n\t\t\t(layer \"" +
               std::string(back ? "B" : "F") + ".CrtYd\")\n\t\t\t(uuid \"" + uuid() + "\")\n\t\t)\n";
      }
      for (const auto& pad : fp.pads) {
        out += "\t\t(pad \"" + pad.number + "\" " + (pad.through_hole ? "thru_hole circle" : "smd roundrect") +
               "\n\t\t\t(at " + num(pad.x) + " " + num(pad.y) + ")\n\t\t\t(size " + num(pad.w) + " " + num(pad.h) +
               ")\n";
        // A through-hole pad reaches all copper layers, so the footprint's side doesn't matter to
        // it. Its drill stays 0.3 whatever the pad size.
        if (pad.through_hole)
          out += "\t\t\t(drill 0.3)\n\t\t\t(layers \"*.Cu\" \"*.Mask\")\n";
        else
          out += std::string("\t\t\t(layers \"") + (back ? "B" : "F") + ".Cu\")\n";
        // The lookup can't fail, since the first loop gathered the name of every pad that has a
        // net.
        if (!pad.net.empty()) out += "\t\t\t(net " + std::to_string(nets.at(pad.net)) + " \"" + pad.net + "\")\n";
        out += "\t\t\t(uuid \"" + uuid() + "\")\n\t\t)\n";
      }
      out += "\t)\n";
    }
    for (const auto& e : edges_) out += e;
    out += ")\n";
    return out;
  }

 private:
  // Not const, because the field takes the next id from the shared counter.
  std::string property(const char* name, const std::string& value, bool back) {
    return std::string("\t\t(property \"") + name + "\" \"" + value + "\"\n\t\t\t(at 0 0 0)\n\t\t\t(layer \"" +
           (back ? "B" : "F") + ".Fab\")\n\t\t\t(uuid \"" + uuid() + "\")\n\t\t)\n";
  }
  // Increments before use, so after text() resets the counter the first id ends in 000000001001.
  std::string uuid() {
    char buf[48];
    std::snprintf(buf, sizeof buf, "5a1e0000-0000-4000-8000-%012d", ++uuids_);
    return buf;
  }
  std::vector<TestFootprint> footprints_;
  std::vector<std::string> edges_;
  int uuids_ = 0;
};

// A two-pad capacitor between `net_a` and `net_b`, courtyard 1.6 x 0.8 mm.
inline TestFootprint capacitor(std::string ref, std::string value, double x, double y, std::string net_a = "+3V3",
                               std::string net_b = "GND") {
  TestFootprint fp{std::move(ref), std::move(value), x, y};
  fp.courtyard = std::array<double, 4>{-0.8, -0.4, 0.8, 0.4};
  // With the default 0.5 mm pads the copper spans -0.65 to 0.65 in x, inside the courtyard's -0.8
  // to 0.8.
  fp.pads = {{"1", -0.4, 0, std::move(net_a)}, {"2", 0.4, 0, std::move(net_b)}};
  return fp;
}

// An IC whose courtyard is 4 x 4 mm, with one pad per net.
inline TestFootprint ic(std::string ref, double x, double y, std::vector<std::string> nets = {"+3V3", "GND"}) {
  TestFootprint fp{std::move(ref), "MCU", x, y};
  fp.courtyard = std::array<double, 4>{-2, -2, 2, 2};
  // Pads run in one row along the top edge at 0.5 mm steps, numbered from 1: two nets land at x =
  // -1.5 and -1. Seven fit, the last at 1.5; an eighth would be centred on the courtyard edge at
  // 2.
  double px = -1.5;
  int n = 0;
  for (auto& net : nets) {
    fp.pads.push_back({std::to_string(++n), px, -1.5, std::move(net)});
    px += 0.5;
  }
  return fp;
}

}  // namespace tolvane::core::placement_test
