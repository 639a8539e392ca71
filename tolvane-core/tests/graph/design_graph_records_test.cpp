// The design graph's records and look-ups, the XML netlist reader, the
// hierarchy walk with its fingerprint, and the board pad index.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>

#include "../support/refusal_answer.hpp"
#include "../support/test_support.hpp"
#include "tolvane_core/kicad/cli/args.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_sexp/parse_counts.hpp"
#include "tolvane_sexp/parser.hpp"

namespace fs = std::filesystem;
using namespace tolvane::core;
using tolvane::test::read_text;
using tolvane::test::TempDir;
using tolvane::test::write_text;

namespace {

fs::path graph_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// A netlist in KiCad's form from compact part and net lines.
std::string netlist_text(const std::vector<std::string>& refs,
                         const std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>& nets,
                         const std::string& net_extra = "") {
  // The tool string given here is what the graph later reports as its exporter. Names and
  // references are pasted in as they are, so a quote or backslash in one would break the quoted
  // text around it.
  std::string t = "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) (components";
  // Each part sits on the root sheet, with "/" as both its sheet names and its tstamps, so a graph
  // built from this text knows no other sheet unless a test adds one.
  for (const auto& r : refs) t += " (comp (ref \"" + r + "\") (value \"v\") (sheetpath (names \"/\") (tstamps \"/\")))";
  t += ") (nets";
  // Net codes count from 1 while positions in the graph count from 0: the first net listed has
  // code 1 and is found at position 0.
  int code = 1;
  for (const auto& [name, nodes] : nets) {
    // net_extra lands between the name and the nodes of each net, so it must be a whole bracketed
    // item with its own leading space, such as the class entry used further down.
    t += " (net (code \"" + std::to_string(code++) + "\") (name \"" + name + "\")" + net_extra;
    for (const auto& [ref, pin] : nodes)
      t += " (node (ref \"" + ref + "\") (pin \"" + pin + "\") (pintype \"passive\"))";
    t += ")";
  }
  return t + "))";
}

// Takes text to graph through the same reader and assembler the tests are about. The last
// argument, 7, comes back as built_ms; the paths and the hash are fixed placeholders that need no
// file on disk.
std::shared_ptr<DesignGraph> assemble(const std::string& text) {
  auto netlist = tolvane::sexp::read_kicad_netlist(text);
  EXPECT_TRUE(netlist) << netlist.error().message();
  auto graph = assemble_design_graph("/p/board.kicad_sch", "hash", {"/p/board.kicad_sch"}, std::move(*netlist), 7);
  EXPECT_TRUE(graph) << graph.error().message();
  return *graph;
}

// Each name gets a pin of R1 to itself: the first net has pin 1, the second pin 2. One pin shared
// by all would put it on several nets and make R1 ambiguous. The position of a net in the graph is
// its index in names.
std::shared_ptr<DesignGraph> with_nets(const std::vector<std::string>& names) {
  std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>> nets;
  int pin = 1;
  for (const auto& n : names) nets.push_back({n, {{"R1", std::to_string(pin++)}}});
  return assemble(netlist_text({"R1"}, nets));
}

// Works out the expected digest apart from the code under test, so a fingerprint test can spell
// out the exact bytes it believes were hashed.
std::string sha256_hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte goes first, so 0x3A is written "3a" and a value below 16 keeps its
    // leading zero.
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xF];
  }
  return out;
}

// A result without text gives an empty string, so a comparison fails with a message and nothing
// empty is dereferenced.
std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }
// The failure is first turned into a call result, so the tests compare the whole JSON answer and
// not just the error's message.
std::string text_of(const tolvane::Error& failure) { return text_of(tolvane::test::answer_of(failure)); }

}  // namespace

