// The library toolset's descriptor table: a table of arguments its schemas
// must take or refuse, and the answer of a tool whose handler this build does
// not carry.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "../../support/library_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/tools/toolsets.hpp"

using namespace tolvane::core;
using library_test::library_fixtures;
namespace fs = std::filesystem;

namespace {

// Scans in table order and returns a reference to the first entry whose name matches, so nothing
// is copied. The reference points into the caller's vector and is good only while that vector
// lives, so passing a temporary such as library_tools() directly would leave it dangling.
const ToolDefinition& tool_named(const std::vector<ToolDefinition>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.name == name) return t;
  // ADD_FAILURE marks the test failed but lets it run on. The ASSERT macros return without a
  // value, so they can't be used in a function that returns a reference.
  ADD_FAILURE() << "no tool " << name;
  // Static, so the reference returned after a failed lookup still refers to a live object once
  // this function has ended.
  static ToolDefinition none;
  return none;
}

// Builds the table on the first call and hands out that same vector afterwards. Every row of the
// parameterized suite shares it, and references that tool_named takes from it stay valid from one
// test to the next.
const std::vector<ToolDefinition>& library_table() {
  static const std::vector<ToolDefinition> tools = library_tools();
  return tools;
}

}  // namespace

// One row of the table, filled by position as tool, arguments, valid. The pointers refer to string
// literals, which live as long as the program, so copies of a row stay usable.
struct ValidationCase {
  const char* tool;
  // JSON text, parsed only when the row's test runs, so a typing slip here shows up at run time
  // and not when compiling.
  const char* arguments;
  // True when the schema must accept the arguments, false when it must report an error. Which
  // error is not recorded.
  bool valid;
};

class LibrarySchemaValidation : public ::testing::TestWithParam<ValidationCase> {};

// Runs one row against the tool's validator alone. No handler is called, so paths such as "/a" in
// the rows need not exist.
TEST_P(LibrarySchemaValidation, TakesOrRefuses) {
  const auto& c = GetParam();
  const auto& tool = tool_named(library_table(), c.tool);
  // Must stop the test here, because the next line dereferences the validator. An EXPECT would
  // carry on into that call.
  ASSERT_TRUE(tool.validator);
  // first_error gives an empty result when the arguments pass. Where a row repeats a key, the
  // parser keeps the last value: PAD with "shape":"anything" first says "rect" and then
  // "anything", so the validator sees "anything", and the row shows that create_footprint takes a
  // free-form shape.
  auto error = tool.validator->first_error(json::parse(c.arguments));
  // Compares acceptance with the expected flag. For list_symbol_libraries with {"extra":1} an
  // error is present, so the left side is false and equals valid=false. The streamed text appears
  // only on a mismatch, and names the tool, the arguments and either the validator's message or "
  // passed".
  EXPECT_EQ(!error.has_value(), c.valid) << c.tool << " " << c.arguments
                                         << (error ? " -> " + error->message : std::string(" passed"));
}

// A pad of create_footprint with every required member, and a member spliced in.
#define PAD(extra) \
  R"({"output":"/x.kicad_mod","name":"X","pads":[{"number":"1","type":"smd","shape":"rect","x":0,"y":0,"width":1,"height":1)" extra "}]}"
// Wraps one drawing primitive in arguments that are otherwise acceptable, so a refusal comes from
// the primitive. The parameter has to be a string literal, since the pieces are joined by literal
// concatenation. Commas inside a raw string do not split the macro argument, because the whole
// literal is a single token.
#define FP_GRAPHICS(shape) R"({"footprint_path":"/a.kicad_mod","selector":{"layer":"F.SilkS"},"mode":"append","graphics":[)" shape "]}"
// A non-empty extra must begin with its own comma, as it follows the last required member
// directly. SYMBOL("") yields just the three required members, and that row is accepted.
#define SYMBOL(extra) R"({"library_path":"/a.kicad_sym","name":"U","reference_prefix":"U")" extra "}"
// The smallest pin accepted in "pins"; the row that drops "type" is refused. SYMBOL(R"(,"pins":[)"
// PIN "]") expands to the symbol followed by ,"pins":[{"number":"1","name":"A","type":"input"}]}.
#define PIN R"({"number":"1","name":"A","type":"input"})"

