#include "document_io.hpp"
#include "tolvane_schematic_editor/schematic.hpp"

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
  if (const auto* s = error.find<sexp::SexpError>()) return schematic_error_from_file_error(*s);
  if (const auto* s = error.find<SchematicError>()) return *s;
  return SchematicError{SchematicError::Io{error.describe(), std::nullopt}};
}

SchResult<Schematic> parse_schematic_document(const std::filesystem::path& path, std::string text) {
  auto root = parse_sexp(text);
  if (!root) return std::unexpected(root.error());
  return schematic_from_tree(std::move(*root), path, std::move(text));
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
