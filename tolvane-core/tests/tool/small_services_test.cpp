/*
 * Checks helpers that probe a path's metadata, turn a path into JSON text and demand arrays from
 * an ERC report. The report helpers take a pointer that is null when the array was not found: null
 * becomes an error that describes the document or sheet, and any other pointer comes back
 * unchanged.
 */
#include <gtest/gtest.h>

#include "tolvane_core/kicad/cli/erc.hpp"
#include "tolvane_core/tool/small_services.hpp"
#include "tolvane_testing/support.hpp"

namespace {

using namespace tolvane;
using namespace tolvane::core;

TEST(SmallServices, PathServices) {
  tolvane::test::TempDir dir;
  tolvane::test::write_text(dir / "f.txt", "x");
  EXPECT_TRUE(path_metadata_ok(dir.path()));
  EXPECT_TRUE(path_metadata_ok(dir / "f.txt"));
  EXPECT_FALSE(path_metadata_ok(dir / "missing" / "f.txt"));
  EXPECT_EQ(path_to_utf8_str("a/b.kicad_pcb").value(), json("a/b.kicad_pcb"));
#ifndef _WIN32
  // Only a Linux path holds bytes that are not UTF-8 (a Windows one is UTF-16).
  auto bad = path_to_utf8_str("a/\xFF.kicad_pcb");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "path contains invalid UTF-8 characters");
#endif
}

TEST(SmallServices, NotFoundMessages) {
  json empty = json::object();
  EXPECT_EQ(require_erc_sheets(nullptr, empty).error().message(),
            "ERC report has no 'sheets' array; kicad-cli did not produce an ERC report (the document is an empty "
            "object)");
  json array = json::array();
  EXPECT_EQ(*require_erc_sheets(&array, empty), &array);
  // A sheet without a path is named by its index, #0; with one, the path is used and the index 3
  // does not appear.
  EXPECT_EQ(require_erc_sheet_violations(nullptr, std::nullopt, 0).error().message(),
            "ERC report sheet #0 has no 'violations' array, so its result is unknown");
  EXPECT_EQ(require_erc_sheet_violations(nullptr, "/power/", 3).error().message(),
            "ERC report sheet '/power/' has no 'violations' array, so its result is unknown");
}

}  // namespace
