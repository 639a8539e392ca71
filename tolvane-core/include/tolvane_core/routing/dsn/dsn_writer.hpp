// The Specctra DSN file that Freerouting reads, built from the routing model.
//
// The document is a stream of list openings, atoms and list closings; the
// writer lays it out token by token: a list opens on a new line indented two
// spaces per open list, an atom follows its list after one space, and a list
// closes inline unless a list was opened inside it, in which case it closes
// on a line of its own aligned with its opening. Names are written bare, or
// between double quotes when they are empty or hold a space, a line feed or a
// parenthesis; the DSN has no escapes, which is why the model refuses board
// names that a quoted token could not hold.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_core/routing/dsn/routing_model.hpp"
#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core::routing {

struct DsnToken {
  enum class Kind : std::uint8_t { Open, Atom, Close };
  Kind kind = Kind::Atom;
  std::string text;  // the keyword of an opening; an atom as it reads back
  bool quoted = false;
};

class DsnDocument {
 public:
  void open(std::string_view keyword);
  void close();
  // A name or word: quoted when it must be.
  void name(std::string_view text);
  // Coordinates, sizes, rotations and apertures.
  void number(double value);
  // Widths, clearances and the resolution, which the DSN carries as 32-bit floats.
  void number32(float value);
  void index(std::uint64_t value);
  // A list of atoms only, such as (unit um).
  void words(std::string_view keyword, std::initializer_list<std::string_view> names);

  const std::vector<DsnToken>& tokens() const { return tokens_; }

 private:
  void atom(std::string text, bool quoted);
  std::vector<DsnToken> tokens_;
};

// The DSN document of a routing model.
Result<DsnDocument> build_dsn_document(const RoutingModel& model);
// The text of a document, read back before it is returned so that nothing a
// DSN reader would take differently is ever handed on.
Result<std::string> write_dsn_text(DsnDocument document);

// A DSN text parsed as S-expressions: the parser section's lone double quote
// of (string_quote ") is first made a quoted string so the text parses.
Result<sexp::SexpTree> parse_normalized_dsn(std::string_view text);

// The shortest decimal that reads back as the same value, never with an
// exponent, "-0" for a negative zero ("250", "0.5", "0.0000001").
std::string format_dsn_number(double value);
std::string format_dsn_number32(float value);
// Whether a name must be written between double quotes.
bool dsn_name_needs_quotes(std::string_view text);
// The board's file name, or "board.kicad_pcb" when the path does not end in a
// plain UTF-8 file name that a DSN name can carry.
std::string dsn_board_name(std::string_view board_path);

}  // namespace tolvane::core::routing