TEST(DesignGraphRecords, IndexesAndAmbiguousReferences) {
  // R1 twice, an unannotated U?, and C1 whose pin 1 sits on two nets.
  auto g = assemble(netlist_text({"R1", "C1", "R1", "U?", "J1"},
                                 {{"A", {{"R1", "1"}, {"C1", "1"}, {"U?", "1"}}},
                                  {"B", {{"R1", "2"}, {"C1", "1"}, {"J1", "1"}}},
                                  {"B", {{"J1", "2"}}}}));
  EXPECT_EQ(g->exporter, "Eeschema 9.0.3");
  EXPECT_EQ(g->built_ms, 7u);
  EXPECT_EQ(g->part_index.at("R1"), 2u);  // the later of the two
  // Two nets are called B, at positions 1 and 2. As with parts, the name leads to the later one,
  // while both stay in the graph under their positions.
  EXPECT_EQ(g->net_index.at("B"), 2u);
  // There are three separate causes here: R1 is listed twice, U? is not annotated, and C1 has one
  // pin on two nets. J1 is on two nets as well, but by different pins, which is ordinary.
  EXPECT_EQ(g->ambiguous_references, (std::set<std::string>{"C1", "R1", "U?"}));
  // An ambiguous reference loses all its pin entries, even those that look clear by themselves,
  // such as R1's pin 1, which appears on net A alone.
  for (const char* ref : {"R1", "C1", "U?"})
    for (const auto& [key, net] : g->pin_net) EXPECT_NE(key.reference, ref) << "pin_net has " << ref;
  EXPECT_EQ(g->pin_net.at(PinKey{"J1", "1"}), 1u);
  EXPECT_EQ(g->pin_net.at(PinKey{"J1", "2"}), 2u);
  // The nets of a part are kept for ambiguous references too: both parts called R1 share one set,
  // which holds positions 0 and 1.
  EXPECT_EQ(g->nets_of_part.at("R1"), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(g->nets_of_part.at("C1"), (std::set<std::size_t>{0, 1}));
  EXPECT_EQ(g->nets_of_part.at("U?"), (std::set<std::size_t>{0}));

  // Here U? is listed once and has one pin on one net, so neither a repeat nor a shared pin is
  // involved: the unannotated reference is enough by itself.
  auto only = assemble(netlist_text({"U?"}, {{"A", {{"U?", "1"}}}}));
  EXPECT_EQ(only->ambiguous_references, (std::set<std::string>{"U?"}));
}

// KiCad lists each pin whose number is empty as a pin of its own on a net of
// its own (U1's A, B and an unnamed one): none is keyed by the empty number,
// whose net would be another pin's, and the part is not taken for two.
TEST(DesignGraphRecords, PinsWithAnEmptyNumberAreThePartsOwnAndUnkeyed) {
  // U1 has a pin with an empty number on the nets at positions 0, 2 and 3. Counted as one pin it
  // would be on three nets, the condition that made C1 ambiguous in the test before.
  auto g = assemble(netlist_text({"U1", "U2", "R1"}, {{"Net-(U1-A)", {{"U1", ""}, {"U2", ""}}},
                                                      {"Net-(U1-C)", {{"U1", "1"}, {"R1", "2"}}},
                                                      {"unconnected-(U1-B-Pad)", {{"U1", ""}}},
                                                      {"unconnected-(U1-Pad)", {{"U1", ""}}}}));
  EXPECT_TRUE(g->ambiguous_references.empty());
  EXPECT_FALSE(g->pin_net.contains(PinKey{"U1", ""}));
  EXPECT_FALSE(g->pin_net.contains(PinKey{"U2", ""}));
  EXPECT_EQ(g->pin_net.at(PinKey{"U1", "1"}), 1u);
  // Nets reached through unnumbered pins still count for the part. Positions 0, 2 and 3 are known
  // for U1 only here, since pin_net has no key for them.
  EXPECT_EQ(g->nets_of_part.at("U1"), (std::set<std::size_t>{0, 1, 2, 3}));
}

TEST(DesignGraphRecords, BrokenInvariantsEndOneCallNotTheProcess) {
  auto g = assemble(netlist_text({"R1"}, {{"A", {{"R1", "1"}}}}));
  auto part = part_by_reference(*g, "R1");
  ASSERT_TRUE(part);
  EXPECT_EQ((*part)->reference, "R1");
  auto missing = part_by_reference(*g, "R9");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message().find("\"R9\""), std::string::npos);
  ASSERT_TRUE(net_at(*g, 0));
  // With one net, 0 is the last valid position and 1 the first invalid one, so this checks the
  // exact edge. The answer is an error value that the caller can report.
  auto out_of_range = net_at(*g, 1);
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().message(), "net position 1 is out of range: the design graph has 1 nets");

  // A netlist that names a part it does not list never becomes a graph.
  tolvane::sexp::KicadNetlist netlist;
  // The netlist is filled in by hand and given to the assembler directly, because assemble() above
  // treats a refusal as a test failure.
  netlist.tool = "Eeschema 9.0.3";
  netlist.components.push_back({});
  netlist.components[0].reference = "R1";
  // The values of a node are reference, pin number, pin type, pin function and the no-connect
  // mark. R1 is listed and Q7 is not, and that one stray node refuses the whole netlist.
  netlist.nets.push_back({"A", {{"R1", "1", "passive", std::nullopt, false}, {"Q7", "2", "passive", std::nullopt, false}}});
  auto refused = assemble_design_graph("/p/x.kicad_sch", "h", {}, netlist, 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "net A refers to unknown component Q7");
}

