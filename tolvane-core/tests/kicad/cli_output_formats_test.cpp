// What an output file holds, told by its first bytes. The heads here are the
// first bytes that kicad-cli 9.0.8 and 10.0.7 wrote for each export (the
// real-KiCad output rule test judges the recognisers against fresh runs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_core/kicad/cli/output_formats.hpp"

using namespace tolvane::core::cli;
namespace fs = std::filesystem;

namespace {

// Two tables of sample bytes drive the tests here. The first pairs the start of a file with the
// words output_format_of must give for it, or with none for a user's own file. The second pairs
// what stands at an output path with what an export made, and says whether replacement_refusal
// lets the one take the place of the other. Samples are held in memory and passed as strings, so
// no file is written and the rows can run in any order. The last checks pin the full wording of a
// refusal.
struct FormatCase {
  // Handed to the recogniser along with the head, and printed on failure. It need not be unique:
  // net.net stands for both a KiCad and an OrCAD PCB2 netlist, so the name alone cannot settle the
  // format.
  const char* name;
  // A std::string rather than a C string, because binary heads such as PNG and ZIP hold NUL bytes
  // that would end a C string early.
  std::string head;
  // Compared word for word. For a CSV table the words quote the header line without its line end,
  // so pos.csv with \n and pos.txt with \r\n expect the same text.
  const char* format;  // "" for none
};

const std::vector<FormatCase>& format_cases() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. Heads with NUL bytes are given an explicit length, which must match the literal: the
  // PNG row counts 8 signature bytes, 4 length bytes and IHDR, 16 in all. The micro sign is
  // followed by a separate literal for the F, since F is a hex digit and would otherwise be read
  // as part of the \xB5 escape.
  static const std::vector<FormatCase> cases = {
      {"sch.pdf", "%PDF-1.5\n%\x80\x81\x82\x83\n5 0 obj\n", "a PDF"},
      {"render.png", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), "a PNG picture"},
      {"odb.zip", std::string("PK\x03\x04\x14\0\0\0\0\0", 10), "a ZIP archive"},
      {"odb.tgz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03", 10), "a gzip archive"},
      {"m.stpz", std::string("\x1f\x8b\x08\0", 4), "a gzip archive"},
      {"m.step", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');", "a STEP model"},
      {"m.wrl", "#VRML V2.0 utf8\nDEF TXFM_1 Transform {", "a VRML model"},
      {"m.glb", std::string("glTF\x02\0\0\0", 8), "a glTF model"},
      {"m.u3d", std::string("U3D\0 \0\0\0", 8), "a U3D model"},
      {"m.ply", "ply\nformat ascii 1.0\ncomment Exported by Open CASCADE", "a PLY model"},
      {"m.stl", "solid \n facet normal  0.000000e+00 -1.000000e+00", "an STL model"},
      {"m.brep", "\nCASCADE Topology V1, (c) Matra-Datavision\nLocations 0", "an OpenCASCADE BREP model"},
      {"m.xao", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<XAO version=\"1.0\" author=\"KiCad\">", "an XAO model"},
      {"pcb.svg",
       "<?xml version=\"1.0\" standalone=\"no\"?>\n <!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \n "
       "\"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\"> \n<svg\n  xmlns:svg=\"http://www.w3.org/2000/svg\"",
       "an SVG picture"},
      {"ipc.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IPC-2581 revision=\"C\" xmlns=\"http://webstds.ipc.org/2581\"",
       "an IPC-2581 file"},
      {"net.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export version=\"E\">\n  <design>", "a KiCad XML netlist"},
      {"net.net", "(export (version \"E\")\n  (design", "a KiCad netlist"},
      {"net10.net", "(export\n\t(version \"E\")\n\t(design", "a KiCad netlist"},
      {"net.allegro", "(NETLIST)\n(Source: /p/pic_programmer.kicad_sch)", "an Allegro netlist"},
      {"net.net", "( { EESchema Netlist Version 1.1 created  2026-12-28T06:32:46+0000 }\n ( /0000", "an OrCAD PCB2 netlist"},
      {"net.frp", ".HEA\n.TIM 2026-12-28T06:32:45+0000\n.APP \"Eeschema 9.0.8+1\"", "a CADSTAR netlist"},
      {"net.asc", "*PADS-PCB*\n*PART*\nL1               Inductor_THT:L_Radial", "a PADS netlist"},
      {"net.cir", ".title KiCad schematic\nL1 Net-_D10-A_ VCC 22u", "a SPICE netlist"},
      {"net.lib", "*\n\n.subckt pic_programmer\n+       CLOCK-RB6 ; input", "a SPICE model"},
      {"n.d356", "P  CODE 00\nP  UNITS CUST 0\nP  arrayDim   N\n317/CLOCK-RB6", "an IPC-D-356 netlist"},
      {"n10.d356", "P  JOB   pic_programmer                           \nP  CODE 00", "an IPC-D-356 netlist"},
      {"n.ipc", "C  IPC-D-356 netlist\nP  JOB   board\n", "an IPC-D-356 netlist"},
      {"g.cad", "$HEADER\nGENCAD 1.4\nUSER \"KiCad 9.0.8+1\"", "a GenCAD file"},
      {"b-F_Cu.gtl", "%TF.GenerationSoftware,KiCad,Pcbnew,9.0.8+1*%\n%TF.CreationDate,2026-12-28T06:33:08+00:00*%",
       "a Gerber file"},
      {"b-F_Cu.gbr", "G04 #@! TF.GenerationSoftware,KiCad,Pcbnew,5.1.9*\nG04 #@! TF.SameCoordinates,Original*",
       "a Gerber file"},
      {"b-job.gbrjob", "{\n  \"Header\": {\n    \"GenerationSoftware\": {\n      \"Vendor\": \"KiCad\",", "a Gerber job file"},
      {"b.drl", "M48\n; DRILL file {KiCad 9.0.8+1} date 2026-12-28T06:33:11+0000\n; FORMAT={-:-/ absolute / metric",
       "an Excellon drill file"},
      {"b10.drl", "M48\n; DRILL file KiCad 10.0.7+dfsg-1 date 2026-12-28T06:33:29", "an Excellon drill file"},
      {"top.dxf", "  0\nSECTION\n  2\nHEADER\n  9\n$ANGBASE\n  50\n0.0", "a DXF drawing"},
      {"top10.dxf", "  0\nSECTION\n  2\nHEADER\n  9\n$ACADVER\n  1\nAC1018", "a DXF drawing"},
      {"drc.json", "{\n    \"$schema\": \"https://schemas.kicad.org/drc.v1.json\",\n    \"coordinate_units\": \"mm\",",
       "a KiCad DRC report"},
      {"erc.json", "{\n    \"$schema\": \"https://schemas.kicad.org/erc.v1.json\",\n    \"coordinate_units\": \"mm\",",
       "a KiCad ERC report"},
      {"drc.rpt", "** Drc report for pic_programmer.kicad_pcb **\n** Created on 2026-12-28T06:33:06+0000 **",
       "a KiCad DRC report"},
      {"erc.rpt", "ERC report (2026-12-28T06:32:57+0000, Encoding UTF8)\nReport includes: Errors, Warnings",
       "a KiCad ERC report"},
      {"pos.pos", "### Footprint positions - created on 2026-12-28T06:33:21+0000 ###\n### Printed by KiCad version 9.0.8",
       "a KiCad position file"},
      {"pos.csv", "Ref,Val,Package,PosX,PosY,Rot,Side\n\"C1\",\"100\xC2\xB5" "F\"",
       "a CSV table whose header is 'Ref,Val,Package,PosX,PosY,Rot,Side'"},
      {"pos.txt", "Ref,Val,Package,PosX,PosY,Rot,Side\r\n\"C1\"",
       "a CSV table whose header is 'Ref,Val,Package,PosX,PosY,Rot,Side'"},
      {"bom.csv", "\"Refs\",\"Value\",\"Footprint\",\"Qty\",\"DNP\"\n\"C1\",\"100\xC2\xB5" "F\"",
       "a CSV table whose header is '\"Refs\",\"Value\",\"Footprint\",\"Qty\",\"DNP\"'"},
      {"cpl.csv", "Designator,Mid X,Mid Y,Layer,Rotation\nC1,1,2,Top,0",
       "a CSV table whose header is 'Designator,Mid X,Mid Y,Layer,Rotation'"},
      // A user's files.
      {"notes.pdf", "my notes, not a PDF\n", ""},
      {"o.net", "a list of nets I keep by hand\n", ""},
      {"notes.txt", "Ref, Val and the rest\n", ""},
      {"tex.gbr", "% a LaTeX comment\n\\documentclass{article}", ""},
      {"data.json", "{\"name\": \"mine\"}", ""},
      {"empty.txt", "", ""},
  };
  return cases;
}

}  // namespace

