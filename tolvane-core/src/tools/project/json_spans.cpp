// A scanner that finds the string values of a JSON text together with their
// byte ranges, so one member can be replaced in place: KiCad's project files
// are edited by users and other tools, and rewriting the whole document would
// reformat numbers and layout that nobody asked to change.
#include "tools/project/project_tools.hpp"

namespace tolvane::core::project {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  Status value(std::vector<std::string>& path, std::vector<JsonStringSpan>& out) {
    skip_space();
    if (pos_ >= text_.size()) return fail("unexpected end of JSON text");
    char c = text_[pos_];
    if (c == '{') return object(path, out);
    if (c == '[') return array(path, out);
    if (c == '"') {
      std::size_t start = pos_;
      TOLVANE_ASSIGN_OR_RETURN(auto s, string());
      out.push_back(JsonStringSpan{start, pos_, std::move(s), path});
      return ok();
    }
    // Numbers and literals: their shape was checked by the parser already.
    while (pos_ < text_.size() && !is_space(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
           text_[pos_] != ']')
      ++pos_;
    return ok();
  }

  void skip_space() {
    while (pos_ < text_.size() && is_space(text_[pos_])) ++pos_;
  }
  std::size_t pos() const { return pos_; }

 private:
  static bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  Status expect(char c) {
    skip_space();
    if (pos_ >= text_.size() || text_[pos_] != c) return fail(std::string("expected '") + c + "' in JSON text");
    ++pos_;
    return ok();
  }

  Status object(std::vector<std::string>& path, std::vector<JsonStringSpan>& out) {
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return ok();
    }
    for (;;) {
      skip_space();
      TOLVANE_ASSIGN_OR_RETURN(auto key, string());
      TOLVANE_TRY(expect(':'));
      path.push_back(std::move(key));
      TOLVANE_TRY(value(path, out));
      path.pop_back();
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return expect('}');
    }
  }

  Status array(std::vector<std::string>& path, std::vector<JsonStringSpan>& out) {
    ++pos_;
    skip_space();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return ok();
    }
    for (std::size_t index = 0;; ++index) {
      path.push_back(std::to_string(index));
      TOLVANE_TRY(value(path, out));
      path.pop_back();
      skip_space();
      if (pos_ < text_.size() && text_[pos_] == ',') {
        ++pos_;
        continue;
      }
      return expect(']');
    }
  }

  // The decoded text of the string token at the current position.
  Result<std::string> string() {
    if (pos_ >= text_.size() || text_[pos_] != '"') return fail("expected a JSON string");
    std::size_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') pos_ += text_[pos_] == '\\' ? 2 : 1;
    if (pos_ >= text_.size()) return fail("unterminated JSON string");
    ++pos_;
    // The token was validated as a whole; the JSON reader decodes escapes.
    return json::parse(text_.substr(start, pos_ - start)).get<std::string>();
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<std::vector<JsonStringSpan>> json_string_spans(std::string_view text) {
  try {
    json parsed = json::parse(text);
  } catch (const std::exception& e) {
    return fail(std::string(e.what()));
  }
  std::vector<JsonStringSpan> out;
  std::vector<std::string> path;
  Scanner scanner(text);
  TOLVANE_TRY(scanner.value(path, out));
  return out;
}

std::string json_quote(std::string_view text) {
  return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace tolvane::core::project