TEST(DesignGraphRecords, ResolveNetName) {
  // The order matters, as the cases expect positions in this list: "/VIN" is 0 and "GND" is 4.
  auto g = with_nets({"/VIN", "/Power/VIN", "A{slash}B", "/Sheet/A{slash}B", "GND", "/Power/vin_sense"});
  struct Case {
    std::string name;
    std::optional<std::size_t> position;
    std::string error;
  };
  // A full name wins first: "/VIN" is 0, and "A/B" is 2 once {slash} is read as a slash, although
  // "/Sheet/A{slash}B" ends the same way. After that a name may match the end of a path, so
  // "Power/VIN" is 1, but "VIN" ends two nets and is refused with sorted candidates. Case counts
  // when resolving: "vin" finds nothing and merely lists similar names, in net order. An empty
  // name gets no suggestions, though it is contained in every name.
  const std::vector<Case> cases{
      {"GND", 4, ""},
      {"/VIN", 0, ""},
      {"Power/VIN", 1, ""},
      {"A/B", 2, ""},
      {"/Sheet/A{slash}B", 3, ""},
      {"VIN", std::nullopt,
       R"({"error":{"candidates":["/Power/VIN","/VIN"],"kind":"ambiguous_target","target":"VIN"},)"
       R"("message":"Net 'VIN' matches more than one net: [\"/Power/VIN\", \"/VIN\"]"})"},
      {"vin", std::nullopt,
       R"({"error":{"field":"net","kind":"invalid_argument","reason":"no net with this name in KiCad's netlist"},)"
       R"("message":"No net named 'vin'. Similar names: [\"/VIN\", \"/Power/VIN\", \"/Power/vin_sense\"]"})"},
      {"", std::nullopt,
       R"({"error":{"field":"net","kind":"invalid_argument","reason":"no net with this name in KiCad's netlist"},)"
       R"("message":"No net named ''. Similar names: []"})"},
  };
  for (const auto& c : cases) {
    auto r = resolve_net_name(*g, c.name);
    // A case with a position must resolve, and its error text is unused. The others must fail with
    // precisely the answer given.
    if (c.position) {
      ASSERT_TRUE(r) << c.name << ": " << text_of(r.error());
      EXPECT_EQ(*r, *c.position) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(refusal_of(r.error()));
      EXPECT_EQ(text_of(r.error()), c.error) << c.name;
    }
  }
  // At most eight similar names, in net order.
  std::vector<std::string> many;
  // All ten names contain "data", so "DAT" is similar to each, yet equal to none and the end of
  // none.
  for (int i = 0; i < 10; ++i) many.push_back("/S" + std::to_string(i) + "/data");
  auto r = resolve_net_name(*with_nets(many), "DAT");
  ASSERT_FALSE(r);
  // The bracket straight after S7 shows that the list stops there: S0 to S7 are the eight names,
  // and S8 and S9 are left out.
  EXPECT_NE(text_of(r.error()).find(R"(\"/S7/data\"]")"), std::string::npos) << text_of(r.error());
}

TEST(DesignGraphRecords, PinDescriptionBusNamesSwitchPins) {
  // The parts come as number, function, type, then the no-connect mark. A missing function is left
  // out, and so is one that repeats the pin number, as in the third check.
  EXPECT_EQ(pin_description({"R1", "1", "power_in", "VIN", false}), "1 VIN power_in");
  EXPECT_EQ(pin_description({"R1", "2", "passive", std::nullopt, false}), "2 passive");
  EXPECT_EQ(pin_description({"R1", "1", "passive", "1", false}), "1 passive");
  EXPECT_EQ(pin_description({"U1", "3", "passive", "NC", true}), "3 NC passive no_connect");

  // A bus is recognised by a range with two dots, or by a group in braces, with or without a
  // prefix, whose members are parted by spaces.
  for (const char* bus : {"DATA[0..7]", "{A B}", "I2C{SDA SCL}", "/S/D[0..3]"}) EXPECT_TRUE(looks_like_bus_name(bus)) << bus;
  // Braces after "_", "~" or "^" are text markup and "D[3]" is a single wire, so these are not
  // buses. "[..]" is the odd one in the list: the comparison expects true for it alone, since a
  // range counts even without bounds.
  for (const char* signal : {"V_{OUT}", "~{RESET}", "D[3]", "x^{2}", "", "[..]"})
    EXPECT_EQ(looks_like_bus_name(signal), std::string_view(signal) == "[..]") << signal;

  auto pin = [](std::optional<std::string> fn, std::string type) { return DesignPin{"U1", "5", type, fn, false}; };
  // The name is not enough: a pin called SW that is bidirectional does not count, while the same
  // kind of name on a passive pin does. A pin without a function cannot count either.
  EXPECT_FALSE(is_switch_node_pin(pin("SW", "bidirectional")));
  EXPECT_FALSE(is_switch_node_pin(pin(std::nullopt, "passive")));
  for (const char* name : {"LX2", "sw2", "Lx_1", "V_SW", "PHASE", "PH", "VSW"})
    EXPECT_TRUE(is_switch_node_pin(pin(name, "passive"))) << name;
  // The whole name has to fit. A number may follow, as in "LX2" or "Lx_1", but other letters may
  // not, so "SWDIO" and "LXA" fail. "PB6/SW" fails too, although SW is one of its alternatives.
  for (const char* name : {"SWDIO", "VIN", "PB6/SW", "LXA"}) EXPECT_FALSE(is_switch_node_pin(pin(name, "passive"))) << name;

  struct Split {
    const char* name;
    const char* stem;
    const char* index;
  };
  // The index is the text after the last underscore or, without one, the digits at the end:
  // "VIN_EN" gives VIN and EN, "SW2" gives SW and 2. Only the text before a slash is used, other
  // underscores and braces are dropped, and a name of digits has an empty stem. Upper-casing can
  // lengthen the stem, as ß becomes SS.
  for (const Split& s : std::vector<Split>{{"SW2", "SW", "2"},  {"LX_1", "LX", "1"},   {"l", "L", ""},
                                           {"V_IN_1", "VIN", "1"}, {"PB6/SW", "PB", "6"}, {"~{SHDN}", "~SHDN", ""},
                                           {"12", "", "12"},     {"VIN_EN", "VIN", "EN"}, {"stra\xC3\x9F" "e", "STRASSE", ""}}) {
    auto parts = split_pin_name(s.name);
    EXPECT_EQ(parts.stem, s.stem) << s.name;
    EXPECT_EQ(parts.index, s.index) << s.name;
  }
}

TEST(DesignGraphRecords, FullUnicodeCaseMapping) {
  // The literal is split before the "e" because a hex escape takes in all hex digits that follow
  // it, and "e" is one.
  EXPECT_EQ(cli::unicode_upper("stra\xC3\x9F" "e \xC3\xA9\xCE\xBC"), "STRASSE \xC3\x89\xCE\x9C");  // ß é μ
  EXPECT_EQ(cli::unicode_lower("\xC3\x80\xC3\x89 KiCad"), "\xC3\xA0\xC3\xA9 kicad");  // ÀÉ
  EXPECT_EQ(cli::unicode_lower("A\xFF" "B"), "a\xFF" "b");  // not UTF-8: ASCII only, no byte lost
  // Similar names of a net that is not found are matched ignoring case, beyond ASCII too.
  auto g = with_nets({"/\xC3\x89TAGE/OUT"});
  auto r = resolve_net_name(*g, "\xC3\xA9tage");
  ASSERT_FALSE(r);
  EXPECT_NE(text_of(r.error()).find("Similar names: [\\\"/\xC3\x89TAGE/OUT\\\"]"), std::string::npos) << text_of(r.error());
}

TEST(DesignGraphRecords, SheetFormsClassesAndSlashes) {
  // The first segment, the root's own, is dropped and a closing slash added: "/root/a" becomes
  // "/a/". A path with nothing after the root is "/".
  EXPECT_EQ(instance_path_to_tstamps("/root/a"), "/a/");
  EXPECT_EQ(instance_path_to_tstamps("/root/a/b"), "/a/b/");
  EXPECT_EQ(instance_path_to_tstamps("/root"), "/");
  EXPECT_EQ(instance_path_to_tstamps("/"), "/");
  EXPECT_EQ(instance_path_to_tstamps(""), "/");
  // After the leading slash the first segment is empty, and that empty one is dropped as the root,
  // so "a" survives here, unlike in "/root/a".
  EXPECT_EQ(instance_path_to_tstamps("//a/b"), "/a/b/");

  EXPECT_EQ(unescape_netlist_slash("/S/A{slash}B{slash}"), "/S/A/B/");

  // One class entry can name several classes, parted by commas. Each is matched as a whole and
  // ignoring case, so "POWER" is found and "Pow" is not.
  auto g = assemble(netlist_text({"R1"}, {{"A", {{"R1", "1"}}}}, " (class \"Power, Default\")"));
  EXPECT_TRUE(net_class_in_design(*g, "default"));
  EXPECT_TRUE(net_class_in_design(*g, "POWER"));
  EXPECT_FALSE(net_class_in_design(*g, "Pow"));
  // The classes are listed in sorted order, so Default comes before Power although the netlist has
  // them the other way round.
  EXPECT_EQ(text_of(netclass_not_in_design("HV", *g)),
            R"({"error":{"field":"netclass","kind":"invalid_argument","reason":"not in this design; it has {\"Default\", \"Power\"}"},)"
            R"("message":"netclass 'HV' is not in this design. It has: {\"Default\", \"Power\"}"})");

  // This part is in off_board_parts and not in parts. The first refusal below is given parts alone
  // and offers just "/"; the second gets the whole graph and offers "/Mech/" as well.
  DesignPart off;
  off.reference = "H1";
  off.sheet_names = "/Mech/";
  g->off_board_parts.push_back(off);
  EXPECT_EQ(text_of(sheet_not_in_design("Nope", g->parts)),
            R"({"error":{"field":"sheet","kind":"invalid_argument","reason":"not in this design; it has {\"/\"}"},)"
            R"("message":"sheet 'Nope' is not in this design. It has: {\"/\"}"})");
  EXPECT_NE(text_of(sheet_not_in_any_part("Nope", *g)).find(R"(It has: {\"/\", \"/Mech/\"})"), std::string::npos);
}

