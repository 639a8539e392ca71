// A small schematic and error probes shared by the command tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tolvane_sexp/error.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::sexp::testing {

// Tests rely on the details: five header lists come before the first wire, la and lb share a line,
// and sheet_instances comes last, where automatic insertions look for it. Changing the order or
// spacing breaks expectations elsewhere.
inline const std::string kDoc =
    "(kicad_sch\n"
    "\t(version 20250114)\n"
    "\t(generator \"eeschema\")\n"
    "\t(uuid \"root\")\n"
    "\t(paper \"A4\")\n"
    "\t(lib_symbols)\n"
    "\t(wire (pts (xy 0 0) (xy 10 0)) (uuid \"wa\"))\n"
    "\t(wire (pts (xy 10 0) (xy 20 0)) (uuid \"wb\"))\n"
    "\t(junction (at 10 0) (uuid \"jd\"))\n"
    "\t(label \"X\" (at 1 1 0) (uuid \"la\")) (label \"Y\" (at 2 2 0) (uuid \"lb\"))\n"
    "\t(sheet_instances\n"
    "\t\t(path \"/\" (page \"1\"))\n"
    "\t)\n"
    ")\n";

// Failures come back as marker texts, so a comparison in the calling test fails with a readable
// value instead of reading an absent item.
inline std::string item_of(const std::string& text, std::string_view uuid) {
  auto items = schematic_top_level_items(text);
  if (!items) return "<unlisted>";
  auto item = find_item_by_uuid(*items, uuid);
  return item ? std::string(item->text) : "<missing>";
}

// "Variant: message" of the document error in the chain, or the plain message.
template <typename V>
bool has_error(const Error& e, std::string_view message = {}) {
  const SexpError* s = e.find<SexpError>();
  // Another variant, or no document error at all, gives false; an empty message checks the variant
  // alone.
  if (s == nullptr || s->as<V>() == nullptr) return false;
  return message.empty() || s->message() == message;
}

inline std::string describe(const Error& e) {
  const SexpError* s = e.find<SexpError>();
  return s ? s->diagnostic_for_testing() : e.message();
}

}  // namespace tolvane::sexp::testing
