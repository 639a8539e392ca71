#include "tolvane_sexp/document_kind.hpp"

#include <algorithm>
#include <array>
#include <cerrno>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_platform/utf8_path.hpp"

namespace fs = std::filesystem;

namespace tolvane::sexp {
namespace {

struct KindInfo {
  DocumentKind kind;
  std::string_view name;
  // An extension with its dot, or a whole file name (the library tables).
  std::string_view file_name;
  bool whole_name;
  // The first tokens a file of the kind may start with; "{" for JSON.
  std::array<std::string_view, 2> tokens;
};

constexpr std::array<KindInfo, 10> kKinds{{
    {DocumentKind::schematic, "schematic", ".kicad_sch", false, {"kicad_sch", ""}},
    {DocumentKind::board, "board", ".kicad_pcb", false, {"kicad_pcb", ""}},
    {DocumentKind::symbol_library, "symbol library", ".kicad_sym", false, {"kicad_symbol_lib", ""}},
    {DocumentKind::footprint, "footprint", ".kicad_mod", false, {"footprint", "module"}},
    {DocumentKind::design_rules, "design rules", ".kicad_dru", false, {"version", "rule"}},
    {DocumentKind::project, "project", ".kicad_pro", false, {"{", ""}},
    {DocumentKind::project_local, "project local settings", ".kicad_prl", false, {"{", ""}},
    // A table whose root names the other table kind is still a library
    // table (KiCad skips it; library registration repairs the root).
    {DocumentKind::symbol_lib_table, "symbol library table", "sym-lib-table", true, {"sym_lib_table", "fp_lib_table"}},
    {DocumentKind::footprint_lib_table, "footprint library table", "fp-lib-table", true, {"fp_lib_table", "sym_lib_table"}},
    {DocumentKind::settings, "settings", ".json", false, {"{", ""}},
}};

const KindInfo& info(DocumentKind kind) {
  for (const KindInfo& k : kKinds) {
    if (k.kind == kind) return k;
  }
  return kKinds[0];
}

// KiCad files that no export may replace, beside the kinds above.
constexpr std::array<std::string_view, 1> kOtherDesignExtensions{".kicad_wks"};
// The first tokens of KiCad's S-expression files.
constexpr std::array<std::string_view, 10> kDesignTokens{"kicad_sch",    "kicad_pcb",     "kicad_symbol_lib",
                                                         "footprint",    "module",        "sym_lib_table",
                                                         "fp_lib_table", "kicad_wks",     "page_layout",
                                                         "version"};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The first token of the text: "{" for a JSON object, the head of the first
// list, or "" when the text is empty; none when it starts with anything else.
// '#' comment lines are skipped when `comments` is set (design rules).
std::optional<std::string_view> first_token(std::string_view text, bool comments) {
  std::size_t i = 0;
  for (;;) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (comments && i < text.size() && text[i] == '#') {
      while (i < text.size() && text[i] != '\n') ++i;
      continue;
    }
    break;
  }
  if (i == text.size()) return std::string_view();
  if (text[i] == '{') return text.substr(i, 1);
  if (text[i] != '(') return std::nullopt;
  ++i;
  while (i < text.size() && is_space(text[i])) ++i;
  std::size_t start = i;
  while (i < text.size() && !is_space(text[i]) && text[i] != '(' && text[i] != ')' && text[i] != '"') ++i;
  if (i == start) return std::nullopt;
  return text.substr(start, i - start);
}

std::string lower_extension(const fs::path& path) { return text::ascii_lower(platform::path_bytes(path.extension())); }

std::string_view shown_token(std::optional<std::string_view> token) {
  if (!token) return "text that is not a KiCad S-expression";
  if (*token == "{") return "a JSON object";
  return *token;
}

// KiCad reads its S-expression files a line at a time, into a buffer of at
// most this many bytes (line feed included); a longer line makes the whole
// file unreadable to it.
constexpr std::size_t kKicadLineLimit = 1'000'000;

std::size_t longest_line(std::string_view text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    longest = std::max(longest, end - start + 1);
    start = end + 1;
  }
  return longest;
}