// ---- XML netlist ----

namespace {
std::string xml(const std::string& comps) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export version=\"E\"><components>" + comps +
         "</components></export>";
}
// Just the reference is filled in, which is enough for the reader to tell the parts it should
// skip.
std::vector<DesignPart> known(std::initializer_list<const char*> refs) {
  std::vector<DesignPart> out;
  for (const char* r : refs) {
    out.emplace_back();
    out.back().reference = r;
  }
  return out;
}
}  // namespace

TEST(XmlNetlist, ReadsOnlyTheNewParts) {
  auto parts = read_xml_netlist(read_text(graph_fixtures() / "board.xml"), known({"R1", "R2", "C1", "U1"}));
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 1u);
  const DesignPart& h1 = parts->front();
  EXPECT_EQ(h1.reference, "H1");
  EXPECT_EQ(h1.value, "MountingHole");
  EXPECT_EQ(h1.footprint, "MountingHole:MountingHole_3.2mm_M3");
  // A bare ampersand is not allowed in XML text, so this also shows that escaped characters come
  // back decoded.
  EXPECT_EQ(h1.description, "Mounting hole & keep-out");
  EXPECT_EQ(h1.sheet_names, "/");
  EXPECT_EQ(h1.sheet_tstamps, "/");
  EXPECT_EQ(h1.sheetfile, "board.kicad_sch");
  EXPECT_TRUE(h1.exclude_from_bom);
  EXPECT_FALSE(h1.dnp);
  // A field with no text is kept with an empty value, so Note is present. Footprint appears among
  // the fields as well as in the part's own member.
  EXPECT_EQ(h1.fields, (std::map<std::string, std::string>{{"Footprint", "MountingHole:MountingHole_3.2mm_M3"}, {"Note", ""}}));
  EXPECT_TRUE(h1.variants.empty());
}