// Tests are numbered by position, so inserting a row renumbers those after it. As a refused row
// passes on any error, keep everything but the tested point acceptable. Paired rows fix the
// limits: roundrect_rratio takes 0 and 0.5 but not -0.1 or 0.6; stroke_width_mm may be 0 while
// radius_mm may not; a poly needs three points, though two may coincide. Similar schemas differ on
// purpose in these rows: "solid" fill passes for footprints and fails for symbols, "outline" the
// reverse, and a null fabrication_property passes in create_footprint but not in
// edit_footprint_pad.
INSTANTIATE_TEST_SUITE_P(
    Table, LibrarySchemaValidation,
    ::testing::Values(
        // Only the two library listings take an empty arguments object.
        ValidationCase{"list_footprint_libraries", "{}", true}, ValidationCase{"list_symbol_libraries", "{}", true},
        ValidationCase{"create_footprint", "{}", false}, ValidationCase{"edit_footprint_pad", "{}", false},
        ValidationCase{"set_footprint_metadata", "{}", false}, ValidationCase{"set_footprint_models", "{}", false},
        ValidationCase{"set_footprint_graphics", "{}", false},
        ValidationCase{"register_footprint_library", "{}", false}, ValidationCase{"create_symbol", "{}", false},
        ValidationCase{"delete_symbol", "{}", false}, ValidationCase{"list_symbols_in_library", "{}", false},
        ValidationCase{"register_symbol_library", "{}", false}, ValidationCase{"search_symbols", "{}", false},
        ValidationCase{"list_library_footprints", "{}", false}, ValidationCase{"get_footprint_info", "{}", false},
        ValidationCase{"search_footprints", "{}", false}, ValidationCase{"get_symbol_info", "{}", false},
        ValidationCase{"list_symbol_libraries", R"({"scope":"anything","project":"/p/a.kicad_pro"})", true},
        ValidationCase{"list_symbol_libraries", R"({"extra":1})", false},
        // Lookup tools.
        ValidationCase{"search_footprints", R"({"query":"x","project_dir":"/p"})", false},
        ValidationCase{"search_symbols", R"({"query":"x","project_dir":"/p"})", true},
        ValidationCase{"search_symbols", R"({"query":"x","limit":-1})", true},
        ValidationCase{"list_symbols_in_library", R"({"library_path":"/a","limit":10.5})", false},
        ValidationCase{"list_symbols_in_library", R"({"library_path":"/a","limit":"5"})", false},
        ValidationCase{"list_symbols_in_library", R"({"library_path":"/a","limit":-1})", true},
        ValidationCase{"register_symbol_library", R"({"library_path":"/a","nickname":"A","scope":"user"})", true},
        ValidationCase{"get_footprint_info", R"({"footprint_path":"A:B","include_pads":"yes"})", false},
        // create_footprint pads and model.
        ValidationCase{"create_footprint", PAD(""), true},
        ValidationCase{"create_footprint", PAD(R"(,"fabrication_property":null)"), true},
        ValidationCase{"create_footprint", PAD(R"(,"fabrication_property":"pressfit")"), true},
        ValidationCase{"create_footprint", PAD(R"(,"fabrication_property":"pad_prop_bga")"), false},
        ValidationCase{"create_footprint", PAD(R"(,"roundrect_rratio":0.6)"), false},
        ValidationCase{"create_footprint", PAD(R"(,"roundrect_rratio":-0.1)"), false},
        ValidationCase{"create_footprint", PAD(R"(,"roundrect_rratio":0)"), true},
        ValidationCase{"create_footprint", PAD(R"(,"roundrect_rratio":0.5)"), true},
        ValidationCase{"create_footprint", PAD(R"(,"shape":"anything")"), true},
        ValidationCase{"create_footprint", PAD(R"(,"solder_mask_margin":0.1)"), false},
        ValidationCase{"create_footprint", R"({"output":"/x","name":"X","pads":[],"model":{"path":"a.step","offset":{"x":1}}})",
                       true},
        ValidationCase{"create_footprint", R"({"output":"/x","name":"X","pads":[],"model":{"path":"a.step","colour":1}})",
                       false},
        ValidationCase{"create_footprint",
                       R"({"output":"/x","name":"X","pads":[],"model":{"path":"a.step","offset":{"x":1,"w":2}}})", false},
        ValidationCase{"create_footprint", R"({"output":"/x","name":"X","pads":[],"model":{"offset":{"x":1}}})", false},
        // edit_footprint_pad.
        ValidationCase{"edit_footprint_pad", R"({"footprint_path":"/a","pad_number":"1","fabrication_property":null})",
                       false},
        ValidationCase{"edit_footprint_pad", R"({"footprint_path":"/a","pad_number":"1","fabrication_property":"bga"})",
                       true},
        ValidationCase{"edit_footprint_pad", R"({"footprint_path":"/a","pad_number":"1","shape":"trapezoid"})", false},
        ValidationCase{"edit_footprint_pad", R"({"footprint_path":"/a","pad_number":"1","zone_connect":"solid"})", true},
        ValidationCase{"edit_footprint_pad", R"({"footprint_path":"/a","pad_number":"1","zone_connect":"full"})", false},
        // set_footprint_metadata.
        ValidationCase{"set_footprint_metadata", R"({"footprint_path":"/a","attributes":["smd","dnp","smd"]})", true},
        ValidationCase{"set_footprint_metadata", R"({"footprint_path":"/a","attributes":["virtual"]})", false},
        ValidationCase{"set_footprint_metadata", R"({"footprint_path":"/a","tags":["a","a"]})", true},
        // set_footprint_models: a vector given here is complete.
        ValidationCase{"set_footprint_models",
                       R"({"footprint_path":"/a","mode":"append","models":[{"path":"m.step","offset":{"x":0,"y":0,"z":0}}]})",
                       true},
        ValidationCase{"set_footprint_models",
                       R"({"footprint_path":"/a","mode":"append","models":[{"path":"m.step","offset":{"x":0,"y":0}}]})",
                       false},
        ValidationCase{"set_footprint_models", R"({"footprint_path":"/a","mode":"merge"})", false},
        ValidationCase{"set_footprint_models", R"({"footprint_path":"/a","mode":"delete"})", true},
        // set_footprint_graphics and the drawing-primitive schema.
        ValidationCase{"set_footprint_graphics", R"({"footprint_path":"/a","mode":"delete"})", false},
        ValidationCase{"set_footprint_graphics", R"({"footprint_path":"/a","selector":{},"mode":"delete"})", false},
        ValidationCase{"set_footprint_graphics",
                       R"({"footprint_path":"/a","selector":{"layer":"F.SilkS","side":"front"},"mode":"delete"})", false},
        ValidationCase{"set_footprint_graphics", R"({"footprint_path":"/a","selector":{"layer":"F.SilkS"},"mode":"delete"})",
                       true},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"line","start":{"x":0,"y":0},"end":{"x":1,"y":0},"stroke_width_mm":0})"),
                       true},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"ellipse","start":{"x":0,"y":0},"end":{"x":1,"y":0},"stroke_width_mm":0.1})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"line","start":{"x":0,"y":0},"end":{"x":1,"y":0},"stroke_width_mm":-0.1})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"line","start":{"x":0,"y":0},"end":{"x":1,"y":0},"stroke_width_mm":0.1,"fill":"none"})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"line","start":[0,0],"end":{"x":1,"y":0},"stroke_width_mm":0.1})"), false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"line","start":{"x":0,"y":0,"z":0},"end":{"x":1,"y":0},"stroke_width_mm":0.1})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"circle","center":{"x":0,"y":0},"radius_mm":0,"stroke_width_mm":0.1,"fill":"none"})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"circle","center":{"x":0,"y":0},"radius_mm":1,"stroke_width_mm":0.1,"fill":"solid"})"),
                       true},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"rect","start":{"x":0,"y":0},"end":{"x":1,"y":1},"stroke_width_mm":0.1})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"rect","start":{"x":0,"y":0},"end":{"x":1,"y":1},"stroke_width_mm":0.1,"fill":"outline"})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"poly","points":[{"x":0,"y":0},{"x":1,"y":0}],"stroke_width_mm":0.1,"fill":"none"})"),
                       false},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"poly","points":[{"x":0,"y":0},{"x":0,"y":0},{"x":1,"y":0}],"stroke_width_mm":0.1,"fill":"none"})"),
                       true},
        ValidationCase{"set_footprint_graphics",
                       FP_GRAPHICS(R"({"type":"arc","start":{"x":0,"y":0},"mid":{"x":1,"y":1},"end":{"x":2,"y":0},"stroke_width_mm":0.1})"),
                       true},
        // create_symbol and the pin definition.
        ValidationCase{"create_symbol", SYMBOL(""), true},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[)" PIN "]"), true},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"A"}])"), false},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"NC","type":"not_connected"}])"), false},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"NC","type":"no_connect"}])"), true},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"A","type":"input","style":"inverted"}])"),
                       true},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"A","type":"input","style":"bubble"}])"),
                       false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"pins":[{"number":"1","name":"A","type":"input","angle":90,"length":5.08}])"), true},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[{"number":"1","name":"A","type":"input","side":"left"}])"),
                       false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[{"number":"1","name":"A","type":"input","side":"left"}]}])"), false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[]}],"power_pins":[{"number":"8","name":"V+","type":"power_in","x":0,"y":5,"side":"top"}])"),
                       false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[]}],"power_pins":[{"number":"8","name":"V+","type":"power_in","x":0,"y":5}])"),
                       true},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[]}],"power_pins":[{"number":"8","name":"V+","type":"power_in","y":5}])"),
                       false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[]}],"power_pins":[{"number":"8","name":"V+","type":"power_in","x":5}])"),
                       false},
        ValidationCase{"create_symbol", SYMBOL(R"(,"units":[{"glyph":"opamp"}])"), false},
        ValidationCase{"create_symbol", SYMBOL(R"(,"units":[{"glyph":"triangle","pins":[]}])"), false},
        ValidationCase{"create_symbol", SYMBOL(R"(,"pins":[)" PIN R"(],"units":[{"pins":[)" PIN "]}]"), true},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"graphics":[{"type":"rect","start":{"x":0,"y":0},"end":{"x":1,"y":1},"stroke_width_mm":0.1,"fill":"outline"}])"),
                       true},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"graphics":[{"type":"rect","start":{"x":0,"y":0},"end":{"x":1,"y":1},"stroke_width_mm":0.1,"fill":"solid"}])"),
                       false},
        ValidationCase{"create_symbol",
                       SYMBOL(R"(,"units":[{"pins":[],"graphics":[{"type":"circle","center":{"x":0,"y":0},"radius_mm":1,"stroke_width_mm":0,"fill":"background"}]}])"),
                       true}));