// Whether a line holds at least `limit` bytes before its line break (so
// that longest_line exceeds `limit`): a window of `limit` bytes free of
// line breaks. Each step jumps past the last break of the window it looks
// at, so a file of short lines costs about its size over `limit` steps.
bool has_line_of_at_least(std::string_view text, std::size_t limit) {
  if (limit == 0) return true;
  for (std::size_t p = 0; text.size() - p >= limit;) {
    const std::size_t found = text.substr(p, limit).rfind('\n');
    if (found == std::string_view::npos) return true;
    p += found + 1;
  }
  return false;
}

bool is_sexpr_kind(DocumentKind kind) {
  return kind != DocumentKind::project && kind != DocumentKind::project_local && kind != DocumentKind::settings;
}

Error refusal(const fs::path& path, std::string wanted, std::string reason) {
  return Error::of(WrongDocumentKind{path, std::move(wanted), std::move(reason)});
}

}  // namespace

std::optional<std::string> file_head(const fs::path& path) {
  // Within a call a document is read whole, once: the head is the start of
  // the bytes its readers take.
  if (CallDocuments::current() != nullptr && CallDocuments::keeps(path)) {
    auto bytes = read_file_bytes(path);
    if (!bytes) return std::nullopt;
    return bytes->substr(0, 512);
  }
  auto& files = platform::file_system();
  auto fd = files.open(path, platform::OpenMode::read);
  if (!fd) return std::nullopt;
  // A folder holds no text to tell: the writer refuses it in its own words.
  if (auto st = files.handle_info(*fd); !st || !st->is_regular()) {
    (void)files.close(*fd);
    return std::nullopt;
  }
  std::string head(512, '\0');
  std::size_t filled = 0;
  while (filled < head.size()) {
    auto n = files.read(*fd, head.data() + filled, head.size() - filled);
    if (!n || *n == 0) break;
    filled += *n;
  }
  (void)files.close(*fd);
  head.resize(filled);
  return head;
}

std::optional<DocumentKind> document_kind_of_path(const fs::path& path) {
  const std::string name = platform::path_bytes(path.filename());
  const std::string ext = lower_extension(path);
  for (const KindInfo& k : kKinds) {
    if (k.whole_name ? name == k.file_name : ext == k.file_name) return k.kind;
  }
  return std::nullopt;
}

bool text_is_document_kind(std::string_view text, DocumentKind kind) {
  const KindInfo& k = info(kind);
  auto token = first_token(text, kind == DocumentKind::design_rules);
  if (!token) return false;
  if (token->empty()) return true;
  return *token == k.tokens[0] || (!k.tokens[1].empty() && *token == k.tokens[1]);
}

bool is_kicad_design_file(const fs::path& path, std::optional<std::string_view> text) {
  if (auto kind = document_kind_of_path(path); kind && *kind != DocumentKind::settings) return true;
  const std::string ext = lower_extension(path);
  for (std::string_view e : kOtherDesignExtensions) {
    if (ext == e) return true;
  }
  if (!text) return false;
  auto token = first_token(*text, false);
  if (!token) return false;
  for (std::string_view t : kDesignTokens) {
    if (*token == t) return true;
  }
  return false;
}

std::string WrongDocumentKind::message() const {
  if (wanted == "output") return "'" + display_path(path) + "' cannot be written as an output: " + reason;
  return "'" + display_path(path) + "' is not a KiCad " + wanted + " file: " + reason;
}