TEST(XmlNetlist, PartShapesAndRefusals) {
  // Known parts are skipped unchecked; a repeated new reference gives one part, the first.
  auto parts = read_xml_netlist(xml("<comp ref=\"R1\"/>"
                                    "<comp ref=\"X1\"><value></value><footprint>   </footprint><description/>"
                                    "<property name=\"dnp\" value=\"no\"/><property name=\"Sheetfile\"/>"
                                    "<sheetpath names=\"/A/\"/></comp>"
                                    "<comp ref=\"X1\"><value>second</value></comp>"
                                    "<comp ref=\"X2\"><value> 1k </value><footprint> R:R_0603 </footprint>"
                                    "<fields><field>nameless</field><field name=\"F\">a</field><field name=\"F\">b</field></fields>"
                                    "<sheetpath names=\"/\" tstamps=\"/\"/></comp>"),
                                known({"R1"}));
  ASSERT_TRUE(parts) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  const DesignPart& x1 = (*parts)[0];
  // An empty value stays an empty string, whereas a blank footprint or an empty description counts
  // as absent.
  EXPECT_EQ(x1.value, "");
  EXPECT_FALSE(x1.footprint);
  EXPECT_FALSE(x1.description);
  // The property's presence sets the flag; its value, "no" here, has no say.
  EXPECT_TRUE(x1.dnp);
  EXPECT_FALSE(x1.sheetfile);
  // A sheet path may lack its tstamps, but not its names: the refusals below include that case.
  EXPECT_FALSE(x1.sheet_tstamps);
  const DesignPart& x2 = (*parts)[1];
  EXPECT_EQ(x2.value, " 1k ");
  // Spaces around real text are kept; a footprint is dropped just when it is blank throughout.
  EXPECT_EQ(x2.footprint, " R:R_0603 ");
  // A field without a name is dropped, and of two fields with one name the last wins, the reverse
  // of repeated parts, where the first does.
  EXPECT_EQ(x2.fields, (std::map<std::string, std::string>{{"F", "b"}}));

  // This R1 has no sheet, which would refuse a new part. It passes because known parts are skipped
  // before that check.
  auto all_known = read_xml_netlist(xml("<comp ref=\"R1\"/>"), known({"R1"}));
  ASSERT_TRUE(all_known);
  EXPECT_TRUE(all_known->empty());

  struct Refusal {
    std::string text;
    std::string error;
  };
  // The components section must be a direct child of the root, so one nested in another element is
  // not found. A document type is refused even when its entity is never used. The unclosed text
  // has 20 characters, and offsets count from 0, so 19 points at its last one.
  const std::vector<Refusal> refusals{
      {xml("<comp ref=\"R1\"/><comp><sheetpath names=\"/\"/></comp>"), "a part has no reference"},
      {xml("<comp ref=\"X1\"><value>v</value></comp>"), "X1 has no sheet"},
      {xml("<comp ref=\"X1\"><sheetpath tstamps=\"/\"/></comp>"), "X1 has no sheet name"},
      {"<export><parts><components><comp ref=\"X1\"/></components></parts></export>", "it has no components section"},
      {"<?xml version=\"1.0\"?>\n<!DOCTYPE export [<!ENTITY big \"lots\">]>\n<export><components/></export>",
       "the document declares a document type"},
      {"<export><components>", "Start-end tags mismatch at offset 19"},
      {"<export/><export/>", "the document must have exactly one root element"},
  };
  for (const auto& r : refusals) {
    auto read = read_xml_netlist(r.text, known({"R1"}));
    ASSERT_FALSE(read) << r.text;
    EXPECT_EQ(read.error().message(), r.error) << r.text;
  }
}

