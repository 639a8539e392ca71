// kicad-cli-standin: takes the place of KiCad's kicad-cli in the tests.
//
// It accepts exactly the argument forms the server builds (anything else is
// refused with exit code 2, so a wrong builder fails its test), and writes the
// outputs of each form from fixtures. The scenario is a JSON file named by the
// environment variable KICAD_CLI_STANDIN_SCENARIO; without one, every form
// succeeds with its default outputs. Scenario keys (all optional):
//
//   "exit_code": 3                 exit status after the outputs are written
//   "stdout": "...", "stderr": "..."  text written to the two streams, after the outputs
//   "stdout_bytes": [255, 10]      raw bytes appended to a stream (also "stderr_bytes"),
//                                  for text that is not valid UTF-8
//   "delay_ms": 5000               sleep before doing anything
//   "version": "9.0.3"             what --version and `version` print (default 10.0.7).
//                                  `version` (the server reads it once per process
//                                  to learn which arguments the installed kicad-cli
//                                  takes) answers before anything else: it is not
//                                  logged, delayed, held or failed by the keys below
//   "args_log": "/path"            append the arguments, as one JSON array per line
//   "output": "written" | "missing" | "empty" | "invalid_json"
//                                  "missing" writes nothing, "empty" writes every
//                                  output with length 0, "invalid_json" writes the
//                                  JSON reports as broken text
//   "report": "name.json"          the DRC or ERC report fixture (else the default)
//   "content": <spec>              the content of a single-file output
//   "files": {"<name>": <spec>}    exactly these files for a folder output; "{stem}"
//                                  in a name is the input document's stem
//   "fixtures": "/path"            the fixture folder (else the built-in one)
//   "per_input": {"<stem>": {...}} keys that apply only when the input document's
//                                  stem is <stem>, over the ones above
//   "per_command": {"<words>": {...}}  keys that apply only to the sub-command
//                                  that begins with those words, e.g.
//                                  {"pcb export gerbers": {"exit_code": 1}} (below)
//
// A <spec> is a text (written as it is), {"fixture": "name"}, or {"empty": true}.
//
// `sch export svg` without "files" draws the sheet as KiCad does: it fails
// (exit code 3) when the schematic cannot be read, else writes "<stem>.svg"
// sized by the schematic's paper (width and height in mm, a viewBox in mm),
// and "<stem>-<sheet name>[-<sheet name>...].svg" for each sheet instance
// below it whose file exists (a file placed twice is drawn twice). Each
// picture carries the FNV-1a 64 hash of the sheet's bytes, as sixteen hex
// digits, in `data-content-hash` and as its fill colour (the low 24 bits),
// and its sheet path ("/", "/amp/") in `data-sheet-path`, so a test can tell
// which text was drawn, and for which instance.
//
// Netlist exports (`sch export netlist`) write the fixture "netlist.net" for
// kicadsexpr, "netlist.xml" for kicadxml and "netlist.<format>" for any other
// format that has one (a one-line stub otherwise). For the design graph, which
// runs the kicadsexpr and the kicadxml export of one design side by side:
//
//   "netlist": {"<format>": {...}}  scenario keys that hold for the export of
//                                  that format only, over the top-level ones:
//                                  {"content": <spec>} gives each format its own
//                                  netlist of one design; {"exit_code": 1,
//                                  "stderr": "...", "output": "missing"} fails one
//                                  format alone; {"delay_ms": 300} slows one down
//   "rewrite": {"path": "/abs/file", "content": <spec>}
//                                  once the outputs are written, replaces the named
//                                  file, as a user saving a sheet during the export
//                                  would (top level or inside a format's keys)
//   "link": {"path": "/abs/out", "target": "/abs/elsewhere"}
//                                  once the outputs are written, puts a symbolic
//                                  link at that path naming the target, in place
//                                  of whatever stood there, as another program
//                                  racing the export would
//
// For callers that run several sub-commands of one design side by side (the
// design-graph checks run `pcb drc` and `sch erc` of one project together):
//
//   "per_command": {"<words>": {...}}  scenario keys that hold for one sub-command
//                                  only ("pcb drc", "sch erc"), over the top-level
//                                  ones: a failing ERC beside a working DRC, a
//                                  report fixture or a rewrite for one of them; the
//                                  entry with the most words that begin the
//                                  arguments wins
//   "hold_until": "/abs/file"      once the arguments are logged, waits until that
//                                  file exists before doing anything else, so a test
//                                  can keep a run in progress for as long as it needs
//                                  (after 60 s without it: exit code 70)
//
// Every `pcb export` form loads the board first, as kicad-cli does: a board
// file that does not exist fails with exit code 3 and "Board file does not
// exist or is not accessible", one that is not a board (no "(kicad_pcb" at
// its start) with exit code 3 and "Failed to load board". Layer names in
// --layers are taken in KiCad's canonical form ("F.SilkS") or its GUI form
// ("F.Silkscreen"); any other name is reported on stderr as an invalid layer
// name and skipped, and a layer the board's layer table does not declare is
// not plotted. Plot file names follow KiCad: "<stem>-<GUI name, dots as
// underscores>.<ext>", with the Protel extensions for Gerbers (.gtl, .gbl,
// .g2 for In1.Cu, .gto, .gts, .gm1, ...).
//
//   gerbers   one file per plotted layer and "<stem>-job.gbrjob" into the
//             --output folder (every declared layer without --layers)
//   drill     "<stem>-PTH.drl" and "<stem>-NPTH.drl" into the folder
//   pdf, svg  one file with --mode-single (all declared layers without
//             --layers); svg without it writes one file per layer into the
//             --output folder
//   dxf       needs at least one valid layer ("At least one layer must be
//             specified", exit code 1); --mode-multi writes one file per
//             layer into the --output folder, else one file
//   pos       --format ascii|csv|gerber, --side front|back|both, --units
//             mm|in ("Invalid format", "Invalid side specified", "Invalid
//             units specified", exit code 1). A CSV of a board with
//             footprints lists them as KiCad does: Ref, Val, Package (the
//             footprint name without its library), PosX, PosY (upwards, so
//             the negated board y), Rot in (-180, 180], each number with four
//             decimals, Side top or bottom; sorted by designator, those of
//             the other side and those marked exclude_from_pos_files left
//             out, and with --exclude-dnp those marked dnp. A board without
//             footprints, and the other formats, get the fixture
//             "position.csv".
//   odb       --units mm|in, --compression none|zip|tgz: a ZIP archive, a
//             gzip stream, or (none) the ODB++ folder tree at --output
//   ipc2581   --units mm|in; an XML file, or with --compress a ZIP archive
//             holding it
//   gencad    a GenCAD 1.4 text file
//   step, vrml, glb, ...  one model file
//
// `pcb render` writes a PNG of the requested --width and --height (both
// required, as the stand-in's callers always give them): a blank 1-bit
// picture, so a test can read the size the render was asked for from its
// header. A board file that does not exist fails with exit code 3. "output" and "exit_code" apply as for every form.
//
// `pcb drc` writes the DRC report fixture ("report"). With severity flags
// (--severity-error, --severity-warning, --severity-exclusions, --severity-all)
// only findings of those severities stay, as kicad-cli filters its report;
// --exit-code-violations exits with 5 when the written report lists any
// finding. --refill-zones refills for the check only: the board file is never
// written. --units takes mm or in.
//
// Growing it: add a Form to `forms()` with its words, its options and a writer.
#include <nlohmann/json.hpp>

