// set_footprint_models through the tool-call pipeline: golden texts of the
// model items it writes in the layouts KiCad writes, the mode and entry
// rules, and the refusal of a model item it cannot read.
#include <gtest/gtest.h>

#include "../../support/library_support.hpp"
#include "../../support/refusal_answer.hpp"
#include "../../support/test_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_core/footprint/footprint_file.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"

using namespace library_test;
using namespace tolvane::core;
using cli_test::read_file;

namespace {

// The text stops before the footprint's closing parenthesis. A test puts models and then ")\n"
// after it, so the expected file differs from its input only by what stands between the two.
const std::string kHead =
    "(footprint \"R\"\n"
    "\t(version 20241229)\n"
    "\t(layer \"F.Cu\")\n"
    "\t(pad \"1\" smd rect\n"
    "\t\t(at 0 0)\n"
    "\t\t(size 1 1)\n"
    "\t\t(layers \"F.Cu\")\n"
    "\t)\n";

// What an entry with a path and nothing else must become: offset 0, scale 1, rotate 0, one tab
// deep under the footprint. The hidden flag and the opacity leave no trace in this text, though
// the answer reports both.
const std::string kDefaultModel =
    "\t(model \"${KICAD9_3DMODEL_DIR}/R.wrl\"\n"
    "\t\t(offset\n"
    "\t\t\t(xyz 0 0 0)\n"
    "\t\t)\n"
    "\t\t(scale\n"
    "\t\t\t(xyz 1 1 1)\n"
    "\t\t)\n"
    "\t\t(rotate\n"
    "\t\t\t(xyz 0 0 0)\n"
    "\t\t)\n"
    "\t)\n";

class FootprintModels : public ::testing::Test {
 protected:
  // The hooks are set through a free function and outlive the test body, and a hook may hold
  // references to the test's locals. Clearing them here also covers a test that stopped early.
  void TearDown() override { set_footprint_edit_test_hooks({}); }
  // The path is the same each time, so a second call in one test overwrites the first footprint.
  fs::path file(const std::string& text) {
    fs::path p = dir_.path() / "fp.kicad_mod";
    write_file(p, text);
    return p;
  }
  // The handler itself, past the schema: it makes every check on its own.
  json refused(json args) {
    CallToolResult r = *tools_.handle("set_footprint_models", args);
    EXPECT_TRUE(r.is_error) << args.dump() << " -> " << *r.first_text();
    // With exceptions off, an answer that is not JSON becomes a discarded value here instead of a
    // parse exception.
    return json::parse(*r.first_text(), nullptr, false);
  }

  // Members are built in this order and destroyed in reverse, so the isolated state is in place
  // before the tool context exists and outlasts it.
  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  tolvane::test::ToolCall tools_{"library"};
};

// Builds the whole refusal, structured part and sentence together. Tests compare it for equality,
// so an extra key or a changed word in either part fails them.
json invalid(const std::string& field, const std::string& reason) {
  return json{{"error", {{"kind", "invalid_argument"}, {"field", field}, {"reason", reason}}},
              {"message", "Argument '" + field + "' is invalid: " + reason}};
}

json model(const std::string& path) { return json{{"path", path}}; }

}  // namespace