// ---- hierarchy walk and fingerprint ----

namespace {
// Each pair is a sheet's uuid and its file; the uuid serves as the sheet's name too. The file is
// written just as given, so a relative one is resolved from the folder of the file that holds the
// sheet.
std::string sheet_file(const std::string& uuid, const std::vector<std::pair<std::string, std::string>>& sheets = {}) {
  std::string t = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n\t(uuid \"" +
                  uuid + "\")\n\t(paper \"A4\")\n\t(lib_symbols)\n";
  for (const auto& [sheet_uuid, file] : sheets)
    t += "\t(sheet\n\t\t(at 10 10)\n\t\t(size 10 10)\n\t\t(uuid \"" + sheet_uuid +
         "\")\n\t\t(property \"Sheetname\" \"" + sheet_uuid + "\"\n\t\t\t(at 10 9 0)\n\t\t)\n\t\t(property \"Sheetfile\" \"" +
         file + "\"\n\t\t\t(at 10 21 0)\n\t\t)\n\t)\n";
  return t + ")\n";
}
}  // namespace

TEST(DesignHierarchy, BreadthFirstEachFileOnce) {
  tolvane::test::IsolatedState state;
  TempDir t;
  write_text(t / "p/top.kicad_sch", sheet_file("top", {{"s1", "a.kicad_sch"}, {"s2", "sub/b.kicad_sch"}, {"s3", "a.kicad_sch"}}));
  write_text(t / "p/a.kicad_sch", sheet_file("a", {{"s4", "deep.kicad_sch"}, {"s5", "top.kicad_sch"}}));
  // Looked up beside sub/b.kicad_sch, not beside the root; the second path
  // text for deep.kicad_sch counts as a file of its own (paths are not made
  // canonical), and a's sheet back to the root ends that branch.
  write_text(t / "p/sub/b.kicad_sch", sheet_file("b", {{"s6", "c.kicad_sch"}, {"s7", "../deep.kicad_sch"}}));
  write_text(t / "p/sub/c.kicad_sch", sheet_file("c"));
  write_text(t / "p/deep.kicad_sch", sheet_file("d"));
  fs::create_directories(t / "p/top.kicad_pro");  // a folder, not a project file
  auto files = walk_design_hierarchy(t / "p/top.kicad_sch");
  ASSERT_TRUE(files) << files.error().describe();
  // The root comes first, then its own sheets a and sub/b, then the sheets of a, then those of b.
  // That is why deep stands before c, and why the second mention of a adds nothing.
  EXPECT_EQ(*files, (std::vector<fs::path>{t / "p/top.kicad_sch", t / "p/a.kicad_sch", t / "p/sub/b.kicad_sch",
                                           t / "p/deep.kicad_sch", t / "p/sub/c.kicad_sch", t / "p/sub/../deep.kicad_sch"}));

  write_text(t / "q/alone.kicad_sch", sheet_file("alone"));
  write_text(t / "q/alone.kicad_pro", "{}");
  auto alone = walk_design_hierarchy(t / "q/alone.kicad_sch");
  ASSERT_TRUE(alone);
  // A real project file with the root's name is part of the design and follows the sheets.
  EXPECT_EQ(*alone, (std::vector<fs::path>{t / "q/alone.kicad_sch", t / "q/alone.kicad_pro"}));

  write_text(t / "r/top.kicad_sch", sheet_file("top", {{"s1", "gone.kicad_sch"}}));
  auto missing = walk_design_hierarchy(t / "r/top.kicad_sch");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().describe().starts_with("reading sheet " + (t / "r" / "gone.kicad_sch").string() + ": IO error: "))
      << missing.error().describe();
  // The sheet now exists but is cut off, so the same walk gets past reading and fails at parsing,
  // still naming the sheet at fault.
  write_text(t / "r/gone.kicad_sch", "(kicad_sch (version");
  auto broken = walk_design_hierarchy(t / "r/top.kicad_sch");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().describe().starts_with("reading sheet " + (t / "r" / "gone.kicad_sch").string() + ": Parse error"))
      << broken.error().describe();
}

