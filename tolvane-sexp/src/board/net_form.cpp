#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {
namespace {

// Boards of this format version on write only name-only net clauses (the
// same threshold as `board_uses_net_names`).
constexpr std::uint32_t kFirstNamedNetVersion = 20260101;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace

std::string_view board_net_form_name(BoardNetForm form) {
  return form == BoardNetForm::named ? "named" : "numbered";
}

BoardNetForm board_net_form(SexpNode root) {
  return board_uses_net_names(root) ? BoardNetForm::named : BoardNetForm::numbered;
}

BoardNetForm board_net_form_of_version(std::uint32_t version) {
  return version >= kFirstNamedNetVersion ? BoardNetForm::named : BoardNetForm::numbered;
}

BoardNetForm board_net_form_of_text(std::string_view text) {
  if (auto version = document_format_version(text); version && board_net_form_of_version(*version) == BoardNetForm::named)
    return BoardNetForm::named;
  for (std::size_t open : find_list_starts(text, "net")) {
    std::size_t i = open + 4;
    while (i < text.size() && is_blank(text[i])) ++i;
    if (i < text.size() && text[i] == '"') return BoardNetForm::named;
  }
  return BoardNetForm::numbered;
}

std::string quoted_net_name(std::string_view name) { return "\"" + escape_sexp_string(name) + "\""; }

std::optional<std::string> net_reference_text(const NetClause& clause, NetHolder holder) {
  switch (clause.kind) {
    case NetClause::Kind::NameOnly: return "(net " + quoted_net_name(clause.name) + ")";
    case NetClause::Kind::Numbered:
      switch (holder) {
        case NetHolder::pad: return "(net " + clause.number + " " + quoted_net_name(clause.name) + ")";
        case NetHolder::track: return "(net " + clause.number + ")";
        case NetHolder::zone: return "(net " + clause.number + ") (net_name " + quoted_net_name(clause.name) + ")";
      }
      break;
    case NetClause::Kind::Undeclared: break;
  }
  return std::nullopt;
}

std::optional<std::string> net_declaration_text(BoardNetForm form, std::int64_t number, std::string_view name) {
  if (form == BoardNetForm::named) return std::nullopt;
  return "(net " + std::to_string(number) + " " + quoted_net_name(name) + ")";
}

}  // namespace tolvane::sexp