TEST_F(FootprintModels, DefaultEntryTakesElevenLines) {
  fs::path p = file(kHead + ")\n");
  json r = tools_.ok(
      "set_footprint_models",
      {{"footprint_path", p.string()}, {"mode", "append"}, {"models", {model("${KICAD9_3DMODEL_DIR}/R.wrl")}}});
  EXPECT_EQ(read_file(p), kHead + kDefaultModel + ")\n");
  EXPECT_EQ(r["written"], true);
  // matched_count is the number of models found before the call, none here; model_count is the
  // number in the file afterwards.
  EXPECT_EQ(r["matched_count"], 0);
  EXPECT_EQ(r["added_count"], 1);
  EXPECT_EQ(r["model_count"], 1);
  EXPECT_EQ(r["models"][0], (json{{"path", "${KICAD9_3DMODEL_DIR}/R.wrl"},
                                  {"offset", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                                  {"scale", {{"x", 1.0}, {"y", 1.0}, {"z", 1.0}}},
                                  {"rotate", {{"x", 0.0}, {"y", 0.0}, {"z", 0.0}}},
                                  {"hidden", false},
                                  {"opacity", 1.0}}));
}

// The new item must take its line ending and indentation step from the file around it, here CRLF
// and two spaces, while the one-line items already there keep their layout.
TEST_F(FootprintModels, CrlfAndTwoSpaceIndentation) {
  const std::string before =
      "(footprint \"C\" (version 20211014)\r\n"
      "  (layer \"F.Cu\")\r\n"
      "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\r\n"
      ")\r\n";
  fs::path p = file(before);
  // The offset holds two values that must come out as a plain 0: a negative zero, and 1e-7, which
  // is below the six decimals written. The scale is left out and takes 1 1 1.
  tools_.ok("set_footprint_models", {{"footprint_path", p.string()},
                                     {"mode", "append"},
                                     {"models",
                                      {{{"path", "a.step"},
                                        {"offset", {{"x", 0.5}, {"y", -0.0}, {"z", 1e-7}}},
                                        {"rotate", {{"x", 0}, {"y", 0}, {"z", 90}}}}}}});
  EXPECT_EQ(read_file(p),
            "(footprint \"C\" (version 20211014)\r\n"
            "  (layer \"F.Cu\")\r\n"
            "  (pad \"1\" smd rect (at 0 0) (size 1 1) (layers \"F.Cu\"))\r\n"
            "  (model \"a.step\"\r\n"
            "    (offset\r\n"
            "      (xyz 0.5 0 0)\r\n"
            "    )\r\n"
            "    (scale\r\n"
            "      (xyz 1 1 1)\r\n"
            "    )\r\n"
            "    (rotate\r\n"
            "      (xyz 0 0 90)\r\n"
            "    )\r\n"
            "  )\r\n"
            ")\r\n");
}

TEST_F(FootprintModels, AppendReplaceAndDelete) {
  const std::string one = kHead + kDefaultModel + ")\n";
  fs::path p = file(one);
  json appended = tools_.ok("set_footprint_models",
                            {{"footprint_path", p.string()}, {"mode", "append"}, {"models", {model("b.step")}}});
  // One model was there before the append, and the answer lists it first, in file order, ahead of
  // the new one.
  EXPECT_EQ(appended["matched_count"], 1);
  EXPECT_EQ(appended["model_count"], 2);
  EXPECT_EQ(appended["models"][0]["path"], "${KICAD9_3DMODEL_DIR}/R.wrl");
  EXPECT_EQ(appended["models"][1]["path"], "b.step");
  const std::string b_model = "\t(model \"b.step\"\n\t\t(offset\n\t\t\t(xyz 0 0 0)\n\t\t)\n\t\t(scale\n\t\t\t(xyz 1 1 1)\n"
                              "\t\t)\n\t\t(rotate\n\t\t\t(xyz 0 0 0)\n\t\t)\n\t)\n";
  EXPECT_EQ(read_file(p), kHead + kDefaultModel + b_model + ")\n");

  // Replace where the only model is the last item: it goes with its blanks,
  // and the new one stands where it was.
  write_file(p, one);
  tools_.ok("set_footprint_models",
            {{"footprint_path", p.string()}, {"mode", "replace"}, {"models", {model("b.step")}}});
  EXPECT_EQ(read_file(p), kHead + b_model + ")\n");

  // Delete of two models, each with the blanks before it.
  write_file(p, kHead + kDefaultModel + b_model + ")\n");
  json deleted = tools_.ok("set_footprint_models",
                           {{"footprint_path", p.string()}, {"mode", "delete"}, {"models", json::array()}});
  // The bytes must equal those of a footprint that never had a model, so no blank line or stray
  // tab may stay behind.
  EXPECT_EQ(read_file(p), kHead + ")\n");
  EXPECT_EQ(deleted["matched_count"], 2);
  EXPECT_EQ(deleted["added_count"], 0);
  EXPECT_EQ(deleted["model_count"], 0);
  EXPECT_EQ(deleted["models"], json::array());

  // Delete works without `models`, and finding nothing to remove is a success that leaves the file
  // unwritten, not a refusal.
  json nothing = tools_.ok("set_footprint_models", {{"footprint_path", p.string()}, {"mode", "delete"}});
  EXPECT_EQ(nothing["written"], false);
  EXPECT_EQ(nothing["model_count"], 0);
}

TEST_F(FootprintModels, EntryAndModeRefusalsWriteNothing) {
  fs::path p = file(kHead + ")\n");
  const std::string path = p.string();
  struct Case {
    json args;
    json error;
  };
  // The field names the exact place, down to the entry's index and axis. The duplicate case spells
  // out scale 1 1 1 in its second entry, so entries are compared after defaults are filled in: a
  // bare path and a path with the default scale are the same model.
  std::vector<Case> cases{
      {{{"mode", "delete"}, {"models", {model("a")}}},
       invalid("models", "delete removes everything selected and takes none; omit `models`")},
      {{{"mode", "append"}}, invalid("models", "append needs at least one entry")},
      {{{"mode", "replace"}, {"models", json::array()}}, invalid("models", "replace needs at least one entry")},
      {{{"mode", "move"}, {"models", {model("a")}}}, invalid("mode", "must be append, replace or delete")},
      {{{"mode", "append"}, {"models", {{{"path", "a"}, {"scale", {{"x", 1}, {"y", 0}, {"z", 1}}}}}}},
       invalid("models[0].scale.y", "must be more than 0 and at most 10000, KiCad's range of model scales")},
      {{{"mode", "append"}, {"models", {{{"path", "a"}, {"scale", {{"x", -1}, {"y", 1}, {"z", 1}}}}}}},
       invalid("models[0].scale.x", "must be more than 0 and at most 10000, KiCad's range of model scales")},
      {{{"mode", "append"}, {"models", {model("a"), {{"path", "b"}, {"offset", {{"x", 1}, {"y", 0}}}}}}},
       invalid("models[1].offset", "must be an object with numbers x, y and z")},
      {{{"mode", "append"}, {"models", {model("a"), {{"path", "a"}, {"scale", {{"x", 1}, {"y", 1}, {"z", 1}}}}}}},
       invalid("models[1]", "is identical to an earlier model in this request, and would draw on top of it")},
      {{{"mode", "append"}, {"models", {model("   ")}}},
       invalid("models[0].path", "must not be empty; KiCad drops a model with an empty path when it saves")},
      {{{"mode", "append"}, {"models", {model("a\tb")}}},
       invalid("models[0].path", "must not contain control characters such as a newline, tab or NUL")},
  };
  for (Case& c : cases) {
    // The path is known only at run time, so it is added here and not in the table.
    c.args["footprint_path"] = path;
    EXPECT_EQ(refused(c.args), c.error) << c.args.dump();
  }
  // One check after the loop is enough: the file is written once before it, so a write by any of
  // the cases would still show here.
  EXPECT_EQ(read_file(p), kHead + ")\n");

  // An existing model with a clause the reader does not know.
  const std::string odd = kHead + "\t(model \"x.wrl\" (offset (xyz 0 0 0)) (colour red))\n)\n";
  write_file(p, odd);
  // The fault lies in the file and not in the request, so the refusal names footprint_path
  // although the entry itself is valid.
  EXPECT_EQ(refused({{"footprint_path", path}, {"mode", "append"}, {"models", {model("a")}}}),
            invalid("footprint_path", "a 3D model in it cannot be read: 3D model clause 'colour' is not supported"));
  EXPECT_EQ(read_file(p), odd);
}

TEST_F(FootprintModels, QuotesAndBackslashesReadBackEqual) {
  fs::path p = file(kHead + ")\n");
  // A raw string, so this is the real value: single backslashes and two quotes. On disk each of
  // these gains a backslash in front, and the answer gives back the unescaped form.
  const std::string tricky = R"(C:\models\"odd" R.step)";
  json r = tools_.ok("set_footprint_models",
                     {{"footprint_path", p.string()}, {"mode", "append"}, {"models", {model(tricky)}}});
  EXPECT_EQ(r["models"][0]["path"], tricky);
  EXPECT_NE(read_file(p).find(R"((model "C:\\models\\\"odd\" R.step")"), std::string::npos) << read_file(p);
}

TEST_F(FootprintModels, FileChangedBeforeTheCommitIsAConflict) {
  fs::path p = file(kHead + ")\n");
  std::string newer = kHead + "\t(descr \"newer\")\n)\n";
  // The hook runs after the tool has read the footprint and just before it commits, standing in
  // for another program that saves at that moment. The tool's new text is based on the old
  // content, so committing it would lose the "newer" description.
  set_footprint_edit_test_hooks({[&](const fs::path& target) { write_file(target, newer); }, nullptr});
  json r = refused({{"footprint_path", p.string()}, {"mode", "append"}, {"models", {model("a")}}});
  EXPECT_EQ(r["error"]["kind"], "conflict");
  EXPECT_EQ(read_file(p), newer);
}