Status check_document_kind(const fs::path& path, DocumentKind kind, std::optional<std::string_view> current,
                           std::optional<std::string_view> replacement) {
  const KindInfo& k = info(kind);
  const std::string wanted(k.name);
  const std::string nothing = "; nothing was written";
  if (document_kind_of_path(path) != kind) {
    std::string reason = k.whole_name ? "a " + wanted + " is a file named '" + std::string(k.file_name) + "'"
                                      : "a " + wanted + " file has the extension '" + std::string(k.file_name) + "'";
    return std::unexpected(refusal(path, wanted, reason + nothing));
  }
  if (current && !text_is_document_kind(*current, kind)) {
    auto token = first_token(*current, kind == DocumentKind::design_rules);
    return std::unexpected(refusal(path, wanted,
                                   "the file starts with " + std::string(shown_token(token)) + " where a " + wanted +
                                       " starts with " +
                                       (k.tokens[0] == "{" ? std::string("a JSON object")
                                                           : "(" + std::string(k.tokens[0])) +
                                       nothing));
  }
  if (replacement && !text_is_document_kind(*replacement, kind)) {
    return std::unexpected(
        refusal(path, wanted, "the text to be written is not a " + wanted + nothing));
  }
  // A line that the file already had does not make it any less readable.
  if (replacement && is_sexpr_kind(kind) && has_line_of_at_least(*replacement, kKicadLineLimit)) {
    const std::size_t longest = longest_line(*replacement);
    if (longest > kKicadLineLimit && (!current || longest > longest_line(*current))) {
      return std::unexpected(refusal(
          path, wanted,
          "the edit would write a line of " + std::to_string(longest) +
              " bytes, and KiCad reads lines of at most 1000000 bytes, so it could no longer open the file (a "
              "text value that long cannot be stored)" + nothing));
    }
  }
  return ok();
}

Status check_output_target(const fs::path& path, std::initializer_list<std::string_view> extensions) {
  auto head = file_head(path);
  if (is_kicad_design_file(path, head ? std::optional<std::string_view>(*head) : std::nullopt)) {
    return std::unexpected(refusal(path, "output",
                                   "it names a KiCad design file, which an export never replaces; choose another "
                                   "output path"));
  }
  if (!head) return ok();
  const std::string ext = lower_extension(path);
  for (std::string_view e : extensions) {
    if (ext == text::ascii_lower(e)) return ok();
  }
  // An export whose outputs have no name of their own (a file in a folder
  // it makes, a staged name) replaces nothing it cannot tell for its own.
  if (extensions.size() == 0)
    return std::unexpected(refusal(path, "output",
                                   "a file exists there that this export does not replace; choose another output "
                                   "path"));
  std::string wanted_list;
  for (std::string_view e : extensions) {
    if (!wanted_list.empty()) wanted_list += ", ";
    wanted_list += e.empty() ? std::string("a name without an extension") : "'" + std::string(e) + "'";
  }
  return std::unexpected(refusal(path, "output",
                                 "a file that is not of this export's kind (" + wanted_list +
                                     ") exists there and is not replaced; choose another output path"));
}

std::string content_kind(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  auto skip_blanks = [&](std::string_view t) {
    while (!t.empty() && blank(t.front())) t.remove_prefix(1);
    return t;
  };
  head = skip_blanks(head);
  if (head.empty()) return {};
  // The run of bytes up to a blank or one of `stops`.
  auto word = [&](std::string_view t, std::string_view stops) {
    std::size_t n = 0;
    while (n < t.size() && !blank(t[n]) && stops.find(t[n]) == std::string_view::npos) ++n;
    return std::string(t.substr(0, n));
  };
  if (head.front() == '(') return "(" + word(skip_blanks(head.substr(1)), "()\"");
  if (head.front() == '<') {
    // Past the declaration, comments and the document type to the root.
    while (head.starts_with("<?") || head.starts_with("<!")) {
      const bool comment = head.starts_with("<!--");
      const std::size_t end = comment ? head.find("-->") : head.find('>');
      if (end == std::string_view::npos) return "<";
      head = skip_blanks(head.substr(end + (comment ? 3 : 1)));
    }
    return head.starts_with('<') ? "<" + word(head.substr(1), "/>") : std::string("<");
  }
  if (head.front() == '{') {
    std::string_view rest = skip_blanks(head.substr(1));
    if (!rest.starts_with('"')) return "{";
    const std::size_t close = rest.find('"', 1);
    return close == std::string_view::npos ? std::string("{") : "{" + std::string(rest.substr(0, close + 1));
  }
  if (head.front() == '[') return "[";
  std::string out;
  for (char c : head) {
    if (blank(c) || (c >= '0' && c <= '9') || out.size() == 4) break;
    out += c;
  }
  return out;
}

}  // namespace tolvane::sexp
