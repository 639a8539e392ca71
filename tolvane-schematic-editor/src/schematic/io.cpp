#include "document_io.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "schematic/building.hpp"

namespace tolvane::schematic {

SchematicError schematic_error_from(const Error& error) {
  if (const auto* uncertain = sexp::find_mutation_outcome_uncertain(error)) {
    // The replacement happened: keep that fact, whatever the step that failed.
    std::string text = uncertain->reason;
    for (const Error* e = &error; e; e = e->cause()) {
      if (e->payload<sexp::MutationOutcomeUncertain>() && e->cause()) {
        text += ": " + e->cause()->message();
        break;
      }
    }
    return SchematicError{SchematicError::Io{std::move(text), std::nullopt, *uncertain}};
  }
  if (const auto* wrong = sexp::find_wrong_document_kind(error)) {
    return SchematicError{SchematicError::Io{wrong->message(), std::nullopt, std::nullopt, *wrong}};
  }
  if (const auto* s = error.find<sexp::SexpError>()) return schematic_error_from_file_error(*s);
  if (const auto* s = error.find<SchematicError>()) return *s;
  return SchematicError{SchematicError::Io{error.describe(), std::nullopt}};
}

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

// Reads the root's children one at a time and turns each into its record
// before the next is parsed: the same model and the same errors as parsing
// the whole tree first (`schematic_from_tree`), at a fraction of the peak
// memory, since a parsed tree takes several times the bytes of its text.
SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text) {
  std::string_view t = text;
  std::size_t pos = 0;
  while (pos < t.size() && is_ws(t[pos])) ++pos;
  if (pos >= t.size() || t[pos] != '(') {
    // Not a list: whatever parsing makes of it, the model stays empty.
    auto root = parse_sexp(t);
    if (!root) return std::unexpected(root.error());
    return schematic_from_tree(std::move(*root), path, std::move(text));
  }
  ++pos;
  Schematic model = new_schematic(path, std::string());
  // The root's first element is its head, which the model does not read.
  bool head = true;
  while (true) {
    while (pos < t.size() && is_ws(t[pos])) ++pos;
    if (pos >= t.size()) return std::unexpected(SchematicError{SchematicError::Parse{t.size(), "Unclosed parenthesis"}});
    if (t[pos] == ')') break;
    auto child = parse_sexp_value(t, pos, 1);
    if (!child) return std::unexpected(child.error());
    if (head) head = false;
    else add_root_child(model, std::move(*child));
  }
  model.indent_unit = detect_indent_unit(text);
  model.revision = RevisionText(std::move(text));
  return model;
}

SchResult<Schematic> parse_schematic_text(const std::filesystem::path& path, std::string_view text) {
  return parse_schematic_document(path, std::string(text));
}

SchResult<Schematic> read_schematic_document(const std::filesystem::path& path) {
  auto text = document_io::read_document(path);
  if (!text) return std::unexpected(schematic_error_from(text.error()));
  return parse_schematic_document(path, std::move(*text));
}

SchResult<void> save_schematic(const Schematic& schematic) {
  std::string text = schematic_to_string(schematic);
  std::optional<SchematicError> failure;
  bool usable = schematic.revision.with_lock([&](std::string& revision) {
    auto written = document_io::write_document_if_unchanged(schematic.path, revision, text);
    if (written) revision = std::move(text);
    else failure = schematic_error_from(written.error());
  });
  if (!usable)
    return std::unexpected(SchematicError{
        SchematicError::Io{"schematic revision state is unavailable after a panic", std::nullopt}});
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

}  // namespace tolvane::schematic
