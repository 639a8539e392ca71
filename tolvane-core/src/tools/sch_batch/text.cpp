// add_schematic_text: one free text item, its style and justification checked
// and composed before the sheet is read, inserted before the first placed
// symbol and written once with a compare-and-swap write.
#include <cmath>
#include <string>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/kicad/document_errors.hpp"
#include "tolvane_core/schematic/placement.hpp"
#include "tolvane_core/schematic/wire_text.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/spans.hpp"
#include "tolvane_sexp/atomic.hpp"
#include "tolvane_sexp/edit.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/text_format.hpp"
#include "tools/sch_batch/batch_tools.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::sch_batch {
namespace {

// Compares against a fixed set of ASCII characters instead of calling std::isspace, so the result
// doesn't depend on the locale, and the bytes of a multi-byte UTF-8 character, which can be
// negative as char, count as non-blank.
bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// Returns the clause with its own leading space, ready to append after the font, or an empty
// string for centred text. Case and token order don't matter: "Top LEFT" gives " (justify left
// top)". The error text names no argument; read_text_request attaches it to justify.
Result<std::string> text_justify_clause(std::string_view justify) {
  std::vector<std::string_view> tokens;
  for (std::size_t i = 0; i < justify.size();) {
    while (i < justify.size() && blank(justify[i])) ++i;
    const std::size_t start = i;
    while (i < justify.size() && !blank(justify[i])) ++i;
    // Trailing blanks leave i equal to start at the end of the input, so "left " yields one token
    // and no empty one.
    if (i > start) tokens.push_back(justify.substr(start, i - start));
  }
  // Centring is expressed by writing no clause at all. The word center is matched only when it
  // stands alone; beside another token it goes to the loop below, which has no slot for it.
  if (tokens.empty() || (tokens.size() == 1 && text::ascii_lower(tokens[0]) == "center")) return std::string();
  std::string horizontal, vertical;
  for (std::string_view token : tokens) {
    const std::string word = text::ascii_lower(token);
    // Each word belongs to one axis, and the pointer picks the variable holding that axis. Null
    // means the word belongs to neither.
    std::string* slot = word == "left" || word == "right" ? &horizontal
                        : word == "top" || word == "bottom" ? &vertical
                                                            : nullptr;
    if (!slot)
      return fail("has an unknown token '" + std::string(token) +
                  "' - use left, right, top, bottom, or center");
    // A filled slot refuses opposites such as "left right" and also a plain repeat such as "left
    // left".
    if (!slot->empty())
      return fail("names '" + *slot + "' and '" + std::string(token) +
                  "' on the same axis - use at most one horizontal (left, right) and one vertical (top, "
                  "bottom) token");
    *slot = word;
  }
  std::string out = " (justify " + horizontal;
  // The separator is needed only when both axes are named; "top" alone gives " (justify top)".
  if (!horizontal.empty() && !vertical.empty()) out += ' ';
  return out + vertical + ")";
}

// A refusal names the argument it is about: the font is written from three.
Result<std::string> text_font_clause(const json& args, double size) {
  // One size serves both numbers of the size clause, so width and height are equal.
  const std::string s = sexp::resolution_decimal(size, sexp::kSchematicResolution);
  std::string out = "(font (size " + s + " " + s + ")";
  if (auto t = args.find("thickness"); t != args.end()) {
    if (!t->is_number()) return std::unexpected(refuse_argument("thickness", "must be a number"));
    const double v = t->get<double>();
    // Written as !(v > 0) so that NaN, which fails every comparison, is refused along with zero
    // and negatives. Infinity passes that test and needs the second one.
    if (!(v > 0) || !std::isfinite(v))
      return std::unexpected(refuse_argument("thickness", "must be a positive number, got " + sexp::shortest_decimal(v)));
    if (auto problem = sexp::value_problem(sexp::ValueKind::thickness, v, sexp::kSchematicResolution))
      return std::unexpected(refuse_argument("thickness", std::move(*problem)));
    out += " (thickness " + sexp::resolution_decimal(v, sexp::kSchematicResolution) + ")";
  }
  // False and absent give the same output, no clause, so only a true boolean adds text.
  for (const char* style : {"bold", "italic"})
    if (auto b = args.find(style); b != args.end() && b->is_boolean() && b->get<bool>())
      out += std::string(" (") + style + " yes)";
  if (auto c = args.find("color"); c != args.end()) {
    if (!c->is_array()) return std::unexpected(refuse_argument("color", "must be an array [r, g, b] or [r, g, b, a]"));
    if (c->size() != 3 && c->size() != 4)
      return std::unexpected(
          refuse_argument("color", "takes 3 or 4 values [r, g, b(, a)], got " + std::to_string(c->size())));
    std::string channels;
    for (std::size_t i = 0; i < 3; ++i) {
      const json& v = (*c)[i];
      if (!v.is_number()) return std::unexpected(refuse_argument("color", "channels must be numbers"));
      const double n = v.get<double>();
      // The negated range also catches NaN, and the floor comparison refuses fractions: 127.5
      // fails while 255.0 passes as a whole number.
      if (!(n >= 0 && n <= 255) || n != std::floor(n))
        return std::unexpected(
            refuse_argument("color", "channels are whole numbers from 0 to 255, got " + sexp::shortest_decimal(n)));
      // Every channel leaves a trailing space, which also separates the third one from alpha:
      // [255, 0, 0] ends as " (color 255 0 0 1)".
      channels += sexp::shortest_decimal(n) + " ";
    }
    double alpha = 1;
    if (c->size() == 4) {
      if (!(*c)[3].is_number()) return std::unexpected(refuse_argument("color", "alpha must be a number"));
      alpha = (*c)[3].get<double>();
      if (!(alpha >= 0 && alpha <= 1))
        return std::unexpected(refuse_argument("color", "alpha runs from 0 to 1, got " + sexp::shortest_decimal(alpha)));
    }
    out += " (color " + channels + sexp::kicad_double_decimal(alpha) + ")";
  }
  return out + ")";
}

// Arguments are read in a fixed order and the first failure returns, so a call with several bad
// arguments reports only the earliest. Size has to come before the font, which is built from it.
Result<TextRequest> read_text_request(const json& args) {
  TextRequest request;
  TOLVANE_ASSIGN_OR_RETURN(request.schematic, text_arg(args, "schematic"));
  TOLVANE_ASSIGN_OR_RETURN(request.text, text_arg(args, "text", Missing::AsInvalidArgument));
  TOLVANE_ASSIGN_OR_RETURN(const double x, number_arg(args, "x"));
  TOLVANE_ASSIGN_OR_RETURN(const double y, number_arg(args, "y"));
  // Rounded here once, so the item in the sheet and the coordinates in the answer come from the
  // same values.
  request.x = round4(x);
  request.y = round4(y);
  TOLVANE_ASSIGN_OR_RETURN(request.size, optional_value_arg(args, "size", sexp::ValueKind::text_size, 1.27));
  TOLVANE_ASSIGN_OR_RETURN(request.rotation, optional_value_arg(args, "rotation", sexp::ValueKind::text_angle, 0.0));
  TOLVANE_ASSIGN_OR_RETURN(auto justify, optional_text_arg(args, "justify"));
  // The default is also stated in text_schema; the two have to change together.
  request.justify = justify.value_or("left bottom");
  auto justify_clause = text_justify_clause(request.justify);
  if (!justify_clause) return std::unexpected(refuse_argument("justify", justify_clause.error().message()));
  request.justify_clause = std::move(*justify_clause);
  TOLVANE_ASSIGN_OR_RETURN(request.font, text_font_clause(args, request.size));
  return request;
}

// Expects a request filled by read_text_request: font and justify_clause are pasted into the item
// as they stand, with no further check.
Result<CallToolResult> add_schematic_text(const TextRequest& request, const ServerContext&) {
  const std::string& path = request.schematic;
  const std::string& given = request.text;
  const double X = request.x, Y = request.y;
  const double size = request.size;
  const double rotation = request.rotation;
  const std::string& justify = request.justify;
  // Generated once and kept, because the answer has to report the same uuid that the item carries.
  const std::string uuid = sexp::new_uuid_string();
  std::string escaped;
  // Quotes and backslashes are escaped so the text can't end its quoted string early. Carriage
  // returns are dropped, which turns a Windows line ending into a single \n escape.
  for (char c : given) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\r': break;
      case '\n': escaped += "\\n"; break;
      case '\t': escaped += "\\t"; break;
      default: escaped += c;
    }
  }
  TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::read_document(platform::utf8_path(path)));
  // The uuid in the file's own form: KiCad 6 and 7 wrote them bare.
  const std::string item = "\n\n  (text \"" + escaped + "\"\n    (at " + sexp::format_coord(X) + " " +
                           sexp::format_coord(Y) + " " + sexp::kicad_double_decimal(rotation) + ")\n    (effects " +
                           request.font + request.justify_clause + ")\n    " +
                           sexp::uuid_clause_text(uuid, sexp::uuid_quoting_of(read)) + "\n  )";
  // The edit goes into a new string and read stays as loaded, since the write below needs the
  // original content to detect that the file changed in between.
  const std::string updated = insert_before_first_symbol(read, item);
  if (auto written =
          sexp::write_document_if_unchanged(platform::utf8_path(path), sexp::DocumentKind::schematic, read, updated);
      !written)
    return std::unexpected(
        uncertain_write_refusal("add_schematic_text", written.error()).value_or(std::move(written).error()));
  // Reports the text as the caller gave it, before escaping, with carriage returns still in it.
  return json_text_result(json{{"added", given},
                               {"x", X},
                               {"y", Y},
                               {"size", size},
                               {"rotation", rotation},
                               {"justify", justify},
                               {"font", request.font},
                               {"uuid", uuid}});
}

}  // namespace tolvane::core::sch_batch
