// The argument readers: one per kind, refusing with an invalid_argument
// Refusal, whose every answer is the bytes the result builders write.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core {
namespace {

// The answer of a reader's refusal, as the binder gives it.
template <typename T>
std::string refusal_text(const Result<T>& r) {
  // A successful read comes back as a plain marker, so a reader that should have refused shows up
  // as a text mismatch in the comparison. Asking the Result for its error while it holds a value
  // would not be valid, so this check has to come first.
  if (r) return "<read>";
  const Refusal* refusal = refusal_of(r.error());
  // A failure that carries no Refusal, such as a MissingArgument, is given as its message in
  // brackets. It can then never equal the text of a built answer, and the mismatch says what came
  // instead.
  if (!refusal) return "<not a refusal: " + r.error().message() + ">";
  return *refusal_answer(*refusal).first_text();
}

// Expected text for the common form, where the message is made from the reason: field 'n' with
// reason 'missing or not a number' gives the message "Argument 'n' is invalid: missing or not a
// number".
std::string invalid(const std::string& field, const std::string& problem) {
  return *invalid_argument_result(field, problem).first_text();
}
// Expected text for the form with a message of its own. For 'flag' and 'boolean' the reason is
// 'must be a boolean' and the message "Argument 'flag' must be a boolean", without the 'is
// invalid:' that invalid() would put in. Comparing whole texts therefore tells the two forms
// apart.
std::string must_be(const std::string& field, const std::string& kind) {
  return *tool_error_result(ToolError::invalid_argument(field, "must be a " + kind),
                            "Argument '" + field + "' must be a " + kind)
              .first_text();
}

struct Case {
  const char* name;
  // The read is held back as a function so that it runs in the loop, under the trace that names
  // its row, and not while the table is being built.
  std::function<std::string()> reader;
  std::string expected;
};

TEST(ArgumentReaderKinds, EveryRefusalIsAnsweredAsTheResultBuildersWriteIt) {
  // The members sit on the edges the readers draw: 'big' is 4294967296, one more than 32 bits can
  // hold, 'half' is a fraction, and 'nul' is present but null. The key 'none' is left out on
  // purpose of the object, so reads of it test absence as a case apart from null.
  const json a = json::parse(R"({"n":"x","t":5,"nul":null,"big":4294967296,"neg":-1,"half":1.5,
                                 "arr":{"k":1},"mixed":["a",2],"flag":"yes","x":1e12,"w":-2,
                                 "layers":["F.Cu",7],"source":"cloud","src":3})");
  using sexp::ValueKind;
  // The lambdas hold the arguments by reference, so the object must outlive the table. Where a
  // limit belongs to a value kind or to coordinates, the expected reason is asked of value_problem
  // or coordinate_problem; the dereference needs them to find a problem with -2 and 1e12. In the
  // layer list the bad entry is named by its index from zero: in ["F.Cu",7] the 7 is 'layers[1]',
  // while the plain list names only the field.
  std::vector<Case> cases = {
      {"number, not a number", [&] { return refusal_text(number_arg(a, "n")); },
       invalid("n", "missing or not a number")},
      {"number, absent", [&] { return refusal_text(number_arg(a, "none")); },
       invalid("none", "missing or not a number")},
      {"number, null", [&] { return refusal_text(number_arg(a, "nul")); }, invalid("nul", "missing or not a number")},
      {"coordinate out of KiCad's range", [&] { return refusal_text(number_arg(a, "x")); },
       invalid("x", *coordinate_problem(1e12))},
      {"value, null", [&] { return refusal_text(value_arg(a, "nul", ValueKind::width)); },
       invalid("nul", "missing or not a number")},
      {"value, refused by its kind", [&] { return refusal_text(value_arg(a, "w", ValueKind::width)); },
       invalid("w", *sexp::value_problem(ValueKind::width, -2))},
      {"optional value, refused by its kind",
       [&] { return refusal_text(optional_value_arg(a, "w", ValueKind::width, 1)); },
       invalid("w", *sexp::value_problem(ValueKind::width, -2))},
      {"optional value, the fallback checked too",
       [&] { return refusal_text(optional_value_arg(a, "none", ValueKind::width, -2)); },
       invalid("none", *sexp::value_problem(ValueKind::width, -2))},
      {"maybe value, refused by its kind", [&] { return refusal_text(maybe_value_arg(a, "w", ValueKind::width)); },
       invalid("w", *sexp::value_problem(ValueKind::width, -2))},
      {"text, not a string", [&] { return refusal_text(text_arg(a, "t", Missing::AsInvalidArgument)); },
       invalid("t", "missing or not a string")},
      {"array, not an array", [&] { return refusal_text(array_arg(a, "arr")); },
       invalid("arr", "missing or not an array")},
      {"text list, not an array", [&] { return refusal_text(text_list_arg(a, "arr")); },
       invalid("arr", "expected an array of strings")},
      {"text list, an entry not a text", [&] { return refusal_text(text_list_arg(a, "mixed")); },
       invalid("mixed", "every entry must be a string")},
      {"unit number, not a number", [&] { return refusal_text(count_arg(a, "n", 0)); },
       invalid("n", "must be a non-negative integer")},
      {"unit number, negative", [&] { return refusal_text(count_arg(a, "neg", 0)); },
       invalid("neg", "must be a non-negative integer")},
      {"unit number, a fraction", [&] { return refusal_text(count_arg(a, "half", 0)); },
       invalid("half", "must be a non-negative integer")},
      {"unit number, past 32 bits", [&] { return refusal_text(count_arg(a, "big", 0)); },
       invalid("big", "is out of range for a 32-bit unit number")},
      {"flag, not a boolean", [&] { return refusal_text(flag_arg(a, "flag", false)); }, must_be("flag", "boolean")},
      {"optional text, not a string", [&] { return refusal_text(optional_text_arg(a, "t", NonText::Refuse)); },
       must_be("t", "string")},
      {"layer list, null", [&] { return refusal_text(text_list_arg(a, "nul", ListRefusal::LayerNames)); },
       invalid("nul", "must be an array")},
      {"layer list, not an array", [&] { return refusal_text(text_list_arg(a, "arr", ListRefusal::LayerNames)); },
       invalid("arr", "must be an array")},
      {"layer list, an entry not a text",
       [&] { return refusal_text(text_list_arg(a, "layers", ListRefusal::LayerNames)); },
       invalid("layers[1]", "must be a layer name string")},
  };
  for (const auto& c : cases) {
    // The rows share one EXPECT_EQ, so without the trace a failure would not say which reader it
    // came from.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reader(), c.expected);
  }
}

