// A path on Windows is UTF-16, and a name may hold characters that the
// system's code page lacks. A tool's message names such a path in UTF-8, as
// the caller wrote it, and never fails on it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "tolvane_core/handler.hpp"
#include "tolvane_core/observability.hpp"
#include "tolvane_core/router.hpp"
#include "tolvane_core/server_context.hpp"
#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane;
using namespace tolvane::core;
namespace fs = std::filesystem;

TEST(WindowsMessages, AToolNamesANonAsciiPathInUtf8) {
  test::IsolatedState state;
  test::TempDir dir;
  // "日本 ő 🔌": two ideographs, a letter of Latin-2 and one character above U+FFFF.
  const std::string folder = "\xE6\x97\xA5\xE6\x9C\xAC \xC5\x91 \xF0\x9F\x94\x8C";
  ASSERT_TRUE(fs::create_directory(dir.path() / platform::utf8_path(folder)));
  const std::string missing = platform::path_bytes(dir.path()) + "\\" + folder + "\\gone.kicad_mod";

  auto ctx = std::make_shared<ServerContext>();
  ctx->router = std::make_shared<ToolsetRouter>();
  ctx->router->load("library");
  ctx->observability = std::make_shared<Observability>(std::nullopt);
  CallToolResult r = serve_tool_call(
      ctx, CallToolParams{"set_footprint_metadata", json{{"footprint_path", missing}, {"description", "x"}}});
  ASSERT_TRUE(r.is_error);
  ASSERT_TRUE(r.first_text());
  EXPECT_EQ(json::parse(*r.first_text()), (json{{"error", {{"kind", "file_not_found"}, {"path", missing}}},
                                                {"message", "Footprint file not found: '" + missing + "'"}}));
}
