/*
 * Decides whether a board writes its nets by number or by name alone, and renders net references
 * and declarations to match. The form comes either from the board's own content or from a bare
 * version number; the text functions quote names through one helper, so escaping stays uniform.
 */
#include "tolvane_sexp/board_net_form.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/kicad_format.hpp"
#include "tolvane_sexp/spans.hpp"

namespace tolvane::sexp {
namespace {

// Boards of this format version on write only name-only net clauses (the
// same threshold as `board_uses_net_names`).
constexpr std::uint32_t kFirstNamedNetVersion = 20260101;

}  // namespace

BoardNetForm board_net_form(SexpNode root) {
  return board_uses_net_names(root) ? BoardNetForm::named : BoardNetForm::numbered;
}

BoardNetForm board_net_form_of_version(std::uint32_t version) {
  return version >= kFirstNamedNetVersion ? BoardNetForm::named : BoardNetForm::numbered;
}

std::string quoted_net_name(std::string_view name) { return "\"" + escape_sexp_string(name) + "\""; }

// Numbered text depends on the holder: net 3 named GND gives (net 3 "GND") on a pad, (net 3) on a
// track and (net 3) (net_name "GND") in a zone. An undeclared clause yields nullopt.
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