// The trees held of the texts the files hold are the walk's parses: each
// is taken, not parsed again; one held of a text the file no longer holds
// is left, and the file's text as it stands is parsed and walked.
TEST(DesignHierarchy, HeldTreesOfTheFilesTextsAreTaken) {
  tolvane::test::IsolatedState state;
  TempDir t;
  write_text(t / "p/top.kicad_sch", sheet_file("top", {{"s1", "a.kicad_sch"}}));
  write_text(t / "p/a.kicad_sch", sheet_file("a"));
  tolvane::schematic::ParsedSchematicFiles held;
  // The trees are held under canonical paths and made from the texts as they are now, before
  // a.kicad_sch is rewritten below. That rewrite is what makes the tree of a out of date.
  for (const char* file : {"p/top.kicad_sch", "p/a.kicad_sch"})
    held.trees.emplace_back(fs::canonical(t / file), *tolvane::sexp::sexp_parse(read_text(t / file)));
  write_text(t / "p/a.kicad_sch", sheet_file("a", {{"s2", "b.kicad_sch"}}));
  write_text(t / "p/b.kicad_sch", sheet_file("b"));

  // Created after the held trees were parsed, so that those two parses are not in its count.
  tolvane::sexp::ParseRecorder recorder;
  std::vector<WalkedSheet> walked;
  auto files = walk_design_hierarchy(t / "p/top.kicad_sch", &walked, &held);
  ASSERT_TRUE(files) << files.error().describe();
  EXPECT_EQ(*files, (std::vector<fs::path>{t / "p/top.kicad_sch", t / "p/a.kicad_sch", t / "p/b.kicad_sch"}));
  // a's text and b's are parsed; top's tree is the one held.
  EXPECT_EQ(recorder.documents(), 2u);
  ASSERT_EQ(walked.size(), 3u);
  // The walk hands over the trees it used, in file order, and each must match the text on disk,
  // including the rewritten one.
  for (const WalkedSheet& sheet : walked) EXPECT_EQ(sheet.tree.text(), read_text(sheet.file)) << sheet.file;
  // Taking a tree removes it from held, so top is gone from there, while the outdated tree of a
  // was passed over and remains.
  EXPECT_FALSE(held.find(t / "p/top.kicad_sch"));
  ASSERT_TRUE(held.find(t / "p/a.kicad_sch"));
}