// The closing rows guard against recognisers that are too eager: a LaTeX comment starts with % as
// a Gerber file may, and data.json opens with a brace as the JSON reports do, yet both must come
// out as no format.
TEST(OutputFormats, EachFormatKicadWritesIsToldByItsFirstBytes) {
  for (const FormatCase& c : format_cases()) {
    auto format = output_format_of(c.head, c.name);
    // An absent format becomes an empty string, which is how the table writes none. The check does
    // not stop the loop, so one run shows every row that fails, and the head is printed because
    // names repeat.
    EXPECT_EQ(format.value_or(""), c.format) << c.name << ": " << c.head.substr(0, 60);
  }
}

// An export's earlier output is replaced, and so is an empty file; a user's
// file that shares the name but holds something else is not, and neither is
// a file of another export's format.
TEST(OutputFormats, OnlyAFileOfTheNewFilesOwnFormatIsReplaced) {
  // One meeting of an old and a new file at the same path. The two contents are not
  // interchangeable: the old one often has to show that KiCad wrote it, while the new one may be a
  // bare head.
  struct Case {
    const char* name;
    // Empty content, or nothing but spaces, tabs and line ends, counts as replaceable.
    std::string there;
    std::string made;
    // True when no refusal is expected.
    bool replaced;
  };
  // Names no producer, and need not as the new file. The same kind of bare head as the old file is
  // refused, as the %PDF-1.4 row shows.
  const std::string pdf = "%PDF-1.5\n%\x80\x81\x82\x83\n";
  // Serves on both sides: as the new file for the .gtl rows, and as the old one at b.drl, where it
  // is refused although KiCad wrote it, because a drill file is being made.
  const std::string gerber = "%TF.GenerationSoftware,KiCad,Pcbnew,10.0.7+dfsg-1*%\n%TF.CreationDate,x*%\n";
  // Replaces a CADSTAR netlist as well, provided that one names Eeschema as its program; the row
  // naming CADSTAR 2020 is refused. Moving between KiCad's own netlist formats at one path is
  // therefore allowed.
  const std::string netlist = "(export (version \"E\") (design (tool \"Eeschema 10.0.7\")))";
  // A ZIP archive's first local header, for an entry of that name.
  auto zip = [](std::string_view name) {
    // The fixed part of the header up to offset 26, where the ZIP format keeps the length of the
    // entry's name. The explicit length keeps the NUL bytes.
    std::string out("PK\x03\x04\x14\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 26);
    // The low byte of a two-byte little-endian length, so the helper holds for names of up to 255
    // characters; misc/info gives 9.
    out += static_cast<char>(name.size());
    // The high byte of the name length, then a two-byte extra field length of zero, which puts the
    // name at offset 30.
    out += std::string("\0\0\0", 3);
    return out + std::string(name);
  };
  // The size fields are zero, so each entry has no data and the next header follows its name
  // directly: misc/info takes 30 + 9 = 39 bytes, and the header for matrix/matrix starts at offset
  // 39.
  const std::string odb = zip("misc/info") + zip("matrix/matrix");
  // Pairs of rows mostly differ in one point, so a failure shows which rule moved. For CSV the
  // header is part of the kind: a BOM with two columns is not replaced by one with five. For JSON
  // reports the schema is: an ERC report does not give way to a DRC report. A ZIP archive is
  // judged by its entry names where it has them, while the five-byte heads, which hold none, match
  // although their last bytes differ.
  const std::vector<Case> cases = {
      {"o.net", "(export (version \"D\")\n  (design\n    (tool \"Eeschema 8.0.1\")))", netlist, true},
      // KiCad's netlist names the tool that wrote it; one that does not is another program's.
      {"o.net", "(export (version \"D\"))", netlist, false},
      {"o.net", "a list of nets I keep by hand\n", netlist, false},
      {"o.net", "", netlist, true},
      {"o.net", ".HEA\n.TIM 2026-12-28T06:32:45+0000\n.APP \"Eeschema 9.0.8+1\"\n", netlist, true},
      {"o.net", ".HEA\n.TIM 2026-12-28T06:32:45+0000\n.APP \"CADSTAR 2020\"\n", netlist, false},
      {"o.net", "  \n\t", netlist, true},
      {"notes.pdf", "my notes\n", pdf, false},
      {"old.pdf", "%PDF-1.4\n1 0 obj\n<<\n/Producer (KiCad PDF)\n/Creator (PCBNEW)\n>>\n", pdf, true},
      // A vendor's datasheet at the output's name, and a PDF that names no producer.
      {"old.pdf", "%PDF-1.6\n1 0 obj\n<</Producer (Acrobat Distiller 11.0 \\(Windows\\))>>\n", pdf, false},
      {"old.pdf", "%PDF-1.4\n", pdf, false},
      {"p.svg", "<?xml version=\"1.0\"?>\n<svg>\n<desc>Image generated by PCBNEW </desc>", "<svg>", true},
      {"p.svg", "<?xml version=\"1.0\"?>\n<!-- Created with Inkscape -->\n<svg>", "<svg>", false},
      {"o.pdf", "PK\x03\x04", pdf, false},
      {"b-F_Cu.gtl", "%TF.GenerationSoftware,KiCad,Pcbnew,9.0.8+1*%\n", gerber, true},
      {"b-F_Cu.gtl", "G04 #@! TF.GenerationSoftware,KiCad,Pcbnew,5.1.9*\n", gerber, true},
      {"b-F_Cu.gtl", "% my notes\n", gerber, false},
      {"b-F_Cu.gtl", "%TF.GenerationSoftware,Altium Limited,Altium Designer,24.1*%\n", gerber, false},
      {"b.drl", "M48\n; DRILL file {KiCad 9.0.8+1}\n", "M48\n; DRILL file KiCad 10.0.7\n", true},
      {"b.drl", gerber, "M48\n; DRILL file KiCad 10.0.7\n", false},
      {"b.drl", "M48\n; DRILL file KiCad 10.0.7+dfsg-1 date 2026-12-29T16:59:31\n", "M48\n; DRILL file KiCad 10.0.7\n",
       true},
      {"b.drl", "M48\n; made by hand\n", "M48\n; DRILL file KiCad 10.0.7\n", false},
      {"m.step", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');",
       "ISO-10303-21;\nHEADER;", true},
      {"m.step", "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('SOLIDWORKS Part'),'2;1');", "ISO-10303-21;\nHEADER;",
       false},
      {"m.step", "my step-by-step notes", "ISO-10303-21;\nHEADER;", false},
      {"m.wrl", "#VRML V2.0 utf8\n", "#VRML V2.0 utf8\nDEF", true},
      {"m.wrl", "notes", "#VRML V2.0 utf8\nDEF", false},
      {"odb.zip", odb, odb, true},
      // A backup archive at an ODB++ export's name.
      {"odb.zip", zip("board-backup/board.kicad_pcb"), odb, false},
      {"odb.zip", std::string("PK\x03\x04\x14", 5), std::string("PK\x03\x04\x0a", 5), true},
      {"odb.zip", "zip code list", std::string("PK\x03\x04\x0a", 5), false},
      {"odb.tgz", std::string("\x1f\x8b\x08", 3), std::string("\x1f\x8b\x08", 3), true},
      {"odb.tgz", "notes", std::string("\x1f\x8b\x08", 3), false},
      {"g.cad", "$HEADER\nGENCAD 1.4\nUSER \"KiCad 9.0.8+1\"", "$HEADER\nGENCAD 1.4\nUSER \"KiCad 10.0.7\"", true},
      {"g.cad", "my cad notes", "$HEADER\nGENCAD 1.4\n", false},
      {"g.cad", "$HEADER\nGENCAD 1.4\nUSER \"Allegro\"", "$HEADER\nGENCAD 1.4\nUSER \"KiCad 10.0.7\"", false},
      {"n.d356", "P  CODE 00\n", "P  JOB   board\n", true},
      {"n.d356", "Parts list\n", "P  JOB   board\n", false},
      {"top.dxf", "  0\nSECTION\n", "  0\nSECTION\n  2\nHEADER", true},
      {"top.dxf", "drawing notes", "  0\nSECTION\n", false},
      {"pos.csv", "Ref,Val,Package,PosX,PosY,Rot,Side\n", "Ref,Val,Package,PosX,PosY,Rot,Side\n\"C1\"", true},
      {"bom.csv", "\"Refs\",\"Value\"\n", "\"Refs\",\"Value\",\"Footprint\",\"Qty\",\"DNP\"\n", false},
      {"bom.csv", "Name,Amount\nbolts,4\n", "\"Refs\",\"Value\",\"Footprint\",\"Qty\",\"DNP\"\n", false},
      {"render.png", std::string("\x89PNG\r\n\x1a\n", 8), std::string("\x89PNG\r\n\x1a\n\0", 9), true},
      {"render.png", "not a picture", std::string("\x89PNG\r\n\x1a\n", 8), false},
      {"ipc.xml", "<?xml version=\"1.0\"?>\n<IPC-2581 revision=\"B\">\n<SoftwarePackage name=\"KiCad\" revision=\"9.0.8\">",
       "<IPC-2581 revision=\"C\">", true},
      {"ipc.xml", "<?xml version=\"1.0\"?>\n<IPC-2581 revision=\"B\">\n<SoftwarePackage name=\"Altium\">",
       "<IPC-2581 revision=\"C\">", false},
      {"ipc.xml", "<mine/>", "<IPC-2581 revision=\"C\">", false},
      {"drc.json", "{\"$schema\": \"https://schemas.kicad.org/drc.v1.json\"}", "{\n  \"$schema\": \"https://schemas.kicad.org/drc.v1.json\"", true},
      {"drc.json", "{\"$schema\": \"https://schemas.kicad.org/erc.v1.json\"}", "{\n  \"$schema\": \"https://schemas.kicad.org/drc.v1.json\"", false},
      {"drc.json", "{\"$schema\": \"https://example.org/mine.json\"}", "{\n  \"$schema\": \"https://schemas.kicad.org/drc.v1.json\"", false},
      // Files of formats none of the recognisers knows are told by how they
      // start (tolvane's own records).
      {"erc.json", "{\"counts\": {\"error\": 3}}", "{\"counts\": {\"error\": 0}}", true},
      {"data.json", "{\"name\": \"mine\"}", "{\"counts\": {\"error\": 0}}", false},
      {"notes.txt", "my notes", netlist, false},
      {"notes.txt", "my notes", "{\"counts\": {\"error\": 0}}", false},
  };
  for (const Case& c : cases) {
    // The result is a reason for refusing, so an empty optional means the new file may take the
    // old one's place.
    auto refusal = replacement_refusal(c.there, c.made, c.name);
    EXPECT_EQ(!refusal.has_value(), c.replaced) << c.name << ": " << c.there.substr(0, 40) << " by "
                                                << c.made.substr(0, 40);
    // Reading an empty optional is undefined, so the wording is checked only where there is a
    // refusal.
    if (refusal) {
      EXPECT_TRUE(refusal->ends_with("and is not replaced")) << *refusal;
    }
  }
  // Content of no known format is described by its first word, here 'my' out of 'my notes'.
  EXPECT_EQ(replacement_refusal("my notes", "%PDF-1.5\n", "notes.pdf").value_or(""),
            "the file there starts with 'my' where this export writes a PDF, so it is another kind of file and is "
            "not replaced");
  // Content of a known format is named by that format instead, and the four signature bytes are
  // enough to tell a ZIP archive.
  EXPECT_EQ(replacement_refusal("PK\x03\x04", "%PDF-1.5\n", "o.pdf").value_or(""),
            "the file there is a ZIP archive where this export writes a PDF, so it is another kind of file and is "
            "not replaced");
}