#ifdef _WIN32
#define NOMINMAX
#include <windows.h>
#include <shellapi.h>
#include <fcntl.h>
#include <io.h>
#endif

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

struct BoardLayer {
  std::string name;      // canonical, as the board file writes it
  std::string gui_name;  // the name KiCad shows and writes into plot file names
};

struct Invocation {
  std::vector<std::string> words;              // the sub-command words
  std::map<std::string, std::string> values;   // options with a value
  std::set<std::string> flags;                 // options without one
  std::string input;                           // the document, always last
  std::vector<BoardLayer> board_layers;        // the loaded board's layer table
  std::string board_text;                      // the loaded board, as read
};

struct Output {
  fs::path path;
  std::string content;
  bool is_report = false;
};

struct Context {
  json scenario = json::object();
  fs::path fixtures = KICAD_CLI_STANDIN_FIXTURES;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) {
    std::cerr << "kicad-cli-standin: missing fixture " << p << "\n";
    std::exit(70);
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string fixture(const Context& c, const std::string& name) {
  fs::path p(name);
  return read_file(p.is_absolute() ? p : c.fixtures / p);
}

std::string content_of(const Context& c, const json& spec) {
  if (spec.is_string()) return spec.get<std::string>();
  if (spec.is_object() && spec.contains("fixture")) return fixture(c, spec["fixture"].get<std::string>());
  return "";  // {"empty": true} or anything else
}

std::string stem_of(const std::string& input) { return fs::path(input).stem().string(); }

std::string replace_stem(std::string name, const std::string& stem) {
  for (size_t at; (at = name.find("{stem}")) != std::string::npos;) name.replace(at, 6, stem);
  return name;
}

// One output file, or the scenario's replacement of it.
Output single(const Context& c, const Invocation& inv, const std::string& default_content, bool report = false) {
  Output o{inv.values.at("--output"), default_content, report};
  if (c.scenario.contains("content")) o.content = content_of(c, c.scenario["content"]);
  return o;
}

std::string netlist_head(const std::string& fmt);

// The files of a folder output: the scenario's "files", else the defaults.
std::vector<Output> folder(const Context& c, const Invocation& inv,
                           const std::vector<std::pair<std::string, std::string>>& defaults) {
  fs::path dir = inv.values.at("--output");
  std::string stem = stem_of(inv.input);
  std::vector<Output> out;
  if (c.scenario.contains("files")) {
    for (const auto& [name, spec] : c.scenario["files"].items())
      out.push_back({dir / replace_stem(name, stem), content_of(c, spec)});
  } else {
    for (const auto& [name, content] : defaults) out.push_back({dir / replace_stem(name, stem), content});
  }
  return out;
}

std::string report_fixture(const Context& c, const std::string& fallback) {
  return fixture(c, c.scenario.value("report", fallback));
}

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char ch : bytes) {
    h ^= ch;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The quoted texts that follow each occurrence of `head` (one S-expression
// atom per hit: enough for the few properties the stand-in reads).
std::vector<std::string> quoted_after(const std::string& text, const std::string& head) {
  std::vector<std::string> out;
  for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) {
    size_t open = at + head.size();
    size_t close = text.find('"', open);
    if (close == std::string::npos) break;
    out.push_back(text.substr(open, close - open));
  }
  return out;
}

// The paper of a schematic in mm, landscape unless marked portrait.
std::pair<double, double> paper_size(const std::string& text) {
  static const std::map<std::string, std::pair<double, double>> kSizes{
      {"A5", {210, 148}},        {"A4", {297, 210}},        {"A3", {420, 297}},        {"A2", {594, 420}},
      {"A1", {841, 594}},        {"A0", {1189, 841}},       {"A", {279.4, 215.9}},     {"B", {431.8, 279.4}},
      {"C", {558.8, 431.8}},     {"D", {863.6, 558.8}},     {"E", {1117.6, 863.6}},    {"USLetter", {279.4, 215.9}},
      {"USLegal", {355.6, 215.9}}, {"USLedger", {431.8, 279.4}}};
  std::pair<double, double> size{297, 210};
  size_t at = text.find("(paper \"");
  if (at == std::string::npos) return size;
  size_t open = at + 8, close = text.find('"', open);
  size_t end = text.find(')', close);
  std::string name = text.substr(open, close - open);
  std::string rest = text.substr(close + 1, end == std::string::npos ? std::string::npos : end - close - 1);
  if (auto it = kSizes.find(name); it != kSizes.end()) size = it->second;
  if (name == "User") {
    std::istringstream in(rest);
    double w = 0, h = 0;
    if (in >> w >> h && w > 0 && h > 0) return {w, h};
  }
  if (rest.find("portrait") != std::string::npos) std::swap(size.first, size.second);
  return size;
}

std::string sheet_svg(const std::string& picture_name, const std::string& schematic_text,
                      const std::string& sheet_path = "/") {
  char hash[17], colour[8], dims[160];
  std::uint64_t h = fnv1a64(schematic_text);
  std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(h));
  std::snprintf(colour, sizeof colour, "#%06llx", static_cast<unsigned long long>(h & 0xFFFFFF));
  auto [w, hgt] = paper_size(schematic_text);
  std::snprintf(dims, sizeof dims, "width=\"%.4fmm\" height=\"%.4fmm\" viewBox=\"0.0000 0.0000 %.4f %.4f\"", w, hgt,
                w, hgt);
  char frame[200];
  std::snprintf(frame, sizeof frame, "M 10.0000 10.0000 L %.4f 10.0000 L %.4f %.4f L 10.0000 %.4f Z", w - 10, w - 10,
                hgt - 10, hgt - 10);
  std::string out;
  out += "<?xml version=\"1.0\" standalone=\"no\"?>\n";
  out += " <!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\"\n \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\">\n";
  out += "<svg\n  xmlns:svg=\"http://www.w3.org/2000/svg\"\n  xmlns=\"http://www.w3.org/2000/svg\"\n";
  out += "  xmlns:xlink=\"http://www.w3.org/1999/xlink\"\n  version=\"1.1\"\n  " + std::string(dims) + ">\n";
  out += "<title>SVG Image created as " + picture_name + " date 2026/01/02 03:04:05 </title>\n";
  out += "  <desc>Image generated by Eeschema-SVG </desc>\n";
  out += "<rect x=\"0\" y=\"0\" width=\"100%\" height=\"100%\" fill=\"" + std::string(colour) +
         "\" data-content-hash=\"" + hash + "\" data-sheet-path=\"" + sheet_path + "\"/>\n";
  out += "<g style=\"fill:none; stroke:#840000; stroke-width:0.1524; stroke-linecap:round; stroke-linejoin:round;\">\n";
  out += "<path d=\"" + std::string(frame) + "\"/>\n</g>\n</svg>\n";
  return out;
}