TEST(DesignFingerprint, StreamOrderKeysAndLineEndings) {
  TempDir t;
  write_text(t / "p/b.kicad_sch", "B\r\n");
  write_text(t / "p/a.kicad_sch", "A\n");
  write_text(t / "p/sub/c.kicad_sch", "C\rX");
  // The files are deliberately out of key order, and are reversed further down: the hash must not
  // depend on the order in which they are passed.
  std::vector<fs::path> files{t / "p/b.kicad_sch", t / "p/sub/c.kicad_sch", t / "p/a.kicad_sch"};
  // printf 'a.kicad_sch\0A\n\0b.kicad_sch\0B\n\0sub/c.kicad_sch\0C\nX\0' | sha256sum
  const std::string golden = "bf9ab666065561be3be0e36ae648acc7b3cb5b36e77c45ae1b0b4ae7ea6c3716";
  auto h = hash_design_files(t / "p", files);
  ASSERT_TRUE(h) << h.error().describe();
  EXPECT_EQ(*h, golden);
  std::reverse(files.begin(), files.end());
  EXPECT_EQ(*hash_design_files(t / "p", files), golden);

  // The same design elsewhere, with other line endings, hashes the same.
  write_text(t / "moved/deeper/b.kicad_sch", "B\n");
  write_text(t / "moved/deeper/a.kicad_sch", "A\r\n");
  write_text(t / "moved/deeper/sub/c.kicad_sch", "C\r\nX");
  EXPECT_EQ(*hash_design_files(t / "moved/deeper", {t / "moved/deeper/a.kicad_sch", t / "moved/deeper/b.kicad_sch",
                                                    t / "moved/deeper/sub/c.kicad_sch"}),
            golden);
  // One changed character in one file has to give another hash, so the equality above does not
  // come from the contents being ignored.
  write_text(t / "moved/deeper/sub/c.kicad_sch", "C\r\nY");
  EXPECT_NE(*hash_design_files(t / "moved/deeper", {t / "moved/deeper/a.kicad_sch", t / "moved/deeper/b.kicad_sch",
                                                    t / "moved/deeper/sub/c.kicad_sch"}),
            golden);

  EXPECT_EQ(*design_file_key(t / "p/sub/c.kicad_sch", t / "p"), "sub/c.kicad_sch");
  // The path is compared as text and not resolved: it begins with the root, so the rest,
  // "../x.kicad_sch", is its key. The next path does not begin with the root and gets an error.
  EXPECT_EQ(*design_file_key(t / "p/../x.kicad_sch", t / "p"), "../x.kicad_sch");
  EXPECT_EQ(design_file_key(t / "elsewhere/x.kicad_sch", t / "p").error().message(), "walked file outside the root");
  EXPECT_EQ(*design_file_key("./sub.kicad_sch", design_root_folder("top.kicad_sch")), "sub.kicad_sch");

  // A file outside the root is keyed by its whole path.
  write_text(t / "lib/x.kicad_sch", "X\r\n");
  // Each file adds its key, a NUL, its text and another NUL. The NULs are built as one-character
  // strings because a literal added to a string ends at its first NUL.
  std::string stream = tolvane::test::shown_path(t / "lib/x.kicad_sch") + std::string(1, '\0') + "X\n" + std::string(1, '\0');
  EXPECT_EQ(*hash_design_files(t / "p", {t / "lib/x.kicad_sch"}), sha256_hex(stream));

  auto gone = hash_design_files(t / "p", {t / "p/none.kicad_pcb"});
  ASSERT_FALSE(gone);
  // The message names the file by its key below the root and not by its full path.
  EXPECT_TRUE(gone.error().describe().starts_with("reading none.kicad_pcb: IO error: ")) << gone.error().describe();

  // CR LF and a lone CR are each one LF, however they follow one another.
  write_text(t / "q/e.kicad_sch", "a\r\nb\rc\n\r\r\n");
  // After "c" come LF, CR and CR LF, which make three line ends. An LF followed by a CR is two of
  // them; just the pair CR LF counts as one.
  EXPECT_EQ(*hash_design_files(t / "q", {t / "q/e.kicad_sch"}),
            sha256_hex("e.kicad_sch" + std::string(1, '\0') + "a\nb\nc\n\n\n" + std::string(1, '\0')));
}

// ---- board pads ----

TEST(BoardPadIndex, RowsByNetThenBoardOrder) {
  tolvane::test::IsolatedState state;
  auto index = read_board_pad_index(graph_fixtures() / "project/board.kicad_pcb");
  ASSERT_TRUE(index) << index.error().message();
  std::vector<std::string> rows;
  for (const auto& p : index->pads) rows.push_back(p.net + " " + p.reference + "." + p.pad);
  // Nets are in name order, and within a net the pads keep the board's order of footprints: R1,
  // C1, U1.
  EXPECT_EQ(rows, (std::vector<std::string>{"/Power/SW U1.3", "/Power/VIN R1.1", "/Power/VIN C1.1", "/Power/VIN U1.1",
                                            "GND R1.2", "GND C1.2", "GND U1.2"}));
  // Both maps hold positions in pads, so they are valid only for this row order: U1 has rows 0, 3
  // and 6, one in each net.
  EXPECT_EQ(index->by_reference.at("U1"), (std::vector<std::size_t>{0, 3, 6}));
  EXPECT_EQ(index->by_net.at("GND"), (std::vector<std::size_t>{4, 5, 6}));
  // C1 is turned by 90 degrees: its pad 1 at (-0.95, 0) lands below the footprint.
  EXPECT_NEAR(index->pads[2].x, 120.0, 1e-9);
  // On a KiCad board y grows downwards. The quarter turn moves the pad's offset of -0.95 from x to
  // +0.95 in y, which puts the pad at 60.95 for a footprint at (120, 60).
  EXPECT_NEAR(index->pads[2].y, 60.95, 1e-9);

  TempDir t;
  std::string board = read_text(graph_fixtures() / "project/board.kicad_pcb");
  std::string broken = board;
  // The 11 is the length of the text being replaced, so exactly one pad loses its coordinates and
  // the brackets stay balanced.
  broken.replace(broken.find("(at -1.1 0)"), 11, "(at)");
  write_text(t / "broken.kicad_pcb", broken);
  auto refused = read_board_pad_index(t / "broken.kicad_pcb");
  ASSERT_FALSE(refused);
  // One unreadable pad refuses the whole index; no shorter index with that pad left out is
  // returned.
  EXPECT_EQ(refused.error().message(), "1 pads couldn't be read");

  write_text(t / "empty.kicad_pcb", "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n)\n");
  // A board without footprints is a valid input: the index is empty and no error is raised.
  auto empty = read_board_pad_index(t / "empty.kicad_pcb");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->pads.empty());
  EXPECT_TRUE(empty->by_net.empty());
}
