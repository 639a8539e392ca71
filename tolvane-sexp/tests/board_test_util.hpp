/*
 * Turns test text or a fixture file into a SexpTree, recording a test failure with the text or
 * name when parsing fails.
 */
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tolvane_sexp/parser.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::sexp::testing {

inline SexpTree parse_text(std::string_view text) {
  auto tree = sexp_parse(text);
  EXPECT_TRUE(tree) << text;
  // An empty list stands in, so the test still has a root.
  if (!tree) return std::move(*sexp_parse("()"));
  return std::move(*tree);
}

inline SexpTree parse_fixture(const char* name) {
  auto tree = sexp_parse_owned(tolvane::test::read_text(std::filesystem::path(TOLVANE_TEST_FIXTURES) / name));
  EXPECT_TRUE(tree) << name;
  return std::move(*tree);
}

}  // namespace tolvane::sexp::testing