// The pictures of the sheets below one sheet, as KiCad plots the hierarchy:
// one per sheet instance, "<root stem>-<name>-<name>.svg" down the branch, so
// a sheet file placed twice gets two pictures, each of its own sheet path.
void sub_sheet_svgs(const fs::path& dir, const fs::path& sheet_file, const std::string& text, const std::string& prefix,
                    const std::string& sheet_path, int depth, std::vector<Output>& out) {
  if (depth > 20) return;
  auto names = quoted_after(text, "(property \"Sheetname\" \"");
  auto files = quoted_after(text, "(property \"Sheetfile\" \"");
  const fs::path folder = sheet_file.parent_path();
  for (size_t i = 0; i < names.size() && i < files.size(); ++i) {
    std::ifstream child(folder / files[i], std::ios::binary);
    if (!child) continue;
    std::ostringstream t;
    t << child.rdbuf();
    const std::string picture = prefix + "-" + names[i];
    const std::string path = sheet_path + names[i] + "/";
    out.push_back({dir / (picture + ".svg"), sheet_svg(picture + ".svg", t.str(), path)});
    sub_sheet_svgs(dir, folder / files[i], t.str(), picture, path, depth + 1, out);
  }
}

// `sch export svg` of one schematic: its own picture and one per sheet
// instance below it that can be found, as KiCad plots the whole hierarchy
// below the document.
std::vector<Output> schematic_svgs(const Context& c, const Invocation& inv) {
  std::ifstream in(inv.input, std::ios::binary);
  std::ostringstream s;
  if (in) s << in.rdbuf();
  if (!in) {
    std::cerr << "Failed to load schematic file\n";
    std::exit(3);
  }
  (void)c;
  const std::string text = s.str();
  const fs::path dir = inv.values.at("--output");
  const std::string stem = stem_of(inv.input);
  std::vector<Output> out{{dir / (stem + ".svg"), sheet_svg(stem + ".svg", text)}};
  sub_sheet_svgs(dir, fs::path(inv.input), text, stem, "/", 1, out);
  return out;
}

std::string gerber_text(const std::string& layer) {
  return "%TF.GenerationSoftware,KiCad,Pcbnew,kicad-cli-standin*%\n%TF.FileFunction," + layer +
         "*%\n%FSLAX46Y46*%\n%MOMM*%\nD10*\nX0Y0D02*\nM02*\n";
}

std::vector<std::string> split_commas(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  for (char ch : s) {
    if (ch == ',') {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += ch;
    }
  }
  out.push_back(cur);
  return out;
}

std::uint32_t crc32(const std::string& bytes) {
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char ch : bytes) {
    c ^= ch;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1u)));
  }
  return ~c;
}

void put_u32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_u32(out, crc32(body));
}

// A white 1-bit greyscale PNG, its pixels in stored (uncompressed) deflate blocks.
std::string blank_png(std::uint32_t width, std::uint32_t height) {
  std::string raw;
  const std::size_t row = (width + 7) / 8;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(row, static_cast<char>(0xFF));
  }
  std::string z{"\x78\x01", 2};
  std::size_t at = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + n == raw.size();
    z.push_back(last ? 1 : 0);
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, at, n);
    at += n;
  } while (at < raw.size());
  std::uint32_t a = 1, b = 0;
  for (unsigned char ch : raw) {
    a = (a + ch) % 65521;
    b = (b + a) % 65521;
  }
  put_u32(z, (b << 16) | a);

  std::string ihdr;
  put_u32(ihdr, width);
  put_u32(ihdr, height);
  ihdr += std::string("\x01\x00\x00\x00\x00", 5);  // depth 1, greyscale, deflate, no filter, no interlace
  std::string out = "\x89PNG\r\n\x1a\n";
  png_chunk(out, "IHDR", ihdr);
  png_chunk(out, "IDAT", z);
  png_chunk(out, "IEND", "");
  return out;
}

std::string need_pixel_size(const Invocation& inv) {
  for (const char* key : {"--width", "--height"}) {
    auto it = inv.values.find(key);
    if (it == inv.values.end()) return std::string(key) + " is required";
    const std::string& v = it->second;
    if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos)
      return "invalid value for " + std::string(key) + ": " + v;
  }
  return "";
}

struct Form {
  std::vector<std::string> words;
  std::set<std::string> value_options;
  std::set<std::string> flag_options;
  // Checks the values (a refusal text, or empty) and yields the outputs.
  std::function<std::string(const Invocation&)> check;
  std::function<std::vector<Output>(const Context&, const Invocation&)> outputs;
  // kicad-cli's own refusal of a value it parsed (exit code 1, the text as
  // kicad-cli prints it), or empty.
  std::function<std::string(const Invocation&)> validate = nullptr;
  bool loads_board = false;
};

// ---- boards, as the pcb export commands load them ----

const std::map<std::string, std::string>& gui_layer_names() {
  static const std::map<std::string, std::string> kNames{
      {"F.SilkS", "F.Silkscreen"}, {"B.SilkS", "B.Silkscreen"}, {"F.Adhes", "F.Adhesive"},
      {"B.Adhes", "B.Adhesive"},   {"F.CrtYd", "F.Courtyard"},  {"B.CrtYd", "B.Courtyard"},
      {"Dwgs.User", "User.Drawings"}, {"Cmts.User", "User.Comments"}, {"Eco1.User", "User.Eco1"},
      {"Eco2.User", "User.Eco2"}};
  return kNames;
}

bool numbered_layer(const std::string& name, const std::string& head, const std::string& tail, int last) {
  if (name.size() <= head.size() + tail.size() || !name.starts_with(head) || !name.ends_with(tail)) return false;
  std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  if (digits.empty() || digits.size() > 2 || digits.find_first_not_of("0123456789") != std::string::npos ||
      digits[0] == '0')
    return false;
  int n = std::stoi(digits);
  return n >= 1 && n <= last;
}

// The canonical name of a layer as kicad-cli's --layers accepts it, or empty.
std::string canonical_layer(const std::string& name) {
  static const std::set<std::string> kFixed{"F.Cu",     "B.Cu",      "F.Adhes",   "B.Adhes",   "F.Paste",
                                            "B.Paste",  "F.SilkS",   "B.SilkS",   "F.Mask",    "B.Mask",
                                            "F.CrtYd",  "B.CrtYd",   "F.Fab",     "B.Fab",     "Dwgs.User",
                                            "Cmts.User", "Eco1.User", "Eco2.User", "Edge.Cuts", "Margin"};
  if (kFixed.count(name) || numbered_layer(name, "In", ".Cu", 30) || numbered_layer(name, "User.", "", 45))
    return name;
  for (const auto& [canonical, gui] : gui_layer_names())
    if (gui == name) return canonical;
  return "";
}

std::string gui_layer_name(const std::string& canonical) {
  auto it = gui_layer_names().find(canonical);
  return it == gui_layer_names().end() ? canonical : it->second;
}

