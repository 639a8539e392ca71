#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;
namespace fs = std::filesystem;

namespace {

class LoadSave : public testing::Test {
 protected:
  fs::path write(const std::string& name, const std::string& text) {
    fs::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
  static std::string slurp(const fs::path& p) {
    return tolvane::test::read_text(p);
  }
  // Document locks taken by the code under test keep their state out of the home.
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir folder_{"tolvane-sch"};
  fs::path dir_ = folder_.path();
};

constexpr const char* kDoc = "(kicad_sch (version 20251024) (uuid \"r\") (junction (at 1 2) (uuid \"j\")))";

TEST_F(LoadSave, LoadChangeSaveTwice) {
  auto path = write("a.kicad_sch", kDoc);
  auto s = read_schematic_document(path);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->revision.get(), kDoc);
  ASSERT_TRUE(save_schematic(*s));
  EXPECT_EQ(slurp(path), schematic_to_string(*s));
  add_junction_item(*s, 5, 5);
  ASSERT_TRUE(save_schematic(*s));
  EXPECT_EQ(slurp(path), schematic_to_string(*s));
  EXPECT_EQ(s->revision.get(), slurp(path));
}

TEST_F(LoadSave, ConflictWhenTheFileChanged) {
  auto path = write("a.kicad_sch", kDoc);
  auto s = read_schematic_document(path);
  auto other = read_schematic_document(path);
  ASSERT_TRUE(s && other);
  add_junction_item(*other, 5, 5);
  ASSERT_TRUE(save_schematic(*other));
  std::string now = slurp(path);
  auto r = save_schematic(*s);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().as<SchematicError::Conflict>(), nullptr);
  EXPECT_EQ(r.error().message(),
            "write conflict: '" + tolvane::platform::display_path(path) + "' changed since it was loaded");
  EXPECT_EQ(slurp(path), now);
  EXPECT_EQ(s->revision.get(), kDoc);
  EXPECT_FALSE(save_schematic(*s));
}

TEST_F(LoadSave, KiCadEditorLockRefusesTheWrite) {
  auto path = write("a.kicad_sch", kDoc);
  auto lock = write("~a.kicad_sch.lck", "{}");
  auto s = read_schematic_document(path);
  ASSERT_TRUE(s);
  add_junction_item(*s, 5, 5);
  auto r = save_schematic(*s);
  ASSERT_FALSE(r);
  const auto* l = r.error().as<SchematicError::KiCadEditorLocked>();
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(l->path, path);
  EXPECT_EQ(l->lock_path, lock);
  EXPECT_EQ(slurp(path), kDoc);
}

TEST_F(LoadSave, ReadErrors) {
  auto missing = read_schematic_document(dir_ / "none.kicad_sch");
  ASSERT_FALSE(missing);
  ASSERT_NE(missing.error().as<SchematicError::Io>(), nullptr);
  EXPECT_TRUE(missing.error().message().starts_with("IO error: ")) << missing.error().message();
  auto bad = read_schematic_document(write("b.kicad_sch", "(kicad_sch (version 20251024)"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Parse error at byte 29: Unclosed parenthesis");
  auto junk = write("c.kicad_sch", "\n\n(kicad_sch (version 1)) junk (");
  auto s = read_schematic_document(junk);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->revision.get(), "\n\n(kicad_sch (version 1)) junk (");
  EXPECT_TRUE(save_schematic(*s));  // KiCad refuses a sheet with a byte-order mark in front; so does the reader,
  // naming the file, rather than reading it as an empty sheet.
  const auto marked_path = write("d.kicad_sch", "\xEF\xBB\xBF(kicad_sch (version 20250114) (junction (at 1 1)))");
  auto marked = read_schematic_document(marked_path);
  ASSERT_FALSE(marked);
  EXPECT_EQ(marked.error().message(), "Parse error at byte 0: " + marked_path.string() +
                                          " is not a schematic KiCad loads: the text starts with a UTF-8 byte-order "
                                          "mark, which KiCad refuses; remove its first three bytes (EF BB BF)");
}

TEST(SchematicErrors, ConversionAndTexts) {
  using S = tolvane::sexp::SexpError;
  S conflict{S::TransactionConflict{"a", "j", "why"}};
  auto tc = schematic_error_from_file_error(conflict);
  ASSERT_NE(tc.as<SchematicError::Io>(), nullptr);
  EXPECT_EQ(tc.message(), "IO error: " + conflict.message());
  S locked{S::KiCadEditorLocked{"a.kicad_sch", "~a.kicad_sch.lck", "denied"}};
  auto lk = schematic_error_from_file_error(locked);
  EXPECT_EQ(lk.message(), "KiCad editor lock blocks write to 'a.kicad_sch': ~a.kicad_sch.lck");
  EXPECT_EQ((SchematicError{SchematicError::Parse{29, "Unclosed parenthesis"}}).diagnostic_for_testing(),
            "Parse { pos: 29, msg: \"Unclosed parenthesis\" }");
  auto wrapped = to_error(tc);
  EXPECT_NE(wrapped.find<S>(), nullptr);
  EXPECT_NE(wrapped.find<SchematicError>(), nullptr);
}

}  // namespace
