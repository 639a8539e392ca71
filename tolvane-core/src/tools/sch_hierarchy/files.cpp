// New schematic files and the paper of an existing one. The page is only the
// paper list of the file's header; neither tool touches the title block or
// any other page setting. The paper table below is the one place where the
// sizes are known.
#include <array>

#include "tolvane_core/tool/format_record.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/file_format.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/error.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tools/sch_hierarchy/hierarchy_tools.hpp"

namespace tolvane::core::sch_hierarchy {
namespace {

struct PaperRow {
  std::string_view name;
  PaperSize landscape;
};

// Landscape dimensions in millimetres, in the order the refusal lists them.
constexpr std::array<PaperRow, 14> kPaper = {{
    {"A0", {1189, 841}},
    {"A1", {841, 594}},
    {"A2", {594, 420}},
    {"A3", {420, 297}},
    {"A4", {297, 210}},
    {"A5", {210, 148}},
    {"A", {279.4, 215.9}},
    {"B", {431.8, 279.4}},
    {"C", {558.8, 431.8}},
    {"D", {863.6, 558.8}},
    {"E", {1117.6, 863.6}},
    {"USLetter", {279.4, 215.9}},
    {"USLegal", {355.6, 215.9}},
    {"USLedger", {431.8, 279.4}},
}};

bool portrait_arg(const json& args) {
  auto it = args.find("portrait");
  return it != args.end() && it->is_boolean() && it->get<bool>();
}

json page_result(std::string_view size, bool portrait, PaperSize landscape) {
  return json{{"size", std::string(size)},
              {"portrait", portrait},
              {"width_mm", portrait ? landscape.height_mm : landscape.width_mm},
              {"height_mm", portrait ? landscape.width_mm : landscape.height_mm}};
}

// The head of the list that opens at `span`, read from the raw bytes: the
// characters after "(" up to white space, a parenthesis or a quote.
std::string_view raw_head(std::string_view text, const sexp::Span& span) {
  std::size_t end = span.begin + 1;
  while (end < span.end) {
    const char c = text[end];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '(' || c == ')' || c == '"') break;
    ++end;
  }
  return text.substr(span.begin + 1, end - span.begin - 1);
}

// The root's own paper list is replaced where it stands. Without one the
// node goes after the root's UUID list, or after the first line. Only the
// root's direct children are looked at, each found by a scan that skips
// quoted strings, so a text item that says "(paper A3)" is never taken for
// the header (and never overwritten up to the next parenthesis).
std::string with_paper_node(std::string text, const std::string& node) {
  const std::vector<sexp::Span> children = sexp::child_list_spans(text, "kicad_sch");
  for (const sexp::Span& span : children) {
    if (raw_head(text, span) == "paper") {
      text.replace(span.begin, span.end - span.begin, node);
      return text;
    }
  }
  std::size_t at = 0;
  bool found_uuid = false;
  for (const sexp::Span& span : children) {
    if (raw_head(text, span) == "uuid") {
      at = span.end;
      found_uuid = true;
      break;
    }
  }
  if (!found_uuid) {
    std::size_t lf = text.find('\n');
    at = lf == std::string::npos ? 0 : lf + 1;
  }
  text.insert(at, "\n  " + node);
  return text;
}

}  // namespace

Result<PaperSize> paper_size_dimensions(std::string_view name) {
  std::string names;
  for (const PaperRow& row : kPaper) {
    if (row.name == name) return row.landscape;
    names += (names.empty() ? "" : ", ") + std::string(row.name);
  }
  return std::unexpected(
      refuse_argument("size", "unknown paper size '" + std::string(name) + "'; valid: " + names));
}

std::string paper_node_text(std::string_view name, bool portrait) {
  return "(paper \"" + std::string(name) + "\"" + (portrait ? " portrait)" : ")");
}

Result<CreateSchematicRequest> read_create_schematic(const json& args) {
  CreateSchematicRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.path, text_arg(args, "path"));
  TOLVANE_ASSIGN_OR_RETURN(auto size, optional_text_arg(args, "size"));
  request.page.size = size.value_or("A4");
  request.page.portrait = portrait_arg(args);
  TOLVANE_ASSIGN_OR_RETURN(request.page.dimensions, paper_size_dimensions(request.page.size));
  return request;
}

Result<CallToolResult> create_schematic(const CreateSchematicRequest& request, const ServerContext& ctx) {
  const std::string& size = request.page.size;
  const bool portrait = request.page.portrait;

  const sexp::KicadFileFormat format = new_file_format(ctx, sexp::FormatFileKind::schematic);
  TOLVANE_ASSIGN_OR_RETURN(auto blank, sexp::new_schematic_text(size, portrait, format));
  // Create-only: an existing file at the path is never replaced.
  TOLVANE_TRY(sexp::write_document_via_tempfile(platform::utf8_path(request.path), blank));
  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(request.path)));
  auto parsed = schematic::parse_schematic_document(platform::utf8_path(request.path), std::move(text));
  if (!parsed) return std::unexpected(schematic::to_error(std::move(parsed).error()));
  // The file ends in the model's own layout, the one every later edit writes.
  if (auto saved = schematic::save_schematic(*parsed); !saved) {
    return std::unexpected(schematic::to_error(std::move(saved).error()));
  }
  json result = page_result(size, portrait, request.page.dimensions);
  result["created"] = request.path;
  result["format"] = format_record(format);
  return json_text_result(result);
}

Result<SetSchematicPageRequest> read_set_schematic_page(const json& args) {
  SetSchematicPageRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.page.size, text_arg(args, "size", Missing::AsInvalidArgument));
  request.page.portrait = portrait_arg(args);
  TOLVANE_ASSIGN_OR_RETURN(request.page.dimensions, paper_size_dimensions(request.page.size));
  return request;
}

Result<CallToolResult> set_schematic_page(const SetSchematicPageRequest& request, const ServerContext&) {
  const std::string& size = request.page.size;
  const bool portrait = request.page.portrait;

  TOLVANE_ASSIGN_OR_RETURN(auto text, sexp::read_document(platform::utf8_path(request.schematic)));
  // Rewritten even when the node is unchanged; the compare-and-swap write
  // refuses when another writer changed the file since it was read.
  const std::string edited = with_paper_node(text, paper_node_text(size, portrait));
  TOLVANE_TRY(sexp::write_document_if_unchanged(platform::utf8_path(request.schematic),
                                                       sexp::DocumentKind::schematic, text, edited));
  return json_text_result(page_result(size, portrait, request.page.dimensions));
}

}  // namespace tolvane::core::sch_hierarchy
