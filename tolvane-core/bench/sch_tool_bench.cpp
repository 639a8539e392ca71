// sch-tool-bench: the schematic tools that grow with a design's size, timed
// through the tool-call pipeline (argument checks, read, plan, write,
// read-back and answer) on generated KiCad 9 sheets of N resistors wired in
// a grid. One JSON line per tool and size:
//
//   {"row":"move","parts":N,"bytes":…,"ms":…,"cpu_ms":…,"peak_per_file_byte":…,"result":"…","file":"…"}
//
// ms is the median wall time of the runs, cpu_ms the median processor time
// of this process over the call (steadier than ms on a shared machine), and
// peak_per_file_byte the most heap the call held above what was held before
// it, over the sheet's size. Each run starts from a fresh copy of the sheet.
// `result` is a digest of the tool's answer and `file` one of the sheet it
// left behind, both with every UUID masked (new items get random ones) and
// the scratch folder's name left out: a change that should not change what
// the tools do keeps both digests.
//
// Rows: annotate (annotate_schematic of a sheet whose designators are all
// "R?"), bulk_move (bulk_move_schematic_components of every part, down by
// 1.27 mm, so that each second pin lands mid-wire and gains a dot), overlaps
// (check_schematic_overlaps), move (one move_schematic_component into empty
// space), add_wire (one wire whose ends make two T points), batch_wire
// (batch_add_wire of the largest batch it takes, 10000 wires, beside the
// grid: spines and the rungs that end on them, each making a T point), reference
// (one Reference change with edit_schematic_component).
// `items` digests the sheet left as `file` does, but with the root children
// of each run of one kind in sorted order: new items stand among their kind
// by their random uuids, so `file` differs from run to run where `items`
// does not. Rows add_wire_model and batch_wire_model make the edits of
// add_wire and batch_wire through the whole model (the way the tools take
// when the text way leaves a sheet to the model), for comparing bytes and
// time with the text way on one build.
// Row write is the anchor an edit is weighed against: the sheet's own bytes
// written the way every tool writes a file (a scratch file beside it, flushed
// to disk, renamed over it, the folder flushed, all through the platform
// layer), with no lock, no read and no edit.
// With --kicad (KiCad 9's kicad-cli, found as the real-KiCad tests find it),
// also netlist (kicad-cli sch export netlist of the sheet, KiCad's own load:
// the yardstick), and every row adds "nets": a digest of KiCad's netlist of
// the sheet it left (pin to net), the meaning that must not change.
//
// Run by hand:
//   build/bin/sch-tool-bench [--sizes 1000,4000,16000] [--rows move,add_wire,...] [--runs 5] [--kicad]
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/observability.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/paths.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/kicad.hpp"
#include "../src/tools/sch_wiring/wiring_tools.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
using namespace tolvane;
using core::json;

// ---- the sheet ----

// Fixed pseudo-random UUIDs, so two runs of the bench write the same sheet.
struct UuidSource {
  std::uint64_t state = 0x5eed2026;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  std::string operator()() {
    std::uint64_t a = next(), b = next();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%08x-%04x-4%03x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xfff),
                  static_cast<unsigned>(0x8000 | ((b >> 48) & 0x3fff)),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return buf;
  }
};

