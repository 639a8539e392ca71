#include "tolvane_core/kicad/cli/output_formats.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <vector>
#include <cctype>

#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/document_kind.hpp"

namespace fs = std::filesystem;

namespace tolvane::core::cli {
namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view skip_blanks(std::string_view t) {
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  return t;
}

std::string_view without_bom(std::string_view t) {
  if (t.starts_with("\xEF\xBB\xBF")) t.remove_prefix(3);
  return t;
}

// The line at the start of `t`, without its end ("\n" or "\r\n").
std::string_view first_line(std::string_view t) {
  std::string_view line = t.substr(0, t.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

std::string_view rest_after_line(std::string_view t) {
  const std::size_t nl = t.find('\n');
  return nl == std::string_view::npos ? std::string_view() : t.substr(nl + 1);
}

std::string_view trimmed(std::string_view t) {
  while (!t.empty() && blank(t.front())) t.remove_prefix(1);
  while (!t.empty() && blank(t.back())) t.remove_suffix(1);
  return t;
}

bool upper(char c) { return c >= 'A' && c <= 'Z'; }

// RS-274X: a first line that is a G04 comment or an extended command such
// as "%TF.GenerationSoftware,KiCad,Pcbnew,9.0.8*%" or "%FSLAX46Y46*%".
bool is_gerber(std::string_view text) {
  const std::string_view line = trimmed(first_line(skip_blanks(text)));
  if (line.starts_with("G04") && line.ends_with('*')) return true;
  return line.size() >= 5 && line[0] == '%' && upper(line[1]) && upper(line[2]) && line.find("*%") != std::string_view::npos;
}

// Excellon: "M48" opens the header, after any ';' comment lines.
bool is_excellon(std::string_view text) {
  text = skip_blanks(text);
  while (text.starts_with(';')) text = skip_blanks(rest_after_line(text));
  return trimmed(first_line(text)) == "M48";
}

// ASCII DXF: group code 0 with "SECTION", or a 999 comment first.
bool is_dxf(std::string_view text) {
  if (text.starts_with("AutoCAD Binary DXF")) return true;
  const std::string_view code = trimmed(first_line(skip_blanks(text)));
  const std::string_view value = trimmed(first_line(rest_after_line(skip_blanks(text))));
  return (code == "0" && value == "SECTION") || code == "999";
}

// IPC-D-356: 'C' comment lines, then a 'P' parameter record ("P  JOB",
// "P  CODE 00", "P  UNITS CUST 0").
bool is_ipc_d356(std::string_view text) {
  while (text.starts_with('C')) text = rest_after_line(text);
  return text.size() > 3 && text.starts_with("P  ") && upper(text[3]);
}

// A SPICE model as KiCad writes one: comment lines, then ".subckt".
bool is_spice_model(std::string_view text) {
  text = skip_blanks(text);
  while (text.starts_with('*')) text = skip_blanks(rest_after_line(text));
  return text.size() >= 7 && text::ascii_lower(std::string(text.substr(0, 7))) == ".subckt";
}

// A KiCad JSON report: its "$schema" names KiCad's schema of its kind
// ("https://schemas.kicad.org/drc.v1.json").
std::optional<std::string> kicad_json_report(std::string_view text) {
  if (sexp::content_kind(text) != "{\"$schema\"") return std::nullopt;
  constexpr std::string_view kSchemas = "schemas.kicad.org/";
  const std::size_t at = text.find(kSchemas);
  if (at == std::string_view::npos || at > 200) return std::nullopt;
  std::string_view kind = text.substr(at + kSchemas.size());
  kind = kind.substr(0, kind.find_first_of(".\""));
  if (kind.empty() || kind.size() > 16) return std::nullopt;
  return "a KiCad " + text::ascii_upper(std::string(kind)) + " report";
}

// A header row of KiCad's BOM: every field quoted, comma-separated.
bool is_quoted_header(std::string_view line) {
  if (!line.starts_with('"') || !line.ends_with('"') || line.size() < 2) return false;
  return line.find("\",\"") != std::string_view::npos;
}

std::string shown(std::string_view text) {
  std::string out;
  for (unsigned char c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
  if (out.size() > 120) out = out.substr(0, 117) + "...";
  return out;
}

struct Magic {
  std::string_view bytes;
  std::string_view format;
};

constexpr std::array<Magic, 14> kMagics{{
    {"%PDF-", "a PDF"},
    {"\x89PNG\r\n\x1a\n", "a PNG picture"},
    {"PK\x03\x04", "a ZIP archive"},
    {"PK\x05\x06", "a ZIP archive"},
    {"\x1f\x8b", "a gzip archive"},
    {"ISO-10303-21;", "a STEP model"},
    {"#VRML ", "a VRML model"},
    {"glTF", "a glTF model"},
    {std::string_view("U3D\0", 4), "a U3D model"},
    {"ply\n", "a PLY model"},
    {"ply\r\n", "a PLY model"},
    {"*PADS-PCB*", "a PADS netlist"},
    {"(NETLIST)", "an Allegro netlist"},
    {"$HEADER", "a GenCAD file"},
}};

// The names of a ZIP archive's entries in the local headers of `sample`.
std::vector<std::string_view> zip_entry_names(std::string_view sample) {
  std::vector<std::string_view> out;
  std::size_t at = 0;
  while (at + 30 <= sample.size() && sample.substr(at, 4) == "PK\x03\x04") {
    auto u16 = [&](std::size_t i) {
      return static_cast<std::size_t>(static_cast<unsigned char>(sample[at + i])) |
             static_cast<std::size_t>(static_cast<unsigned char>(sample[at + i + 1])) << 8;
    };
    auto u32 = [&](std::size_t i) { return u16(i) | u16(i + 2) << 16; };
    const std::size_t name_length = u16(26), extra = u16(28), compressed = u32(18);
    // A size given after the data (bit 3) is not known here: the listing ends.
    const bool sized_after = (u16(6) & 0x8) != 0;
    if (at + 30 + name_length > sample.size()) break;
    out.push_back(sample.substr(at + 30, name_length));
    if (sized_after) break;
    at += 30 + name_length + extra + compressed;
  }
  return out;
}

// The layout of a ZIP archive of a known kind: ODB++ keeps its matrix and
// its misc/info at the root of the job, the archive's own or one folder in.
std::optional<std::string> zip_layout(std::string_view sample) {
  auto is_job_file = [](std::string_view name, std::string_view file) {
    if (name == file) return true;
    const std::size_t slash = name.find('/');
    return slash != std::string_view::npos && name.substr(slash + 1) == file;
  };
  for (std::string_view name : zip_entry_names(sample))
    if (is_job_file(name, "matrix/matrix") || is_job_file(name, "misc/info")) return std::string("an ODB++ archive");
  return std::nullopt;
}

bool holds(std::string_view text, std::initializer_list<std::string_view> marks) {
  return std::any_of(marks.begin(), marks.end(), [&](std::string_view m) { return text.find(m) != text.npos; });
}

// Whether a file of `format` carries the mark KiCad writes into every file
// of that format it makes; none for a format KiCad does not mark.
std::optional<bool> carries_kicads_mark(const std::string& format, std::string_view sample) {
  const std::string_view first_lines = sample.substr(0, 2048);
  if (format == "a PDF")
    return holds(sample, {"/Producer (KiCad", "/Creator (KiCad", "/Creator (Eeschema", "/Creator (PCBNEW"});
  if (format == "an SVG picture")
    return holds(first_lines, {"Image generated by Eeschema", "Image generated by PCBNEW", "Image generated by KiCad"});
  if (format == "a STEP model") return holds(first_lines, {"'KiCad electronic assembly'", "KiCad to STEP converter"});
  if (format == "a Gerber file") return holds(first_lines, {"GenerationSoftware,KiCad", "Created by KiCad"});
  if (format == "a Gerber job file") return holds(first_lines, {"\"Vendor\": \"KiCad\""});
  // "; DRILL file {KiCad 9.0.8+1} date ..." in KiCad 9, without the braces in 10.
  if (format == "an Excellon drill file") return holds(first_lines, {"DRILL file {KiCad", "DRILL file KiCad"});
  if (format == "a GenCAD file") return holds(first_lines, {"USER \"KiCad"});
  if (format == "an IPC-2581 file") return holds(sample, {"<SoftwarePackage name=\"KiCad\""});
  if (format == "a KiCad netlist") return holds(first_lines, {"(tool \"Eeschema"});
  if (format == "a KiCad XML netlist") return holds(first_lines, {"<tool>Eeschema"});
  if (format == "a CADSTAR netlist") return holds(first_lines, {".APP \"Eeschema"});
  if (format == "an OrCAD PCB2 netlist") return holds(first_lines, {"EESchema Netlist"});
  return std::nullopt;
}

// Netlists of every format are one family: an export of one format may
// replace the netlist another format wrote under that name.
std::optional<std::string> family(const std::optional<std::string>& format) {
  if (format && (format->ends_with("netlist") || *format == "a SPICE model")) return std::string("netlist");
  return format;
}

}  // namespace

std::optional<std::string> output_format_of(std::string_view head, const fs::path& name) {
  for (const Magic& m : kMagics)
    if (head.starts_with(m.bytes)) return std::string(m.format);
  // A tar archive's magic stands after the first entry's name and modes.
  if (head.size() >= 262 && head.substr(257, 5) == "ustar") return std::string("a tar archive");
  const std::string_view text = without_bom(head);
  const std::string_view start = skip_blanks(text);
  if (start.starts_with("CASCADE Topology") || start.starts_with("DBRep_DrawableShape"))
    return std::string("an OpenCASCADE BREP model");
  if (start.starts_with("solid") && start.size() > 5 && blank(start[5])) return std::string("an STL model");
  const std::string kind = sexp::content_kind(text);
  if (kind == "<svg") return std::string("an SVG picture");
  if (kind == "<IPC-2581") return std::string("an IPC-2581 file");
  if (kind == "<export") return std::string("a KiCad XML netlist");
  if (kind == "<XAO") return std::string("an XAO model");
  if (kind == "(export") return std::string("a KiCad netlist");
  if (kind == "{\"Header\"") return std::string("a Gerber job file");
  if (auto report = kicad_json_report(text)) return report;
  if (start.starts_with("( {")) return std::string("an OrCAD PCB2 netlist");
  if (start.starts_with(".HEA")) return std::string("a CADSTAR netlist");
  if (start.starts_with(".title")) return std::string("a SPICE netlist");
  if (is_spice_model(text)) return std::string("a SPICE model");
  if (start.starts_with("** Drc report for")) return std::string("a KiCad DRC report");
  if (start.starts_with("ERC report (")) return std::string("a KiCad ERC report");
  if (start.starts_with("### Footprint positions") || start.starts_with("### Module positions"))
    return std::string("a KiCad position file");
  if (is_gerber(text)) return std::string("a Gerber file");
  if (is_excellon(text)) return std::string("an Excellon drill file");
  if (is_dxf(text)) return std::string("a DXF drawing");
  if (is_ipc_d356(text)) return std::string("an IPC-D-356 netlist");
  // A table by its header line: a BOM written with other fields is a table
  // of other columns, which the user may keep.
  const std::string ext = text::ascii_lower(platform::path_bytes(name.extension()));
  const std::string_view header = first_line(text);
  const bool table_name = ext == ".csv" || ext == ".tsv";
  if ((table_name && header.find_first_of(",\t") != std::string_view::npos) || is_quoted_header(header) ||
      header == "Ref,Val,Package,PosX,PosY,Rot,Side")
    return "a CSV table whose header is '" + shown(header) + "'";
  return std::nullopt;
}

platform::SysResult<std::string> read_output_sample(platform::FileHandle file, std::uint64_t size) {
  auto& files = platform::file_system();
  std::string out;
  auto read_into = [&](std::size_t want) -> platform::SysResult<void> {
    const std::size_t start = out.size();
    out.resize(start + want);
    std::size_t got = 0;
    while (got < want) {
      TOLVANE_ASSIGN_OR_RETURN(auto n, files.read(file, out.data() + start + got, want - got));
      if (n == 0) break;
      got += n;
    }
    out.resize(start + got);
    return {};
  };
  TOLVANE_TRY(read_into(kOutputHeadBytes));
  if (out.size() == kOutputHeadBytes && size > kOutputHeadBytes) {
    const std::uint64_t from = std::max<std::uint64_t>(kOutputHeadBytes, size - std::min<std::uint64_t>(size, kOutputTailBytes));
    TOLVANE_TRY(files.seek(file, from));
    TOLVANE_TRY(read_into(kOutputTailBytes));
  }
  return out;
}

std::optional<std::string> replacement_refusal(std::string_view there, std::string_view made, const fs::path& name) {
  if (skip_blanks(without_bom(there)).empty()) return std::nullopt;
  const auto made_format = output_format_of(made, name);
  const auto there_format = output_format_of(there, name);
  if (made_format ? family(there_format) == family(made_format)
                  : sexp::content_kind(there) == sexp::content_kind(made)) {
    if (there_format && *there_format == "a ZIP archive") {
      const auto made_layout = zip_layout(made), there_layout = zip_layout(there);
      if (made_layout && made_layout != there_layout)
        return "the file there is a ZIP archive that is not " + *made_layout +
               " as this export writes, so it is another archive (a backup, a download) and is not replaced";
      return std::nullopt;
    }
    if (!there_format) return std::nullopt;
    if (carries_kicads_mark(*there_format, there) == false)
      return "the file there is " + *there_format +
             " that KiCad did not make (it lacks the mark KiCad writes into every one), so it is not an earlier "
             "output of this export and is not replaced";
    return std::nullopt;
  }
  const std::string what_there =
      there_format ? "is " + *there_format : "starts with '" + shown(sexp::content_kind(there)) + "'";
  const std::string what_made = made_format ? *made_format : "'" + shown(sexp::content_kind(made)) + "'";
  return "the file there " + what_there + " where this export writes " + what_made +
         ", so it is another kind of file and is not replaced";
}

}  // namespace tolvane::core::cli