// The quoted or bare atoms of one list that starts at `open` (a '('), and
// the offset just past its ')'. Nested lists are skipped.
std::pair<std::vector<std::string>, size_t> list_atoms(const std::string& text, size_t open) {
  std::vector<std::string> atoms;
  size_t i = open + 1;
  while (i < text.size() && text[i] != ')') {
    char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n' || ch == '\r') {
      ++i;
    } else if (ch == '"') {
      size_t close = text.find('"', i + 1);
      if (close == std::string::npos) return {atoms, text.size()};
      atoms.push_back(text.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (ch == '(') {
      i = list_atoms(text, i).second;
    } else {
      size_t end = text.find_first_of(" \t\r\n()\"", i);
      if (end == std::string::npos) end = text.size();
      atoms.push_back(text.substr(i, end - i));
      i = end;
    }
  }
  return {atoms, i + 1};
}

// The rows of the board's (layers ...) table, e.g. (5 "F.SilkS" user "F.Silkscreen").
std::vector<BoardLayer> layer_table(const std::string& text) {
  std::vector<BoardLayer> out;
  size_t at = text.find("(layers");
  while (at != std::string::npos && at + 7 < text.size() && text[at + 7] != '\n' && text[at + 7] != '\r' &&
         text[at + 7] != '\t' && text[at + 7] != ' ')
    at = text.find("(layers", at + 1);
  if (at == std::string::npos) return out;
  size_t i = at + 7;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    if (i >= text.size() || text[i] != '(') break;
    auto [atoms, next] = list_atoms(text, i);
    if (atoms.size() >= 2) out.push_back({atoms[1], atoms.size() >= 4 ? atoms[3] : gui_layer_name(atoms[1])});
    i = next;
  }
  return out;
}

int load_board(Invocation& inv) {
  std::ifstream in(inv.input, std::ios::binary);
  if (!in || !fs::is_regular_file(inv.input)) {
    std::cerr << "Board file does not exist or is not accessible\n";
    return 3;
  }
  std::ostringstream s;
  s << in.rdbuf();
  const std::string text = s.str();
  size_t start = text.find_first_not_of(" \t\r\n");
  if (start == std::string::npos || text.compare(start, 10, "(kicad_pcb") != 0) {
    std::cerr << "Failed to load board\n";
    return 3;
  }
  inv.board_layers = layer_table(text);
  inv.board_text = text;
  return 0;
}

const BoardLayer* declared_layer(const Invocation& inv, const std::string& canonical) {
  for (const auto& l : inv.board_layers)
    if (l.name == canonical) return &l;
  return nullptr;
}

// The layers of --layers that the board declares, in the order given; every
// name kicad-cli does not know is reported and skipped. Without --layers,
// every declared layer.
std::vector<BoardLayer> plotted_layers(const Invocation& inv) {
  std::vector<BoardLayer> out;
  if (!inv.values.count("--layers")) return inv.board_layers;
  for (const auto& token : split_commas(inv.values.at("--layers"))) {
    std::string canonical = canonical_layer(token);
    if (canonical.empty()) {
      std::cerr << "Invalid layer name \"" << token << "\"\n";
      continue;
    }
    if (const BoardLayer* l = declared_layer(inv, canonical)) out.push_back(*l);
  }
  return out;
}

bool has_valid_layer(const Invocation& inv) {
  if (!inv.values.count("--layers")) return false;
  for (const auto& token : split_commas(inv.values.at("--layers")))
    if (!canonical_layer(token).empty()) return true;
  return false;
}

std::string file_layer_name(const BoardLayer& layer) {
  std::string n = layer.gui_name;
  for (auto& ch : n)
    if (ch == '.') ch = '_';
  return n;
}

std::string protel_extension(const std::string& canonical) {
  static const std::map<std::string, std::string> kExt{
      {"F.Cu", "gtl"},    {"B.Cu", "gbl"},    {"F.Mask", "gts"},  {"B.Mask", "gbs"},    {"F.SilkS", "gto"},
      {"B.SilkS", "gbo"}, {"F.Paste", "gtp"}, {"B.Paste", "gbp"}, {"Edge.Cuts", "gm1"}, {"F.Adhes", "gta"},
      {"B.Adhes", "gba"}};
  if (auto it = kExt.find(canonical); it != kExt.end()) return it->second;
  if (numbered_layer(canonical, "In", ".Cu", 30))
    return "g" + std::to_string(std::stoi(canonical.substr(2, canonical.size() - 5)) + 1);
  return "gbr";
}

void put_u16le(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}

void put_u32le(std::string& out, std::uint32_t v) {
  put_u16le(out, v & 0xFFFF);
  put_u16le(out, v >> 16);
}