TEST(ArgumentReaderKinds, ARequiredTextNotGivenIsLeftToThePipelineToWord) {
  const json a = json::parse(R"({"t":5,"nul":null})");
  // A value of the wrong kind, a null and an absent key must all end in the same MissingArgument
  // when text_arg is called without a mode.
  for (const char* key : {"t", "nul", "none"}) {
    SCOPED_TRACE(key);
    auto read = text_arg(a, key);
    ASSERT_FALSE(read.has_value());
    // The pointer is checked with ASSERT because the next line reads through it; a failure of
    // another kind must stop the test here.
    ASSERT_NE(read.error().find<MissingArgument>(), nullptr);
    EXPECT_EQ(read.error().find<MissingArgument>()->key, key);
    EXPECT_FALSE(path_arg(a, key).has_value());
  }
  // An empty text is a given value, not a missing one, so it is read as it stands.
  EXPECT_EQ(*text_arg(json{{"t", ""}}, "t"), "");
  // The blank in the file name must survive the way from text to path.
  EXPECT_EQ(path_arg(json{{"p", "/work/a b.kicad_sch"}}, "p")->filename(), "a b.kicad_sch");
  // Its answer as a finished result is what the pipeline answers.
  EXPECT_EQ(*argument_refusal_answer(text_arg(a, "t").error()).first_text(), invalid("t", "missing or not a string"));
}