// Hundredths of a millimetre as KiCad prints millimetres: "25.4", "-3.81".
std::string mm(long h) {
  std::string sign = h < 0 ? "-" : "";
  long a = std::labs(h);
  std::string out = sign + std::to_string(a / 100);
  long frac = a % 100;
  if (frac != 0) {
    char buf[8];
    std::snprintf(buf, sizeof buf, ".%02ld", frac);
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out;
}

const char* kLibraryR =
    "\t\t(symbol \"Device:R\"\n\t\t\t(pin_numbers\n\t\t\t\t(hide yes)\n\t\t\t)\n\t\t\t(pin_names\n\t\t\t\t(offset 0)\n"
    "\t\t\t)\n\t\t\t(exclude_from_sim no)\n\t\t\t(in_bom yes)\n\t\t\t(on_board yes)\n"
    "\t\t\t(property \"Reference\" \"R\"\n\t\t\t\t(at 2.032 0 90)\n\t\t\t\t(effects\n\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(property \"Value\" \"R\"\n\t\t\t\t(at 0 0 90)\n\t\t\t\t(effects\n\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(property \"Footprint\" \"\"\n\t\t\t\t(at -1.778 0 90)\n\t\t\t\t(effects\n\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t\t(hide yes)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(property \"Datasheet\" \"~\"\n\t\t\t\t(at 0 0 0)\n\t\t\t\t(effects\n\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t\t(hide yes)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(property \"Description\" \"Resistor\"\n\t\t\t\t(at 0 0 0)\n\t\t\t\t(effects\n\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t)\n\t\t\t\t\t(hide yes)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(symbol \"R_0_1\"\n\t\t\t\t(rectangle\n\t\t\t\t\t(start -1.016 -2.54)\n\t\t\t\t\t(end 1.016 2.54)\n"
    "\t\t\t\t\t(stroke\n\t\t\t\t\t\t(width 0.254)\n\t\t\t\t\t\t(type default)\n\t\t\t\t\t)\n"
    "\t\t\t\t\t(fill\n\t\t\t\t\t\t(type none)\n\t\t\t\t\t)\n\t\t\t\t)\n\t\t\t)\n"
    "\t\t\t(symbol \"R_1_1\"\n"
    "\t\t\t\t(pin passive line\n\t\t\t\t\t(at 0 3.81 270)\n\t\t\t\t\t(length 1.27)\n\t\t\t\t\t(name \"~\"\n"
    "\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n"
    "\t\t\t\t\t)\n\t\t\t\t\t(number \"1\"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t)\n"
    "\t\t\t\t(pin passive line\n\t\t\t\t\t(at 0 -3.81 90)\n\t\t\t\t\t(length 1.27)\n\t\t\t\t\t(name \"~\"\n"
    "\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n"
    "\t\t\t\t\t)\n\t\t\t\t\t(number \"2\"\n\t\t\t\t\t\t(effects\n\t\t\t\t\t\t\t(font\n"
    "\t\t\t\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t\t\t\t)\n\t\t\t\t\t\t)\n\t\t\t\t\t)\n\t\t\t\t)\n"
    "\t\t\t)\n\t\t\t(embedded_fonts no)\n\t\t)\n";

// The grid: N resistors in columns of `rows`, column-major. Pitch 10.16 mm
// across and 12.7 mm down; a resistor at (x, y) has pin 1 at y - 3.81 and
// pin 2 at y + 3.81 (KiCad's Device:R turned upright, Y down).
struct Grid {
  long parts = 0;
  long rows = 0;
  long columns = 0;
  static long x_of(long column) { return 2540 + 1016 * column; }
  static long y_of(long row) { return 2540 + 1270 * row; }
  bool exists(long column, long row) const { return row < rows && column * rows + row < parts; }
  long reference_of(long column, long row) const { return column * rows + row + 1; }
};

Grid grid_of(long parts) {
  Grid g;
  g.parts = parts;
  g.rows = std::max(1L, static_cast<long>(std::ceil(std::sqrt(static_cast<double>(parts)))));
  g.columns = (parts + g.rows - 1) / g.rows;
  return g;
}

std::string field(const char* name, const std::string& value, long x, long y, int angle, bool hidden,
                  const char* justify) {
  std::string out = "\t\t(property \"" + std::string(name) + "\" \"" + value + "\"\n\t\t\t(at " + mm(x) + " " +
                    mm(y) + " " + std::to_string(angle) + ")\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 "
                    "1.27)\n\t\t\t\t)\n";
  if (justify) out += "\t\t\t\t(justify " + std::string(justify) + ")\n";
  if (hidden) out += "\t\t\t\t(hide yes)\n";
  return out + "\t\t\t)\n\t\t)\n";
}

std::string wire(UuidSource& uuid, long x1, long y1, long x2, long y2) {
  return "\t(wire\n\t\t(pts\n\t\t\t(xy " + mm(x1) + " " + mm(y1) + ") (xy " + mm(x2) + " " + mm(y2) +
         ")\n\t\t)\n\t\t(stroke\n\t\t\t(width 0)\n\t\t\t(type default)\n\t\t)\n\t\t(uuid \"" + uuid() + "\")\n\t)\n";
}

std::string junction(UuidSource& uuid, long x, long y) {
  return "\t(junction\n\t\t(at " + mm(x) + " " + mm(y) + ")\n\t\t(diameter 0)\n\t\t(color 0 0 0 0)\n\t\t(uuid \"" +
         uuid() + "\")\n\t)\n";
}

// Whether the cross link below (column, row) joins it to the next column:
// every fourth row, from even columns, where both chains go on.
bool cross_link(const Grid& g, long column, long row, long phase) {
  return row % 4 == phase && column % 2 == 0 && g.exists(column, row + 1) && g.exists(column + 1, row + 1);
}

// In KiCad 9's item order: junctions, wires, labels, symbols.
std::string sheet_text(const Grid& g, bool annotated) {
  UuidSource uuid;
  const std::string root = uuid();
  std::string junctions, wires, labels, symbols;
  for (long c = 0; c < g.columns; ++c) {
    for (long r = 0; r < g.rows; ++r) {
      if (!g.exists(c, r)) continue;
      const long x = Grid::x_of(c), y = Grid::y_of(r);
      if (r == 0) {
        wires += wire(uuid, x, y - 381, x, y - 635);
        labels += "\t(label \"C" + std::to_string(c + 1) + "\"\n\t\t(at " + mm(x) + " " + mm(y - 635) +
                  " 0)\n\t\t(fields_autoplaced yes)\n\t\t(effects\n\t\t\t(font\n\t\t\t\t(size 1.27 1.27)\n\t\t\t)\n"
                  "\t\t\t(justify left bottom)\n\t\t)\n\t\t(uuid \"" + uuid() + "\")\n\t)\n";
      }
      if (g.exists(c, r + 1)) wires += wire(uuid, x, y + 381, x, y + 889);
      if (cross_link(g, c, r, 1)) {
        wires += wire(uuid, x, y + 635, Grid::x_of(c + 1), y + 635);
        junctions += junction(uuid, x, y + 635);
        junctions += junction(uuid, Grid::x_of(c + 1), y + 635);
      }
      const std::string ref = annotated ? "R" + std::to_string(g.reference_of(c, r)) : "R?";
      symbols += "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at " + mm(x) + " " + mm(y) +
                 " 0)\n\t\t(unit 1)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n"
                 "\t\t(fields_autoplaced yes)\n\t\t(uuid \"" + uuid() + "\")\n" +
                 field("Reference", ref, x + 254, y - 127, 0, false, "left") +
                 field("Value", "10k", x + 254, y + 127, 0, false, "left") +
                 field("Footprint", "Resistor_SMD:R_0603_1608Metric", x - 178, y, 90, true, nullptr) +
                 field("Datasheet", "~", x, y, 0, true, nullptr) +
                 field("Description", "Resistor", x, y, 0, true, nullptr) + "\t\t(pin \"1\"\n\t\t\t(uuid \"" +
                 uuid() + "\")\n\t\t)\n\t\t(pin \"2\"\n\t\t\t(uuid \"" + uuid() +
                 "\")\n\t\t)\n\t\t(instances\n\t\t\t(project \"bench\"\n\t\t\t\t(path \"/" + root +
                 "\"\n\t\t\t\t\t(reference \"" + ref + "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
    }
  }
  return "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n\t(uuid \"" +
         root + "\")\n\t(paper \"A0\")\n\t(lib_symbols\n" + kLibraryR + "\t)\n" + junctions + wires + labels +
         symbols + "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
}

// ---- measuring ----

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// FNV-1a of the text with every 8-4-4-4-12 hex UUID read as one fixed token.
std::string masked_digest(std::string_view text) {
  static constexpr int kGroups[] = {8, 4, 4, 4, 12};
  std::uint64_t h = 0xcbf29ce484222325ull;
  auto mix = [&](unsigned char c) {
    h ^= c;
    h *= 0x100000001b3ull;
  };
  for (std::size_t i = 0; i < text.size();) {
    std::size_t j = i;
    bool uuid = true;
    for (int g = 0; g < 5 && uuid; ++g) {
      for (int k = 0; k < kGroups[g]; ++k, ++j)
        if (j >= text.size() || !is_hex(text[j])) {
          uuid = false;
          break;
        }
      if (uuid && g < 4) {
        if (j >= text.size() || text[j] != '-') uuid = false;
        ++j;
      }
    }
    if (uuid) {
      mix('U');
      i = j;
    } else {
      mix(static_cast<unsigned char>(text[i++]));
    }
  }
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

// masked_digest of the text with the root children of each run of one kind
// sorted, each with the white space before it.
std::string items_digest(std::string_view text) {
  auto tree = sexp::sexp_parse(text);
  if (!tree) return "unparsed:" + masked_digest(text);
  std::vector<std::pair<std::string, std::string>> children;
  std::size_t from = 0, head_end = 0;
  bool head = true;
  for (sexp::SexpNode c : tree->root()) {
    const sexp::ByteSpan span = c.span();
    if (!head) children.emplace_back(std::string(c.head().value_or("")), std::string(text.substr(from, span.end - from)));
    else head_end = span.end;
    head = false;
    from = span.end;
  }
  std::string out(text.substr(0, head_end));
  for (std::size_t run = 0; run < children.size();) {
    std::size_t end = run;
    while (end < children.size() && children[end].first == children[run].first) ++end;
    std::vector<std::string> texts;
    for (std::size_t i = run; i < end; ++i) texts.push_back(masked_digest(children[i].second) + children[i].second);
    std::sort(texts.begin(), texts.end());
    for (const std::string& t : texts) out += t;
    run = end;
  }
  out += text.substr(from);
  return masked_digest(out);
}

double cpu_ms_now() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

struct Measured {
  double ms = 0;
  double cpu_ms = 0;
  double peak_per_file_byte = 0;
  std::string result;
  std::string file;
  std::string items;
  bool ok = true;
  std::string failure;
};

struct Bench {
  std::shared_ptr<core::ServerContext> ctx;
  fs::path dir;
  int runs = 5;
  const test::kicad::Kicad* kicad = nullptr;

  // Runs the tool `runs` times, each on a fresh copy of `text` at `sheet`.
  Measured measure(const std::string& tool, const json& args, const fs::path& sheet, const std::string& text) {
    return measure_call([&] { return core::serve_tool_call(ctx, core::CallToolParams{tool, args}); }, sheet, text);
  }
  Measured measure_call(const std::function<core::CallToolResult()>& call, const fs::path& sheet,
                        const std::string& text) {
    Measured m;
    std::vector<double> wall, cpu;
    double peak = 0;
    for (int r = 0; r < runs; ++r) {
      write_file(sheet, text);
      const std::size_t before = g_live.load();
      g_peak.store(before);
      const double c0 = cpu_ms_now();
      const auto t0 = std::chrono::steady_clock::now();
      core::CallToolResult answer = call();
      const auto t1 = std::chrono::steady_clock::now();
      cpu.push_back(cpu_ms_now() - c0);
      wall.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      peak = std::max(peak, static_cast<double>(g_peak.load() - before));
      const std::string* said = answer.first_text();
      if (answer.is_error) {
        m.ok = false;
        m.failure = said ? said->substr(0, 400) : "an error without text";
      }
      if (r == 0) {
        // The answer names the sheet, whose folder changes from run to run.
        std::string answer_text = said ? *said : "";
        const std::string folder = dir.string();
        for (std::size_t at; (at = answer_text.find(folder)) != std::string::npos;)
          answer_text.replace(at, folder.size(), "DIR");
        m.result = masked_digest(answer_text);
        const std::string left = read_file(sheet);
        m.file = masked_digest(left);
        m.items = items_digest(left);
      }
    }
    m.ms = median(wall);
    m.cpu_ms = median(cpu);
    m.peak_per_file_byte = peak / static_cast<double>(text.size());
    return m;
  }

  // KiCad's netlist of the sheet as it stands: every "REF.PIN net" line, sorted.
  std::string nets_digest(const fs::path& sheet) {
    auto netlist = test::kicad::netlist(*kicad, sheet);
    if (!netlist) return "unreadable: " + netlist.error();
    std::string lines;
    for (const auto& [pin, net] : netlist->pin_net()) lines += pin + " " + net + "\n";
    return masked_digest(lines);
  }

  void print(const char* row, const Grid& g, const std::string& text, const Measured& m,
             const std::optional<std::string>& nets) {
    std::printf("{\"row\":\"%s\",\"parts\":%ld,\"bytes\":%zu,\"ms\":%.2f,\"cpu_ms\":%.2f,\"peak_per_file_byte\":%.2f,"
                "\"result\":\"%s\",\"file\":\"%s\",\"items\":\"%s\"",
                row, g.parts, text.size(), m.ms, m.cpu_ms, m.peak_per_file_byte, m.result.c_str(), m.file.c_str(),
                m.items.c_str());
    if (nets) std::printf(",\"nets\":\"%s\"", nets->c_str());
    if (!m.ok) {
      std::string why;
      for (char c : m.failure)
        if (c != '"' && c != '\\' && static_cast<unsigned char>(c) >= 0x20) why += c;
      std::printf(",\"failed\":\"%s\"", why.c_str());
    }
    std::printf("}\n");
    std::fflush(stdout);
  }
};

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');)
    if (!part.empty()) out.push_back(part);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<long> sizes{1000, 4000, 16000};
  std::vector<std::string> rows{"annotate", "bulk_move", "overlaps", "move", "add_wire", "batch_wire", "reference",
                                "write", "netlist"};
  int runs = 5;
  bool with_kicad = false;
  for (int i = 1; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--kicad") {
      with_kicad = true;
      continue;
    }
    const std::string value = i + 1 < argc ? argv[++i] : "";
    if (key == "--sizes") {
      sizes.clear();
      for (const std::string& s : split(value)) sizes.push_back(std::atol(s.c_str()));
    } else if (key == "--rows") {
      rows = split(value);
    } else if (key == "--runs") {
      runs = std::max(1, std::atoi(value.c_str()));
    } else {
      std::fprintf(stderr,
                   "usage: sch-tool-bench [--sizes 1000,4000,16000] [--rows annotate,bulk_move,overlaps,move,"
                   "add_wire,batch_wire,reference,write,netlist,add_wire_model,batch_wire_model] [--runs 5] [--kicad]\n");
      return 2;
    }
  }
  auto wants = [&](const char* row) { return std::find(rows.begin(), rows.end(), row) != rows.end(); };

  Bench bench;
  bench.runs = runs;
  bench.dir = fs::temp_directory_path() / ("tolvane-sch-tool-bench-" + std::to_string(platform::process_id()));
  fs::remove_all(bench.dir);
  fs::create_directories(bench.dir / "state");
  // The document locks go to a state folder of the bench's own.
  if (!std::getenv("TOLVANE_STATE_DIR")) setenv("TOLVANE_STATE_DIR", (bench.dir / "state").c_str(), 1);
  if (with_kicad) {
    bench.kicad = test::kicad::find(test::kicad::Version::kicad9);
    if (!bench.kicad) {
      std::fprintf(stderr, "sch-tool-bench: %s\n", test::kicad::why_missing(test::kicad::Version::kicad9).c_str());
      return 2;
    }
  }
  bench.ctx = std::make_shared<core::ServerContext>();
  bench.ctx->router = std::make_shared<core::ToolsetRouter>();
  bench.ctx->design_graphs = core::make_design_graph_cache();
  for (const char* toolset : {"sch_components", "sch_batch", "sch_wiring", "sch_analysis"})
    bench.ctx->router->load(toolset);
  bench.ctx->observability = std::make_shared<core::Observability>(std::nullopt);

  bool all_ok = true;
  const fs::path sheet = bench.dir / "bench.kicad_sch";
  write_file(bench.dir / "bench.kicad_pro",
             "{\n  \"meta\": {\n    \"filename\": \"bench.kicad_pro\",\n    \"version\": 3\n  }\n}\n");
  for (long n : sizes) {
    const Grid g = grid_of(n);
    const std::string text = sheet_text(g, true);
    const std::string schematic = sheet.string();
    auto nets = [&]() -> std::optional<std::string> {
      if (!bench.kicad) return std::nullopt;
      return bench.nets_digest(sheet);
    };
    auto run = [&](const char* row, const std::string& tool, const json& args, const std::string& sheet_text) {
      Measured m = bench.measure(tool, args, sheet, sheet_text);
      all_ok = all_ok && m.ok;
      bench.print(row, g, sheet_text, m, nets());
    };
    // The same wires through the whole model, answered as the tools answer.
    auto run_through_model = [&](const char* row, const json& wires, bool batch) {
      std::vector<std::array<double, 4>> ends;
      for (const json& w : wires)
        ends.push_back({core::sch_wiring::snap_to_grid(w["x1"].get<double>()),
                        core::sch_wiring::snap_to_grid(w["y1"].get<double>()),
                        core::sch_wiring::snap_to_grid(w["x2"].get<double>()),
                        core::sch_wiring::snap_to_grid(w["y2"].get<double>())});
      auto answer = [](Result<core::CallToolResult> r) {
        return r ? std::move(*r) : core::error_text_result(r.error().describe());
      };
      Measured m = bench.measure_call(
          [&]() -> core::CallToolResult {
            const core::sch_wiring::WiringSheet wiring{sheet};
            if (!batch) return answer(core::sch_wiring::add_wire_through_model(wiring, ends.front()));
            auto saved = core::sch_wiring::batch_add_wire_through_model(wiring, ends);
            if (!saved) return core::error_text_result(saved.error().describe());
            return core::json_text_result(json{{"added_wires", ends.size()}});
          },
          sheet, text);
      all_ok = all_ok && m.ok;
      bench.print(row, g, text, m, nets());
    };
    // A part in the middle and a place for a wire across two chains.
    const long mid_column = (g.columns / 2) & ~1L, mid_row = g.rows / 2;
    if (wants("annotate")) {
      run("annotate", "annotate_schematic", json{{"schematic", schematic}}, sheet_text(g, false));
    }
    if (wants("bulk_move")) {
      json references = json::array();
      for (long i = 1; i <= n; ++i) references.push_back("R" + std::to_string(i));
      run("bulk_move", "bulk_move_schematic_components",
          json{{"schematic", schematic}, {"references", references}, {"dx", 0}, {"dy", 1.27}}, text);
    }
    if (wants("overlaps")) run("overlaps", "check_schematic_overlaps", json{{"schematic", schematic}}, text);
    if (wants("move")) {
      const long c = std::min(mid_column, g.columns - 1);
      const long r = g.exists(c, mid_row) ? mid_row : 0;
      run("move", "move_schematic_component",
          json{{"schematic", schematic},
               {"reference", "R" + std::to_string(g.reference_of(c, r))},
               {"x", (Grid::x_of(c) + 508) / 100.0},
               {"y", Grid::y_of(r) / 100.0}},
          text);
    }
    if (wants("add_wire") || wants("add_wire_model")) {
      // Below a row with r % 4 == 3, between two chains that go on: both
      // ends fall inside the chains' wires.
      long r = mid_row - mid_row % 4 + 3;
      while (r > 0 && !cross_link(g, mid_column, r, 3)) r -= 4;
      const double y = (Grid::y_of(r) + 635) / 100.0;
      const json wire{{"x1", Grid::x_of(mid_column) / 100.0}, {"y1", y}, {"x2", Grid::x_of(mid_column + 1) / 100.0},
                      {"y2", y}};
      if (wants("add_wire")) {
        json args = wire;
        args["schematic"] = schematic;
        run("add_wire", "add_wire", args, text);
      }
      if (wants("add_wire_model")) run_through_model("add_wire_model", json::array({wire}), false);
    }
    if (wants("batch_wire") || wants("batch_wire_model")) {
      // Left of the grid, within KiCad's coordinate range: 10 spines of 999
      // rungs each, 1.27 mm apart.
      json wires = json::array();
      for (int s = 0; s < 10; ++s) {
        const double x = -100.0 - 5.08 * s;
        wires.push_back({{"x1", x}, {"y1", 0}, {"x2", x}, {"y2", 1.27 * 1000}});
        for (int i = 1; i < 1000; ++i) wires.push_back({{"x1", x}, {"y1", 1.27 * i}, {"x2", x - 2.54}, {"y2", 1.27 * i}});
      }
      if (wants("batch_wire")) run("batch_wire", "batch_add_wire", json{{"schematic", schematic}, {"wires", wires}}, text);
      if (wants("batch_wire_model")) run_through_model("batch_wire_model", wires, true);
    }
    if (wants("reference")) {
      run("reference", "edit_schematic_component",
          json{{"schematic", schematic},
               {"reference", "R" + std::to_string(g.reference_of(mid_column, mid_row))},
               {"new_reference", "R" + std::to_string(n + 1000)}},
          text);
    }
    if (wants("write")) {
      Measured m = bench.measure_call(
          [&]() -> core::CallToolResult {
            if (auto written = sexp::replace_file_atomically(sheet, text); !written)
              return core::error_text_result(written.error().describe());
            return core::json_text_result(json{{"written_bytes", text.size()}});
          },
          sheet, text);
      all_ok = all_ok && m.ok;
      bench.print("write", g, text, m, std::nullopt);
    }
    if (wants("netlist") && bench.kicad) {
      write_file(sheet, text);
      std::vector<double> wall;
      for (int r = 0; r < runs; ++r) {
        const auto t0 = std::chrono::steady_clock::now();
        auto ran = test::kicad::run_cli(*bench.kicad, {"sch", "export", "netlist", "-o",
                                                       (bench.dir / "bench.net").string(), schematic});
        wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        if (!ran.ok()) {
          std::fprintf(stderr, "sch-tool-bench: %s\n", ran.describe().c_str());
          all_ok = false;
        }
      }
      std::printf("{\"row\":\"netlist\",\"parts\":%ld,\"bytes\":%zu,\"ms\":%.2f}\n", n, text.size(), median(wall));
      std::fflush(stdout);
    }
  }
  std::error_code ec;
  fs::remove_all(bench.dir, ec);
  return all_ok ? 0 : 1;
}