// A ZIP archive of stored (uncompressed) entries.
std::string zip_archive(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string out, central;
  for (const auto& [name, data] : entries) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(data), size = static_cast<std::uint32_t>(data.size());
    auto common = [&](std::string& h) {
      put_u16le(h, 20);  // version needed
      put_u16le(h, 0);   // flags
      put_u16le(h, 0);   // stored
      put_u16le(h, 0);   // time
      put_u16le(h, 0x21);  // date 1980-01-01
      put_u32le(h, crc);
      put_u32le(h, size);
      put_u32le(h, size);
      put_u16le(h, static_cast<std::uint32_t>(name.size()));
      put_u16le(h, 0);  // extra
    };
    out += "PK\x03\x04";
    common(out);
    out += name + data;
    central += "PK\x01\x02";
    put_u16le(central, 20);  // made by
    common(central);
    put_u16le(central, 0);  // comment
    put_u16le(central, 0);  // disk
    put_u16le(central, 0);  // internal attributes
    put_u32le(central, 0);  // external attributes
    put_u32le(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  out += "PK\x05\x06";
  put_u16le(out, 0);
  put_u16le(out, 0);
  put_u16le(out, static_cast<std::uint32_t>(entries.size()));
  put_u16le(out, static_cast<std::uint32_t>(entries.size()));
  put_u32le(out, static_cast<std::uint32_t>(central.size()));
  put_u32le(out, central_offset);
  put_u16le(out, 0);
  return out;
}

// A gzip member of one stored deflate block (enough for the small texts here).
std::string gzip_stream(const std::string& data) {
  std::string out{"\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10};
  const std::size_t n = std::min<std::size_t>(data.size(), 65535);
  out.push_back(1);
  put_u16le(out, static_cast<std::uint32_t>(n));
  put_u16le(out, static_cast<std::uint32_t>(~n & 0xFFFF));
  out.append(data, 0, n);
  put_u32le(out, crc32(data.substr(0, n)));
  put_u32le(out, static_cast<std::uint32_t>(n));
  return out;
}

std::string option_or(const Invocation& inv, const std::string& option, const std::string& fallback) {
  auto it = inv.values.find(option);
  return it == inv.values.end() ? fallback : it->second;
}

std::string units_refusal(const Invocation& inv) {
  auto it = inv.values.find("--units");
  return it == inv.values.end() || it->second == "mm" || it->second == "in" ? "" : "Invalid units specified";
}

std::string plot_text(const std::string& kind, const Invocation& inv, const std::vector<BoardLayer>& layers) {
  std::string names;
  for (const auto& l : layers) names += (names.empty() ? "" : ",") + l.name;
  std::string colour = inv.flags.count("--black-and-white") ? "black-and-white" : "colour";
  if (kind == "pdf")
    return "%PDF-1.5\n% kicad-cli-standin board plot (" + colour + "): " + names + "\n/Producer (KiCad PDF)\n%%EOF\n";
  if (kind == "dxf") return "0\nSECTION\n2\nHEADER\n999\nkicad-cli-standin " + names + "\n0\nENDSEC\n0\nEOF\n";
  return "<?xml version=\"1.0\" standalone=\"no\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" "
         "data-layers=\"" + names + "\" data-colour=\"" + colour + "\">\n<desc>Image generated by PCBNEW </desc>\n</svg>\n";
}

std::string model_text(const std::string& format) {
  if (format == "step" || format == "stpz") return "ISO-10303-21;\nHEADER;\nFILE_DESCRIPTION(('KiCad electronic assembly'),'2;1');\n/* kicad-cli-standin */\nENDSEC;\nEND-ISO-10303-21;\n";
  if (format == "vrml") return "#VRML V2.0 utf8\n# kicad-cli-standin\n";
  if (format == "stl") return "solid board\nendsolid board\n";
  return "3D model (" + format + ") from kicad-cli-standin\n";
}

const std::set<std::string> kNetlistFormats{"kicadsexpr", "kicadxml", "orcadpcb2", "cadstar",
                                            "spice",      "pads",     "allegro"};
const std::vector<std::string> k3dFormats{"step", "vrml", "glb", "brep", "stl",
                                          "ply",  "stpz", "u3d", "xao",  "3dpdf"};

std::string need_json_format(const Invocation& inv) {
  return inv.values.count("--format") && inv.values.at("--format") == "json" ? "" : "report format must be json";
}

// The DRC report as kicad-cli writes it: with severity flags, only the
// findings of the chosen severities ("--severity-all": errors, warnings and
// exclusions); without any, the fixture as it is.
std::set<std::string> drc_severities(const Invocation& inv) {
  std::set<std::string> chosen;
  if (inv.flags.count("--severity-all")) chosen = {"error", "warning", "exclusion"};
  if (inv.flags.count("--severity-error")) chosen.insert("error");
  if (inv.flags.count("--severity-warning")) chosen.insert("warning");
  if (inv.flags.count("--severity-exclusions")) chosen.insert("exclusion");
  return chosen;
}

std::string drc_report_text(const Context& c, const Invocation& inv) {
  std::string text = report_fixture(c, "drc_report.json");
  const auto chosen = drc_severities(inv);
  if (chosen.empty()) return text;
  json report = json::parse(text, nullptr, false);
  if (!report.is_object()) return text;
  for (const char* key : {"violations", "unconnected_items", "schematic_parity"}) {
    if (!report.contains(key) || !report[key].is_array()) continue;
    json kept = json::array();
    for (const auto& entry : report[key])
      if (chosen.count(entry.value("severity", std::string("error")))) kept.push_back(entry);
    report[key] = kept;
  }
  return report.dump(2);
}

// kicad-cli's exit status 5 for --exit-code-violations: the written report
// lists at least one finding.
bool drc_report_has_findings(const std::string& text) {
  json report = json::parse(text, nullptr, false);
  if (!report.is_object()) return false;
  for (const char* key : {"violations", "unconnected_items", "schematic_parity"})
    if (report.contains(key) && report[key].is_array() && !report[key].empty()) return true;
  return false;
}

// One S-expression node of a board file: an atom (quoted or bare) or a list.
struct Node {
  std::string atom;
  std::vector<Node> items;
  bool is_list = false;
};

size_t parse_node(const std::string& t, size_t i, Node& out) {
  while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
  if (i >= t.size()) return i;
  if (t[i] == '(') {
    out.is_list = true;
    ++i;
    while (true) {
      while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\n' || t[i] == '\r')) ++i;
      if (i >= t.size()) return i;
      if (t[i] == ')') return i + 1;
      Node child;
      i = parse_node(t, i, child);
      out.items.push_back(std::move(child));
    }
  }
  if (t[i] == '"') {
    for (++i; i < t.size() && t[i] != '"'; ++i) {
      if (t[i] == '\\' && i + 1 < t.size()) ++i;
      out.atom.push_back(t[i]);
    }
    return i + 1;
  }
  size_t end = t.find_first_of(" \t\r\n()", i);
  if (end == std::string::npos) end = t.size();
  out.atom = t.substr(i, end - i);
  return end;
}

const Node* child_named(const Node& n, const std::string& name) {
  for (const Node& c : n.items)
    if (c.is_list && !c.items.empty() && c.items[0].atom == name) return &c;
  return nullptr;
}

struct Placement {
  std::string ref, value, package;
  double x = 0, y = 0, rot = 0;  // board millimetres, y down; degrees
  bool bottom = false;
};

// The footprints of the board that a position file lists, as KiCad reads
// them: footprints excluded from position files are left out, and with
// `exclude_dnp` those marked do-not-populate too.
std::vector<Placement> board_placements(const std::string& text, bool exclude_dnp, bool* has_footprints) {
  Node root;
  parse_node(text, 0, root);
  std::vector<Placement> out;
  *has_footprints = false;
  for (const Node& fp : root.items) {
    if (!fp.is_list || fp.items.size() < 2 || fp.items[0].atom != "footprint") continue;
    *has_footprints = true;
    Placement p;
    const std::string& name = fp.items[1].atom;
    p.package = name.substr(name.find(':') == std::string::npos ? 0 : name.find(':') + 1);
    if (const Node* layer = child_named(fp, "layer"); layer && layer->items.size() > 1)
      p.bottom = layer->items[1].atom == "B.Cu";
    if (const Node* at = child_named(fp, "at"); at && at->items.size() > 2) {
      p.x = std::stod(at->items[1].atom);
      p.y = std::stod(at->items[2].atom);
      if (at->items.size() > 3) p.rot = std::stod(at->items[3].atom);
    }
    bool skip = false;
    if (const Node* attr = child_named(fp, "attr"))
      for (const Node& a : attr->items)
        if (a.atom == "exclude_from_pos_files" || (exclude_dnp && a.atom == "dnp")) skip = true;
    for (const Node& c : fp.items)
      if (c.is_list && c.items.size() > 2 && c.items[0].atom == "property") {
        if (c.items[1].atom == "Reference") p.ref = c.items[2].atom;
        if (c.items[1].atom == "Value") p.value = c.items[2].atom;
      }
    if (!skip) out.push_back(std::move(p));
  }
  return out;
}

// KiCad's order of designators: the letters, then the number as a number.
bool designator_less(const std::string& a, const std::string& b) {
  auto split = [](const std::string& s) {
    size_t digits = s.find_first_of("0123456789");
    std::string head = s.substr(0, digits);
    long number = digits == std::string::npos ? -1 : std::strtol(s.c_str() + digits, nullptr, 10);
    return std::make_pair(head, number);
  };
  auto ka = split(a), kb = split(b);
  return ka != kb ? ka < kb : a < b;
}

std::string four_decimals(double v) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%.4f", v == 0 ? 0.0 : v);
  return buffer;
}

// kicad-cli's CSV position file of the board: one row per listed footprint,
// sorted by designator, PosY counting upwards (the negated board y), the
// rotation in (-180, 180], and inches when asked.
std::string position_csv(const std::vector<Placement>& rows, const Invocation& inv) {
  const std::string side = inv.values.at("--side");
  const double scale = option_or(inv, "--units", "mm") == "in" ? 1 / 25.4 : 1.0;
  std::vector<Placement> kept;
  for (const Placement& p : rows)
    if (side == "both" || (side == "back") == p.bottom) kept.push_back(p);
  std::sort(kept.begin(), kept.end(),
            [](const Placement& a, const Placement& b) { return designator_less(a.ref, b.ref); });
  std::string out = "Ref,Val,Package,PosX,PosY,Rot,Side\n";
  for (const Placement& p : kept) {
    // KiCad keeps a footprint's orientation in (-180, 180].
    double rot = std::fmod(p.rot, 360.0);
    if (rot <= -180) rot += 360.0;
    if (rot > 180) rot -= 360.0;
    out += "\"" + p.ref + "\",\"" + p.value + "\",\"" + p.package + "\"," + four_decimals(p.x * scale) + "," +
           four_decimals(-p.y * scale) + "," + four_decimals(rot) + "," + (p.bottom ? "bottom" : "top") + "\n";
  }
  return out;
}

std::vector<Form> forms() {
  std::vector<Form> f;
  f.push_back({{"pcb", "drc"},
               {"--output", "--format", "--units"},
               {"--schematic-parity", "--refill-zones", "--all-track-errors", "--exit-code-violations",
                "--severity-all", "--severity-error", "--severity-warning", "--severity-exclusions", "--save-board"},
               [](const Invocation& inv) {
                 if (auto e = need_json_format(inv); !e.empty()) return e;
                 return units_refusal(inv);
               },
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, drc_report_text(c, inv), true)};
               }});
  f.push_back({{"sch", "erc"}, {"--output", "--format", "--units"}, {},
               [](const Invocation& inv) {
                 if (auto e = need_json_format(inv); !e.empty()) return e;
                 return inv.values.count("--units") ? std::string() : std::string("ERC units missing");
               },
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, report_fixture(c, "erc_report.json"), true)};
               }});
  f.push_back({{"sch", "export", "netlist"}, {"--output", "--format"}, {},
               [](const Invocation& inv) {
                 auto it = inv.values.find("--format");
                 return it != inv.values.end() && kNetlistFormats.count(it->second)
                            ? std::string()
                            : "Unknown netlist format: " + (it == inv.values.end() ? "" : it->second);
               },
               [](const Context& c, const Invocation& inv) {
                 std::string fmt = inv.values.at("--format");
                 std::string text = fmt == "kicadsexpr"                        ? fixture(c, "netlist.net")
                                    : fmt == "kicadxml"                        ? fixture(c, "netlist.xml")
                                    : fs::exists(c.fixtures / ("netlist." + fmt)) ? fixture(c, "netlist." + fmt)
                                                                               : netlist_head(fmt);
                 return std::vector<Output>{single(c, inv, text)};
               }});
  f.push_back({{"sch", "export", "svg"}, {"--output", "--theme"}, {"--black-and-white"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 if (c.scenario.contains("files")) return folder(c, inv, {});
                 return schematic_svgs(c, inv);
               }});
  f.push_back({{"sch", "export", "pdf"}, {"--output", "--pages"}, {"--black-and-white"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, "%PDF-1.4\n% kicad-cli-standin\n/Producer (KiCad PDF)\n%%EOF\n")};
               }});
  f.push_back({{"sch", "export", "bom"},
               {"--output", "--fields", "--labels", "--group-by", "--ref-range-delimiter"},
               {"--exclude-dnp"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, fixture(c, "bom.csv"))};
               }});
  f.push_back({{"pcb", "export", "gerbers"}, {"--output", "--layers"}, {"--no-protel-ext"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 std::vector<std::pair<std::string, std::string>> files;
                 for (const auto& l : plotted_layers(inv)) {
                   std::string ext = inv.flags.count("--no-protel-ext") ? "gbr" : protel_extension(l.name);
                   files.push_back({"{stem}-" + file_layer_name(l) + "." + ext, gerber_text(l.name)});
                 }
                 files.push_back({"{stem}-job.gbrjob", "{\"Header\": {\"GenerationSoftware\": {\"Vendor\": \"KiCad\", \"Application\": \"Pcbnew\"}}}\n"});
                 return folder(c, inv, files);
               },
               nullptr, true});
  f.push_back({{"pcb", "export", "drill"}, {"--output"}, {"--excellon-separate-th"},
               [](const Invocation& inv) {
                 const auto& o = inv.values.at("--output");
                 return !o.empty() && (o.back() == '/' || o.back() == '\\') ? std::string()
                                                                            : "drill output is not a folder: " + o;
               },
               [](const Context& c, const Invocation& inv) {
                 std::string drl = fixture(c, "drill.drl");
                 return folder(c, inv, {{"{stem}-PTH.drl", drl}, {"{stem}-NPTH.drl", drl}});
               },
               nullptr, true});
  f.push_back({{"pcb", "export", "pos"}, {"--output", "--format", "--side", "--units"}, {"--exclude-dnp"},
               [](const Invocation& inv) {
                 if (!inv.values.count("--format") || !inv.values.count("--side")) return std::string("format and side are required");
                 if (inv.values.at("--format") == "gerber" && inv.values.count("--units"))
                   return std::string("--units is not accepted with the gerber format");
                 return std::string();
               },
               [](const Context& c, const Invocation& inv) {
                 bool has_footprints = false;
                 auto rows = board_placements(inv.board_text, inv.flags.count("--exclude-dnp") > 0, &has_footprints);
                 if (!has_footprints || inv.values.at("--format") != "csv")
                   return std::vector<Output>{single(c, inv, fixture(c, "position.csv"))};
                 return std::vector<Output>{single(c, inv, position_csv(rows, inv))};
               },
               [](const Invocation& inv) {
                 const std::string& format = inv.values.at("--format");
                 const std::string& side = inv.values.at("--side");
                 if (format != "ascii" && format != "csv" && format != "gerber") return std::string("Invalid format");
                 if (side != "front" && side != "back" && side != "both") return std::string("Invalid side specified");
                 return units_refusal(inv);
               },
               true});
  f.push_back({{"pcb", "render"}, {"--output", "--width", "--height"}, {}, need_pixel_size,
               [](const Context& c, const Invocation& inv) {
                 if (!fs::is_regular_file(inv.input)) {
                   std::cerr << "Failed to load board\n";
                   std::exit(3);
                 }
                 const auto w = static_cast<std::uint32_t>(std::stoul(inv.values.at("--width")));
                 const auto h = static_cast<std::uint32_t>(std::stoul(inv.values.at("--height")));
                 return std::vector<Output>{single(c, inv, blank_png(w, h))};
               }});
  f.push_back({{"pcb", "export", "pdf"}, {"--output", "--layers"}, {"--mode-single", "--black-and-white"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, plot_text("pdf", inv, plotted_layers(inv)))};
               },
               nullptr, true});
  f.push_back({{"pcb", "export", "svg"}, {"--output", "--layers"}, {"--mode-single", "--black-and-white"}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 auto layers = plotted_layers(inv);
                 if (inv.flags.count("--mode-single"))
                   return std::vector<Output>{single(c, inv, plot_text("svg", inv, layers))};
                 std::vector<std::pair<std::string, std::string>> files;
                 for (const auto& l : layers)
                   files.push_back({"{stem}-" + file_layer_name(l) + ".svg", plot_text("svg", inv, {l})});
                 return folder(c, inv, files);
               },
               nullptr, true});
  f.push_back({{"pcb", "export", "dxf"},
               {"--output", "--layers", "--output-units"},
               {"--mode-single", "--mode-multi", "--exclude-refdes", "--exclude-value", "--use-contours",
                "--use-drill-origin", "--include-border-and-title"},
               nullptr,
               [](const Context& c, const Invocation& inv) {
                 auto layers = plotted_layers(inv);
                 if (!inv.flags.count("--mode-multi"))
                   return std::vector<Output>{single(c, inv, plot_text("dxf", inv, layers))};
                 std::vector<std::pair<std::string, std::string>> files;
                 for (const auto& l : layers)
                   files.push_back({"{stem}-" + file_layer_name(l) + ".dxf", plot_text("dxf", inv, {l})});
                 return folder(c, inv, files);
               },
               [](const Invocation& inv) {
                 if (inv.flags.count("--mode-single") && inv.flags.count("--mode-multi"))
                   return std::string("--mode-single and --mode-multi cannot be combined");
                 return has_valid_layer(inv) ? std::string() : std::string("At least one layer must be specified");
               },
               true});
  f.push_back({{"pcb", "export", "odb"}, {"--output", "--units", "--compression", "--precision"}, {}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 const std::string stem = stem_of(inv.input);
                 const std::string matrix = "STEP {\n    COL=1\n    NAME=PCB\n}\n";
                 const std::string info = "JOB_NAME=" + stem + "\nODB_VERSION_MAJOR=8\nODB_VERSION_MINOR=1\n"
                                          "ODB_SOURCE=kicad-cli-standin\nUNITS=" +
                                          option_or(inv, "--units", "mm") + "\n";
                 const std::string compression = option_or(inv, "--compression", "zip");
                 if (compression == "none") {
                   fs::path dir = inv.values.at("--output");
                   Output m{dir / "matrix" / "matrix", matrix}, i{dir / "misc" / "info", info};
                   if (c.scenario.contains("content")) m.content = i.content = content_of(c, c.scenario["content"]);
                   return std::vector<Output>{m, i};
                 }
                 std::string archive = compression == "zip"
                                           ? zip_archive({{stem + "/matrix/matrix", matrix}, {stem + "/misc/info", info}})
                                           : gzip_stream(matrix + info);
                 return std::vector<Output>{single(c, inv, archive)};
               },
               [](const Invocation& inv) {
                 const std::string compression = option_or(inv, "--compression", "zip");
                 if (compression != "none" && compression != "zip" && compression != "tgz")
                   return std::string("Invalid compression format");
                 return units_refusal(inv);
               },
               true});
  f.push_back({{"pcb", "export", "ipc2581"}, {"--output", "--units", "--version", "--precision"}, {"--compress"},
               nullptr,
               [](const Context& c, const Invocation& inv) {
                 const std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<IPC-2581 revision=\"" +
                                         option_or(inv, "--version", "C") +
                                         "\" xmlns=\"http://webstds.ipc.org/2581\">\n  <Content><SoftwarePackage name=\"KiCad\" "
                                         "revision=\"kicad-cli-standin\" vendor=\"KiCad EDA\"/><!-- " +
                                         stem_of(inv.input) + " units " +
                                         option_or(inv, "--units", "mm") +
                                         " --></Content>\n</IPC-2581>\n";
                 if (!inv.flags.count("--compress")) return std::vector<Output>{single(c, inv, xml)};
                 std::string entry = fs::path(inv.values.at("--output")).filename().string();
                 return std::vector<Output>{single(c, inv, zip_archive({{entry, xml}}))};
               },
               [](const Invocation& inv) {
                 if (auto it = inv.values.find("--version"); it != inv.values.end() && it->second != "B" &&
                                                              it->second != "C")
                   return std::string("Invalid IPC-2581 version");
                 return units_refusal(inv);
               },
               true});
  f.push_back({{"pcb", "export", "gencad"}, {"--output"},
               {"--flip-bottom-pads", "--unique-pins", "--unique-footprints", "--use-drill-origin",
                "--store-origin-coord"},
               nullptr,
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(
                     c, inv,
                     "$HEADER\nGENCAD 1.4\nUSER \"KiCad kicad-cli-standin\"\nDRAWING \"" + stem_of(inv.input) +
                         "\"\nUNITS INCH\n$ENDHEADER\n$BOARD\n$ENDBOARD\n")};
               },
               nullptr, true});
  f.push_back({{"pcb", "export", "ipcd356"}, {"--output"}, {}, nullptr,
               [](const Context& c, const Invocation& inv) {
                 return std::vector<Output>{single(c, inv, "P  CODE 00\nP  UNITS CUST 0\nP  arrayDim   N\n999\n")};
               },
               nullptr, true});
  for (const auto& fmt : k3dFormats)
    f.push_back({{"pcb", "export", fmt}, {"--output"}, {"--no-unspecified"}, nullptr,
                 [fmt](const Context& c, const Invocation& inv) {
                   return std::vector<Output>{single(c, inv, model_text(fmt))};
                 },
                 nullptr, true});
  return f;
}