TEST(ArgumentReaderKinds, TheFlagsRefusalsKeepTheirThreeForms) {
  const json a = json::parse(R"({"on":true,"off":false,"s":"yes","nul":null})");
  EXPECT_TRUE(*flag_arg(a, "on", false));
  // The fallback is the opposite of the given value, here and in the read before it, so a reader
  // that returned its fallback would fail both.
  EXPECT_FALSE(*flag_arg(a, "off", true));
  EXPECT_TRUE(*flag_arg(a, "none", true));
  // In the default form null counts as not given, which is why the fallback true comes back and no
  // refusal.
  EXPECT_TRUE(*flag_arg(a, "nul", true));
  EXPECT_EQ(refusal_text(flag_arg(a, "s", false)), must_be("s", "boolean"));
  EXPECT_EQ(refusal_text(flag_arg(a, "s", false, FlagRefusal::Invalid)), invalid("s", "must be a boolean"));
  // The reason stays 'must be a boolean' in each of the three forms; only the message changes.
  // This one starts with the bare field name and adds that no work was applied, so neither
  // invalid() nor must_be() can build it.
  const std::string no_work = *tool_error_result(ToolError::invalid_argument("s", "must be a boolean"),
                                                 "s must be a boolean; no work was applied.")
                                   .first_text();
  EXPECT_EQ(refusal_text(flag_arg(a, "s", false, FlagRefusal::NoWorkApplied)), no_work);
  // Only an absent flag takes the fallback there: null is a value given.
  EXPECT_FALSE(*flag_arg(a, "none", false, FlagRefusal::NoWorkApplied));
  // The same null that took the fallback in the default form is refused here, because this form
  // treats it as a value of the wrong kind.
  EXPECT_EQ(refusal_text(flag_arg(a, "nul", false, FlagRefusal::NoWorkApplied)),
            *tool_error_result(ToolError::invalid_argument("nul", "must be a boolean"),
                               "nul must be a boolean; no work was applied.")
                 .first_text());
}

// The lenient kinds never refuse: what is not of the kind asked for counts as
// not given, or (in a list) is left out.
TEST(ArgumentReaderKinds, TheLenientFlagAndListTakeOnlyWhatIsOfTheirKind) {
  const json a = json::parse(R"({"on":true,"off":false,"s":"yes","nul":null,"n":1,
                                 "mixed":["F.Cu",7,null,"Edge.Cuts"],"text":"F.Cu","obj":{"k":"v"}})");
  struct FlagCase {
    const char* key;
    bool fallback;
    bool expected;
  };
  // The text under 's' is read with both fallbacks and must follow each: true gives true, false
  // gives false. That shows 'yes' is not taken as a truth value. The number 1 under 'n' is
  // likewise not taken as true.
  for (const FlagCase& c : std::vector<FlagCase>{{"on", false, true}, {"off", true, false}, {"s", true, true},
                                                 {"s", false, false}, {"nul", true, true}, {"n", false, false},
                                                 {"none", true, true}}) {
    SCOPED_TRACE(c.key);
    auto read = flag_arg(a, c.key, c.fallback, FlagRefusal::UseFallback);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.expected);
    // Without a fallback, what is no boolean is none.
    const json* given = a.contains(c.key) ? &a.at(c.key) : nullptr;
    // The row's expected value serves here only when the argument is a boolean, since it then
    // equals the given value: 'off' expects false. For the other rows it is merely the fallback,
    // which this reader does not have, so the empty optional is expected.
    EXPECT_EQ(optional_flag_arg(a, c.key),
              given && given->is_boolean() ? std::optional<bool>(c.expected) : std::optional<bool>());
  }
  using List = std::optional<std::vector<std::string>>;
  struct ListCase {
    const char* key;
    List expected;
  };
  // Entries of other kinds drop out and the rest keep their order: ["F.Cu",7,null,"Edge.Cuts"]
  // becomes the two names. A lone text is not taken as a list of one, and an object or null gives
  // no list at all, which is different from an empty list.
  for (const ListCase& c : std::vector<ListCase>{{"mixed", std::vector<std::string>{"F.Cu", "Edge.Cuts"}},
                                                 {"text", std::nullopt}, {"obj", std::nullopt},
                                                 {"nul", std::nullopt}, {"none", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    auto read = text_list_arg(a, c.key, ListRefusal::SkipOthers);
    // The outer Result must succeed in each row; whether a list was given is told by the optional
    // inside it.
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, c.expected);
  }
}