#undef PAD
#undef FP_GRAPHICS
#undef SYMBOL
#undef PIN

// Goes through a whole tool call, where the table asks only the validator, to show that a schema
// refusal reaches the caller as an error result and that no file has been written by then.
TEST(LibraryDescriptors, ArgumentsAreCheckedBeforeAHandlerWrites) {
  library_test::KicadConfig k;
  tolvane::test::ToolCall tools({"library"});
  // Lies under the fixture's own root, and the name is used nowhere else in this test, so a file
  // found here later would come from the call.
  fs::path output = k.root() / "new.kicad_mod";
  // Output, name and pads are the required members, and an empty pads array is accepted in the
  // table, which leaves the unknown "colour" as the sole reason to refuse. json::array() is
  // spelled out because a bare {} would not produce an array.
  json args = {{"output", output.string()}, {"name", "X"}, {"pads", json::array()}, {"colour", "red"}};
  CallToolResult bad = tools.call("create_footprint", args);
  // Fatal on purpose: the following line dereferences the result's text and reads an error object
  // from it, which only makes sense for a failed call.
  ASSERT_TRUE(bad.is_error);
  // The text of an error result is itself JSON. Checking error.kind and not the message lets the
  // wording change without breaking the test.
  EXPECT_EQ(json::parse(*bad.first_text())["error"]["kind"], "invalid_argument");
  // The error alone would not rule out a handler that wrote first and failed afterwards; the
  // absent file does.
  EXPECT_FALSE(fs::exists(output));
  // Covers the other way to fail, required members left out instead of an unknown one added. With
  // no output path given there is no file to look for, so only the answer is checked.
  CallToolResult empty = tools.call("create_footprint", json::object());
  ASSERT_TRUE(empty.is_error);
  EXPECT_EQ(json::parse(*empty.first_text())["error"]["kind"], "invalid_argument");
}
