// Files that an older KiCad wrote and KiCad 9 still opens as they are: items
// without a uuid, symbols rescued under a nickname, sheet fields under
// translated names. A save through the model must keep every later byte-range
// command on the saved text possible.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tolvane_schematic_editor/library.hpp"
#include "tolvane_schematic_editor/project.hpp"
#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_schematic_editor/sheet.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/schematic_writers.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::schematic;
namespace fs = std::filesystem;
namespace sexp = tolvane::sexp;

namespace {

const fs::path kOlder = fs::path(TOLVANE_TEST_FIXTURES) / "older";
constexpr std::string_view kSymbolUuid = "5c6d7e8f-9012-4a3b-8c4d-5e6f70819203";

std::string slurp(const fs::path& p) {
  return tolvane::test::read_text(p);
}

class OlderFiles : public testing::Test {
 protected:
  fs::path copy(const std::string& name) {
    fs::path to = dir_ / name;
    fs::copy_file(kOlder / name, to);
    return to;
  }
  tolvane::test::IsolatedState state_;
  tolvane::test::TempDir folder_{"tolvane-older"};
  fs::path dir_ = folder_.path();
};

// A property patch and a wire insert on `text`, each applied as a command.
void expect_commands_apply(const std::string& text, const std::string& what) {
  auto patch = sexp::property_patch_command(text, kSymbolUuid, "Value", "22k", "Set value");
  ASSERT_TRUE(patch) << what << ": " << patch.error().message();
  auto patched = sexp::apply_schematic_command("proj.kicad_sch", text, *patch);
  ASSERT_TRUE(patched) << what << ": " << patched.error().message();
  EXPECT_NE(patched->new_text.find("\"22k\""), std::string::npos) << what;

  auto insert = sexp::insert_item_command(patched->new_text, sexp::wire_text(88.9, 50.8, 101.6, 50.8),
                                          sexp::ItemPlacement::automatic(), "Add wire");
  ASSERT_TRUE(insert) << what << ": " << insert.error().message();
  auto inserted = sexp::apply_schematic_command("proj.kicad_sch", patched->new_text, *insert);
  ASSERT_TRUE(inserted) << what << ": " << inserted.error().message();
  EXPECT_TRUE(inserted->changed) << what;
}

TEST_F(OlderFiles, ItemsWithoutUuidSurviveASaveAndLaterCommands) {
  fs::path path = copy("proj.kicad_sch");
  auto model = read_schematic_document(path);
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_EQ(model->junctions.size(), 1u);
  EXPECT_EQ(model->junctions[0].uuid, "");
  ASSERT_TRUE(save_schematic(*model));
  std::string saved = slurp(path);
  EXPECT_EQ(saved.find("(uuid \"\")"), std::string::npos) << saved;
  EXPECT_NE(saved.find("(junction"), std::string::npos);
  expect_commands_apply(saved, "after a model save");

  // What a save wrote before the fault was mended: an empty uuid stops only
  // a command that names that item, never one on any other item.
  std::string blank = saved;
  std::size_t junction = blank.find("(junction");
  blank.insert(blank.find(')', blank.find("(color", junction)) + 1, " (uuid \"\")");
  ASSERT_NE(blank.find("(uuid \"\")"), std::string::npos);
  expect_commands_apply(blank, "with an empty uuid");
  auto named = sexp::property_patch_command(blank, "", "Value", "x", "Set value");
  EXPECT_FALSE(named);

  // A second save of the first save changes nothing.
  auto again = read_schematic_document(path);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(schematic_to_string(*again), saved);
}

// An empty uuid followed by a real one: where the model writes the item, it
// writes no empty uuid for it, and a save of what it wrote is the same,
// whatever kind of item it is. (Children the model keeps raw, such as a
// placed symbol's pins, are written as they were read.)
TEST(OlderFilesSave, EmptyUuidBeforeARepeatedOneSavesIdempotently) {
  const std::string two = "(uuid \"\") (uuid \"bb000000-0000-4000-8000-000000000002\")";
  const std::vector<std::string> items = {
      "(wire (pts (xy 0 0) (xy 10 0)) (stroke (width 0) (type default)) " + two + ")",
      "(junction (at 1 2) (diameter 0) (color 0 0 0 0) " + two + ")",
      "(global_label \"G\" (shape input) (at 1 1 0) (effects (font (size 1.27 1.27))) " + two +
          " (property \"Intersheetrefs\" \"x\" (at 1 1 0)))",
      "(symbol (lib_id \"Device:R\") (at 1 1 0) (unit 1) " + two +
          " (property \"Reference\" \"R1\" (at 1 1 0)) (pin \"1\" (uuid \"p1\")))",
      "(sheet (at 1 1) (size 10 10) " + two + " (property \"Sheetname\" \"S\" (at 1 1 0)))",
  };
  for (const auto& item : items) {
    SCOPED_TRACE(item);
    const std::string text = "(kicad_sch (version 20250114) " + item + ")";
    auto root = parse_model_node(text);
    ASSERT_TRUE(root);
    // A model made from the tree alone writes every item.
    std::string first = schematic_to_string(schematic_from_tree(std::move(*root), "a.kicad_sch", text));
    auto second_model = parse_schematic_text("a.kicad_sch", first);
    ASSERT_TRUE(second_model);
    std::string second = schematic_to_string(*second_model);
    EXPECT_EQ(second, first);
    EXPECT_EQ(first.find("(uuid \"\")"), std::string::npos) << first;
    EXPECT_NE(first.find("bb000000"), std::string::npos) << first;
  }
}

TEST_F(OlderFiles, SymbolRescuedUnderANicknameIsFound) {
  SymbolLibraryResolver resolver = [](std::string_view nick) {
    return nick == "proj-rescue" ? std::vector<fs::path>{kOlder / "lib" / "proj-rescue.kicad_sym"}
                                 : std::vector<fs::path>{};
  };
  auto text = load_library_symbol_text(resolver, "proj-rescue:R");
  ASSERT_TRUE(text);
  EXPECT_TRUE(text->starts_with("(symbol \"proj-rescue:R\" (pin_numbers hide)")) << *text;
  EXPECT_EQ(library_symbol_unit_count(resolver, "proj-rescue:R"), 1u);

  // A derived rescued symbol names its parent without the nickname.
  auto flat = flatten_library_symbol(resolver, "proj-rescue:R_Small");
  ASSERT_TRUE(flat);
  EXPECT_EQ(node_value(*flat), "proj-rescue:R_Small");
  EXPECT_EQ(find_child(*flat, "extends"), nullptr);
  bool has_unit = false;
  for (const auto* unit : children_named(*flat, "symbol")) has_unit = has_unit || node_value(*unit) == "R_Small_1_1";
  EXPECT_TRUE(has_unit);

  // Embedding the placed symbol's lib_id works as for any library symbol.
  auto model = parse_schematic_text("proj.kicad_sch", "(kicad_sch (version 20211123))");
  ASSERT_TRUE(model);
  EXPECT_TRUE(embed_lib_symbol(*model, "proj-rescue:R", resolver));
  EXPECT_FALSE(load_library_symbol_text(resolver, "proj-rescue:Nope"));
}

TEST_F(OlderFiles, TranslatedSheetFieldsAreFoundByTheirIds) {
  fs::path root = copy("proj.kicad_sch");
  copy("alim.kicad_sch");
  copy("proj.kicad_pro");
  auto model = read_schematic_document(root);
  ASSERT_TRUE(model) << model.error().message();
  ASSERT_EQ(model->sheets.size(), 1u);
  EXPECT_EQ(sheet_name(model->sheets[0]), "Alimentation");
  EXPECT_EQ(sheet_file(model->sheets[0]), "alim.kicad_sch");

  auto owner = load_project_schematics(dir_ / "alim.kicad_sch");
  ASSERT_TRUE(owner) << owner.error().message();
  ASSERT_TRUE(owner->has_value());
  EXPECT_EQ((*owner)->root_schematic, root);
  EXPECT_EQ((*owner)->instance_paths,
            std::vector<std::string>{"/8a1c6f2e-0b7d-4c3a-9e55-1f2d3c4b5a60/9a0b1c2d-3e4f-4a5b-8c6d-7e8f90a1b2c3"});

  // Renaming keeps the one translated field instead of adding an English one.
  set_sheet_file(model->sheets[0], "power.kicad_sch");
  set_sheet_name(model->sheets[0], "Power");
  EXPECT_EQ(model->sheets[0].properties.size(), 2u);
  EXPECT_EQ(model->sheets[0].properties[0].name, "Nom feuille");
  EXPECT_EQ(sheet_name(model->sheets[0]), "Power");
  EXPECT_EQ(sheet_file(model->sheets[0]), "power.kicad_sch");
}

}  // namespace