// The keys of scenario["netlist"][<format>] laid over the scenario, when the
// arguments are a netlist export of that format.
void apply_netlist_format_keys(Context& c, const std::vector<std::string>& args) {
  if (!c.scenario.contains("netlist") || args.size() < 3 || args[0] != "sch" || args[1] != "export" ||
      args[2] != "netlist")
    return;
  auto format = std::find(args.begin(), args.end(), "--format");
  if (format == args.end() || std::next(format) == args.end()) return;
  const json& by_format = c.scenario["netlist"];
  if (!by_format.contains(*std::next(format))) return;
  for (const auto& [key, value] : by_format[*std::next(format)].items()) c.scenario[key] = value;
}

// The keys of scenario["per_command"]["<sub-command words>"] laid over the
// scenario: the longest entry whose words begin the arguments.
void apply_per_command_keys(Context& c, const std::vector<std::string>& args) {
  if (!c.scenario.contains("per_command")) return;
  const json* chosen = nullptr;
  std::size_t chosen_words = 0;
  for (const auto& [words, keys] : c.scenario["per_command"].items()) {
    std::istringstream in(words);
    std::vector<std::string> split;
    for (std::string w; in >> w;) split.push_back(w);
    if (split.empty() || split.size() > args.size() || !std::equal(split.begin(), split.end(), args.begin()))
      continue;
    if (split.size() > chosen_words) {
      chosen = &keys;
      chosen_words = split.size();
    }
  }
  if (!chosen) return;
  const json keys = *chosen;
  for (const auto& [key, value] : keys.items()) c.scenario[key] = value;
}