TEST(ArgumentReaderKinds, WhatIsReadWhenReadingSucceeds) {
  const json a = json::parse(R"({"n":2.5,"angle":180,"big":4294967295,"limit":7,"flt":3.0,"neg":-3,
                                 "list":["a","b"],"layers":["F.Cu"],"s":"live","t":"x","q":5})");
  EXPECT_EQ(*number_arg(a, "n"), 2.5);
  EXPECT_EQ(optional_number_arg(a, "n"), 2.5);
  // A text under a number's key gives no value here, where number_arg would refuse it.
  EXPECT_EQ(optional_number_arg(a, "s"), std::nullopt);
  EXPECT_EQ(*value_arg(a, "angle", sexp::ValueKind::right_angle), 180);
  EXPECT_EQ(*maybe_value_arg(a, "none", sexp::ValueKind::width), std::nullopt);
  // 4294967295 is the largest unsigned 32-bit value and must still be read; the refused 'big' of
  // the first test is one higher.
  EXPECT_EQ(*count_arg(a, "big", 0), 4294967295u);
  EXPECT_EQ(*count_arg(a, "none", 50), 50u);
  // A count that falls back takes only a non-negative integer written as one.
  EXPECT_EQ(*count_arg(a, "limit", 50, OutOfRange::UseFallback), 7u);
  // The way of writing counts in this mode: 3.0 is parsed as a floating-point number and takes the
  // fallback 50, although its value is whole. The default mode goes by the value and reads 2.0 as
  // 2.
  EXPECT_EQ(*count_arg(a, "flt", 50, OutOfRange::UseFallback), 50u);
  EXPECT_EQ(*count_arg(a, "neg", 50, OutOfRange::UseFallback), 50u);
  EXPECT_EQ(*count_arg(a, "s", 50, OutOfRange::UseFallback), 50u);
  EXPECT_EQ(optional_count_arg(a, "limit"), 7u);
  EXPECT_EQ(optional_count_arg(a, "big"), 4294967295u);
  for (const char* key : {"flt", "neg", "s", "none"}) EXPECT_EQ(optional_count_arg(a, key), std::nullopt) << key;
  // Two dereferences are needed, the first for the Result and the second for the optional that
  // tells a given list from an absent one.
  EXPECT_EQ(**text_list_arg(a, "list"), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(*text_list_arg(a, "none"), std::nullopt);
  EXPECT_EQ(*text_list_arg(a, "none", ListRefusal::LayerNames), std::nullopt);
  EXPECT_EQ(**text_list_arg(a, "layers", ListRefusal::LayerNames), std::vector<std::string>{"F.Cu"});
  EXPECT_EQ(*optional_text_arg(a, "t"), std::optional<std::string>("x"));
  EXPECT_EQ(*optional_text_arg(a, "q"), std::nullopt);  // ignored unless refused
  EXPECT_EQ(*text_arg(a, "t", Missing::AsInvalidArgument), "x");
  EXPECT_EQ(**optional_path_arg(a, "t"), std::filesystem::path("x"));
  EXPECT_EQ(*optional_path_arg(a, "none"), std::nullopt);
}