// Waits for the test to open the gate; a gate that never opens ends the run.
void wait_for_gate(const Context& c) {
  if (!c.scenario.contains("hold_until")) return;
  const fs::path gate = c.scenario["hold_until"].get<std::string>();
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  std::error_code ec;
  while (!fs::exists(gate, ec)) {
    if (std::chrono::steady_clock::now() > give_up) {
      std::cerr << "kicad-cli-standin: " << gate.string() << " never appeared\n";
      std::exit(70);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void rewrite_design_file(const Context& c) {
  if (!c.scenario.contains("rewrite")) return;
  const json& r = c.scenario["rewrite"];
  std::ofstream out(r["path"].get<std::string>(), std::ios::binary | std::ios::trunc);
  out << content_of(c, r.value("content", json("")));
}

// The first lines KiCad 9 and 10 write for a netlist format that has no
// fixture of its own.
std::string netlist_head(const std::string& fmt) {
  if (fmt == "pads") return "*PADS-PCB*\n*PART*\n*END*\n";
  if (fmt == "allegro") return "(NETLIST)\n(Source: kicad-cli-standin)\n$PACKAGES\n$END\n";
  if (fmt == "orcadpcb2") return "( { EESchema Netlist Version 1.1 created by kicad-cli-standin }\n)\n";
  if (fmt == "cadstar") return ".HEA\n.APP \"Eeschema kicad-cli-standin\"\n.END\n";
  if (fmt == "spicemodel") return "*\n\n.subckt standin\n.ends\n";
  return ".title KiCad schematic\n.end\n";
}

void swap_in_link(const Context& c) {
  if (!c.scenario.contains("link")) return;
  const json& l = c.scenario["link"];
  const fs::path path = l["path"].get<std::string>();
  std::error_code ec;
  fs::remove(path, ec);
  fs::create_symlink(l["target"].get<std::string>(), path, ec);
}

int refuse(const std::string& why) {
  std::cerr << "Error: " << why << "\n";
  return 2;
}

void write_stream(const json& scenario, const char* text_key, const char* bytes_key, std::FILE* stream) {
  std::string out = scenario.value(text_key, std::string());
  if (scenario.contains(bytes_key))
    for (const auto& b : scenario[bytes_key]) out.push_back(static_cast<char>(b.get<int>()));
  std::fwrite(out.data(), 1, out.size(), stream);
  std::fflush(stream);
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // A scenario's text and bytes reach the caller as they are: no "\r" added
  // before each "\n".
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  Context c;
  if (const char* s = std::getenv("KICAD_CLI_STANDIN_SCENARIO"); s && *s) {
    c.scenario = json::parse(read_file(s));
    if (c.scenario.contains("fixtures")) c.fixtures = c.scenario["fixtures"].get<std::string>();
  }
#ifdef _WIN32
  // The arguments as the caller wrote them (UTF-16, kept here as UTF-8, as
  // kicad-cli reads them), not through the code page of main's narrow ones.
  (void)argc;
  (void)argv;
  std::vector<std::string> args;
  int count = 0;
  if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
    for (int i = 1; i < count; ++i) {
      const int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
      std::string arg(n > 0 ? n - 1 : 0, '\0');
      if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
      args.push_back(std::move(arg));
    }
    LocalFree(wide);
  }
#else
  std::vector<std::string> args(argv + 1, argv + argc);
#endif
  if (args.size() == 1 && args[0] == "version") {
    std::cout << c.scenario.value("version", std::string("10.0.7")) << "\n" << std::flush;
    return 0;
  }
  apply_netlist_format_keys(c, args);
  apply_per_command_keys(c, args);
  if (!args.empty() && c.scenario.contains("per_input")) {
    const json& per = c.scenario["per_input"];
    if (auto it = per.find(stem_of(args.back())); it != per.end()) c.scenario.update(*it);
  }
  if (c.scenario.contains("args_log")) {
    std::ofstream log(c.scenario["args_log"].get<std::string>(), std::ios::app);
    log << json(args).dump() << "\n";
  }
  wait_for_gate(c);
  if (auto d = c.scenario.value("delay_ms", 0); d > 0) std::this_thread::sleep_for(std::chrono::milliseconds(d));

  int exit_code = c.scenario.value("exit_code", 0);
  if (args.size() == 1 && args[0] == "--version") {
    std::cout << c.scenario.value("version", std::string("10.0.7")) << "\n" << std::flush;
    write_stream(c.scenario, "stdout", "stdout_bytes", stdout);
    write_stream(c.scenario, "stderr", "stderr_bytes", stderr);
    return exit_code;
  }

  const Form* form = nullptr;
  static const auto all = forms();
  for (const auto& f : all) {
    if (args.size() >= f.words.size() && std::equal(f.words.begin(), f.words.end(), args.begin()) &&
        (!form || f.words.size() > form->words.size()))
      form = &f;
  }
  if (!form) return refuse("unsupported sub-command");

  Invocation inv;
  inv.words = form->words;
  if (args.size() == form->words.size()) return refuse("missing input file");
  inv.input = args.back();
  for (size_t i = form->words.size(); i + 1 < args.size(); ++i) {
    const std::string& a = args[i];
    if (form->value_options.count(a)) {
      if (i + 2 >= args.size()) return refuse("option " + a + " needs a value");
      if (inv.values.count(a)) return refuse("option " + a + " given twice");
      inv.values[a] = args[++i];
    } else if (form->flag_options.count(a)) {
      if (inv.flags.count(a)) return refuse("option " + a + " given twice");
      inv.flags.insert(a);
    } else {
      return refuse("unknown argument " + a);
    }
  }
  if (!inv.values.count("--output")) return refuse("--output is required");
  if (inv.input.empty() || inv.input[0] == '-') return refuse("the input document must come last");
  if (form->check)
    if (auto why = form->check(inv); !why.empty()) return refuse(why);
  if (form->validate)
    if (auto why = form->validate(inv); !why.empty()) {
      std::cerr << why << "\n";
      return 1;
    }
  if (form->loads_board)
    if (int code = load_board(inv); code != 0) return code;

  std::string mode = c.scenario.value("output", std::string("written"));
  if (mode != "missing") {
    for (auto& o : form->outputs(c, inv)) {
      if (mode == "empty") o.content.clear();
      if (mode == "invalid_json" && o.is_report) o.content = "{ \"violations\": [ this is not JSON";
      std::error_code ec;
      if (o.path.has_parent_path()) fs::create_directories(o.path.parent_path(), ec);
      std::ofstream out(o.path, std::ios::binary | std::ios::trunc);
      if (!out) {
        std::cerr << "Error: cannot write " << o.path.string() << "\n";
        return 1;
      }
      out << o.content;
      if (o.is_report && inv.words == std::vector<std::string>{"pcb", "drc"} &&
          inv.flags.count("--exit-code-violations") && exit_code == 0 && drc_report_has_findings(o.content))
        exit_code = 5;
    }
  }
  rewrite_design_file(c);
  swap_in_link(c);
  write_stream(c.scenario, "stdout", "stdout_bytes", stdout);
  write_stream(c.scenario, "stderr", "stderr_bytes", stderr);
  return exit_code;
}