TEST(ArgumentReaderKinds, AChoiceNamesItsValues) {
  const json a = json::parse(R"({"s":"live","bad":"cloud","n":3,"nul":null})");
  EXPECT_EQ(*choice_arg(a, "s", {"auto", "live", "saved"}, "auto"), "live");
  EXPECT_EQ(*choice_arg(a, "none", {"auto", "live", "saved"}, "auto"), "auto");
  EXPECT_EQ(*choice_arg(a, "nul", {"auto", "live", "saved"}, "auto"), "auto");
  // A value that is no text is refused with the list of choices alone, while a wrong text is also
  // quoted back after 'got'.
  EXPECT_EQ(refusal_text(choice_arg(a, "n", {"auto", "live", "saved"}, "auto")),
            invalid("n", "must be a string: 'auto', 'live' or 'saved'"));
  EXPECT_EQ(refusal_text(choice_arg(a, "bad", {"auto", "live", "saved"}, "auto")),
            invalid("bad", "must be 'auto', 'live' or 'saved'; got 'cloud'"));
  // The wording follows the number of choices: the last two are joined by 'or' and those before
  // them by commas, so two choices give 'x' or 'y' without a comma.
  EXPECT_EQ(refusal_text(choice_arg(a, "bad", {"x", "y"}, "x")), invalid("bad", "must be 'x' or 'y'; got 'cloud'"));
}

TEST(ArgumentReaderKinds, AMirrorAxisIsXOrYOrNone) {
  struct Case {
    json value;
    std::optional<std::string> axis;
    std::string reason;  // empty: accepted
  };
  // A null, an absent key and the word 'none' all mean no axis, so a caller cannot tell them apart
  // afterwards. The match is on the exact text: a capital X is refused, and so is 'xy'.
  const std::vector<Case> cases = {
      {json(), std::nullopt, ""},
      {"x", "x", ""},
      {"y", "y", ""},
      {"none", std::nullopt, ""},
      {"X", std::nullopt, "expected \"x\", \"y\" or \"none\", got \"X\""},
      {"xy", std::nullopt, "expected \"x\", \"y\" or \"none\", got \"xy\""},
      {1, std::nullopt, "expected a string: \"x\", \"y\" or \"none\""},
  };
  for (const Case& c : cases) {
    auto r = mirror_axis_arg(json{{"mirror", c.value}}, "mirror");
    // The empty reason is what marks a row as accepted, so a refused row must have its reason
    // filled in or it would be checked as a success.
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.axis);
    } else {
      EXPECT_EQ(refusal_text(r), invalid("mirror", c.reason)) << c.value;
    }
  }
  EXPECT_EQ(*mirror_axis_arg(json::object(), "mirror"), std::nullopt);
}

TEST(ArgumentReaderKinds, AnInstancePathIsOneOfTheSheetsUses) {
  const std::vector<std::string> uses = {"/r/a", "/r/b"};
  struct Case {
    json value;
    std::optional<std::string> path;
    std::string reason;  // empty: accepted
  };
  // A path must equal one of the uses as a whole: '/r' is the start of both and is still refused.
  // An empty text gets the same answer as a number or an array, the one that describes the form of
  // a path, while a non-empty text that matches nothing gets the list of valid paths.
  const std::vector<Case> cases = {
      {json(), std::nullopt, ""},
      {"/r/b", "/r/b", ""},
      {"/r/c", std::nullopt, "\"/r/c\" is not a use of this sheet; its instance paths are /r/a, /r/b"},
      {"/r", std::nullopt, "\"/r\" is not a use of this sheet; its instance paths are /r/a, /r/b"},
      {"", std::nullopt, "expected an instance path such as \"/<root uuid>/<sheet uuid>\""},
      {7, std::nullopt, "expected an instance path such as \"/<root uuid>/<sheet uuid>\""},
      {json::array({"/r/a"}), std::nullopt, "expected an instance path such as \"/<root uuid>/<sheet uuid>\""},
  };
  for (const Case& c : cases) {
    auto r = instance_path_arg(json{{"instance_path", c.value}}, "instance_path", uses);
    if (c.reason.empty()) {
      ASSERT_TRUE(r) << c.value;
      EXPECT_EQ(*r, c.path);
    } else {
      EXPECT_EQ(refusal_text(r), invalid("instance_path", c.reason)) << c.value;
    }
  }
  EXPECT_EQ(*instance_path_arg(json::object(), "instance_path", uses), std::nullopt);
}

}  // namespace
}  // namespace tolvane::core
