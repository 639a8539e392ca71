// The strict record reader: every message with the place where the reader
// stood, the array form, the two treatments of undeclared keys, and the
// writers of fixed-form text.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/json_records.hpp"

namespace tolvane::sexp {
namespace {

using Presence = RecordField::Presence;

// Covers the scalar kinds that the reader offers. The initial values matter: `size` stays 0 and
// `note` stays empty when the input leaves them out.
struct Probe {
  std::string name;
  std::uint32_t count = 0;
  std::int64_t offset = 0;
  double ratio = 0;
  bool on = false;
  std::optional<std::string> note;
  std::uint64_t size = 0;
};

// The order here sets three things: the index handed to the callback in read_probe, the order of
// values in the array form, and the order of names in messages. A field without a stated presence
// is required.
constexpr RecordField kProbeFields[] = {{"name"},  {"count"}, {"offset"},
                                        {"ratio"}, {"on"},    {"note", Presence::Optional},
                                        {"size", Presence::Defaulted}};
// The name is what messages print, as in "expected struct Probe".
constexpr RecordShape kProbe{"Probe", kProbeFields};

// Reads one value for a field index, so the case numbers must follow kProbeFields. Swapping two
// fields there without changing the switch would read a value into the wrong member.
Status read_probe(JsonRecordReader& r, Probe& p) {
  return r.read_record(kProbe, [&](std::size_t i, JsonRecordReader& e) -> Status {
    switch (i) {
      case 0: return e.read_string(p.name);
      case 1: return e.read_u32(p.count);
      case 2: return e.read_i64(p.offset);
      case 3: return e.read_f64(p.ratio);
      case 4: return e.read_bool(p.on);
      // A null leaves the optional empty; another value goes to the inner callback.
      case 5: return e.read_optional(p.note, [](JsonRecordReader& x, std::string& s) { return x.read_string(s); });
      default: return e.read_u64(p.size);
    }
  });
}

// Folds success and failure into one string, so a table row needs a single comparison.
// std::to_string prints six decimals, which is why 0.5 appears as 0.500000, and an empty note
// appears as "-".
std::string outcome(std::string_view text, UnknownKeys unknown = UnknownKeys::Refuse) {
  Probe p;
  auto st = read_json_text(text, unknown, [&](JsonRecordReader& r) { return read_probe(r, p); });
  if (!st) return st.error().describe();
  return "ok " + p.name + " " + std::to_string(p.count) + " " + std::to_string(p.offset) + " " +
         std::to_string(p.ratio) + " " + (p.on ? "on" : "off") + " " + p.note.value_or("-") + " " +
         std::to_string(p.size);
}

// The ratio is the integer 1, which the f64 reader accepts, while the u32 reader refuses 10.0. The
// text is 63 characters long, and a column below depends on that.
constexpr std::string_view kFull = R"({"name": "a", "count": 1, "offset": -2, "ratio": 1, "on": true})";

// A column counts the characters already taken when the fault was found. In {"count": 4294967296}
// ten characters come before the number, so its last digit is column 20. An object in place of a
// number is not entered, so that error stays at column 10, before the brace. Minus zero is read as
// a floating point number, which u32 refuses.
TEST(JsonRecords, MessagesNameTheFaultAndWhereTheReaderStood) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {kFull, "ok a 1 -2 1.000000 on - 0"},
      {R"({"on": true, "ratio": 0.5, "offset": 3, "count": 4, "name": "b", "note": "n", "size": 9})",
       "ok b 4 3 0.500000 on n 9"},
      {R"({"name": "a"})", "missing field `count` at line 1 column 13"},
      {"{\n  \"name\": \"a\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"name": "a", "name": "b"})", "duplicate field `name` at line 1 column 20"},
      {R"({"nome": 1})",
       "unknown field `nome`, expected one of `name`, `count`, `offset`, `ratio`, `on`, `note`, `size` at line 1 "
       "column 7"},
      {R"({"name": "a", "count": "1"})", "invalid type: string \"1\", expected u32 at line 1 column 26"},
      {R"({"count": 10.0})", "invalid type: floating point `10.0`, expected u32 at line 1 column 14"},
      {R"({"count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 12"},
      {R"({"count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
      {R"({"count": -0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 12"},
      {R"({"count": 1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 13"},
      {R"({"count": {}})", "invalid type: map, expected u32 at line 1 column 10"},
      {R"({"offset": 9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 30"},
      {R"({"name": null})", "invalid type: null, expected a string at line 1 column 13"},
      {R"({"on": 1})", "invalid type: integer `1`, expected a boolean at line 1 column 8"},
      {R"({"ratio": "x"})", "invalid type: string \"x\", expected f64 at line 1 column 13"},
      {R"("x")", "invalid type: string \"x\", expected struct Probe at line 1 column 3"},
      {"{\n  \"name\": \"a\",\n  \"count\": true\n}", "invalid type: boolean `true`, expected u32 at line 3 column 15"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({"name": "a")", "EOF while parsing an object at line 1 column 12"},
      {R"({"name": "a",})", "trailing comma at line 1 column 14"},
      {R"({"name": "a" "count": 1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"count": 1e400})", "number out of range at line 1 column 15"},
      {R"({"count": 01})", "invalid number at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

// Values are matched to fields by position. An optional field needs a null as its placeholder,
// although the object form may omit its key. With eight values the reader stops after the seventh
// and its comma, so the 8 at column 34 is the trailing character.
TEST(JsonRecords, ARecordMayComeAsAnArrayOfItsValues) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {R"(["a", 1, -2, 0.5, true, null, 7])", "ok a 1 -2 0.500000 on - 7"},
      // A defaulted field may be left off the end, an optional one may not.
      {R"(["a", 1, -2, 0.5, true, "n"])", "ok a 1 -2 0.500000 on n 0"},
      {R"(["a", 1, -2, 0.5, true])", "invalid length 5, expected struct Probe with 7 elements at line 1 column 23"},
      {R"(["a", 1])", "invalid length 2, expected struct Probe with 7 elements at line 1 column 8"},
      {R"(["a", 1, -2, 0.5, true, null, 7, 8])", "trailing characters at line 1 column 34"},
      {R"(["a", "1"])", "invalid type: string \"1\", expected u32 at line 1 column 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.text), c.expected) << c.text;
}

TEST(JsonRecords, AReaderMayRefuseTheArrayForm) {
  // Calls the reader itself because outcome uses the overload that accepts arrays.
  auto read = [](std::string_view text) {
    Probe p;
    auto st = read_json_text(text, UnknownKeys::Refuse, ArrayForm::Refuse,
                             [&](JsonRecordReader& r) { return read_probe(r, p); });
    return st ? "ok " + p.name : st.error().describe();
  };
  EXPECT_EQ(read(kFull), "ok a");
  // The two leading blanks are taken and the bracket is not, hence column 2.
  EXPECT_EQ(read(R"(  ["a", 1, -2, 0.5, true, null, 7])"), "invalid type: sequence, expected struct Probe at line 1 column 2");
}

TEST(JsonRecords, OnlyWhiteSpaceMayFollowTheRecord) {
  EXPECT_EQ(outcome(std::string(kFull) + "\n\r\n\t "), "ok a 1 -2 1.000000 on - 0");
  EXPECT_EQ(outcome(std::string(kFull) + "\n x"), "trailing characters at line 2 column 2");
  // The first character after the 63 of the record is at column 64.
  EXPECT_EQ(outcome(std::string(kFull) + "{}"), "trailing characters at line 1 column 64");
}

TEST(JsonRecords, UndeclaredKeysAreRefusedOrSkippedButRepeatedOnesNever) {
  // The undeclared key comes twice on purpose. In skip mode that passes, because the check for
  // duplicates covers declared fields and not skipped ones.
  const std::string extra =
      R"({"extra": {"deep": [1, {"x": null}, "s"]}, "extra": 2, "name": "a", "count": 1, "offset": 0, )"
      R"("ratio": 0, "on": false})";
  EXPECT_EQ(outcome(extra, UnknownKeys::Skip), "ok a 1 0 0.000000 off - 0");
  EXPECT_TRUE(outcome(extra).starts_with("unknown field `extra`, expected one of `name`"));
  for (UnknownKeys mode : {UnknownKeys::Refuse, UnknownKeys::Skip}) {
    // Reported as soon as the second key is read, at its closing quote in column 20, before its
    // value.
    EXPECT_EQ(outcome(R"({"count": 1, "count": 1})", mode), "duplicate field `count` at line 1 column 20");
  }
  // A skipped value must still be JSON, and deep nesting is refused, not followed.
  EXPECT_EQ(outcome(R"({"extra": [1,]})", UnknownKeys::Skip), "trailing comma at line 1 column 14");
  // The 200 brackets are balanced, so depth is the one thing wrong with this text.
  std::string deep = R"({"extra": )" + std::string(200, '[') + std::string(200, ']') + "}";
  // The opening {"extra": and its blank take 10 characters, so column 137 is the 127th bracket.
  // With the enclosing object that makes 128 levels, the first depth refused.
  EXPECT_EQ(outcome(deep, UnknownKeys::Skip), "recursion limit exceeded at line 1 column 137");
}

TEST(JsonRecords, MapsOfAnyKeysAndValuesOfAnyKind) {
  struct KindCase {
    std::string_view text;
    JsonKind kind;
  } kinds[] = {{" null", JsonKind::Null},    {"true", JsonKind::Boolean},   {"false", JsonKind::Boolean},
               {"-1", JsonKind::Number},     {"0", JsonKind::Number},       {"\"s\"", JsonKind::String},
               {"[]", JsonKind::Sequence},   {"{}", JsonKind::Map},         {"", JsonKind::None},
               {" \n", JsonKind::None},      {"}", JsonKind::None},         {"\xEF\xBB\xBF{}", JsonKind::None}};
  // Looking ahead passes over white space first, so " null" is seen as null and " \n" as no value
  // at all.
  for (const KindCase& c : kinds) EXPECT_EQ(JsonRecordReader(c.text).peek_kind(), c.kind) << c.text;

  // Every key in text order, a repeated one too; the callback reads each value.
  auto keys = [](std::string_view text) {
    std::string seen;
    auto st = read_json_text(text, UnknownKeys::Refuse, [&](JsonRecordReader& r) {
      // The callback has to consume the value before it returns, or the reader would not stand at
      // the next comma or brace. A caller that wants unique keys must check for repeats itself.
      return r.read_map([&](const std::string& key, JsonRecordReader& v) -> Status {
        seen += key + " ";
        return v.skip_value();
      });
    });
    return st ? seen : st.error().describe();
  };
  // The repeated "c" lies inside a skipped value, where repeats are not looked for either.
  EXPECT_EQ(keys(R"({"b": 1, "a": "x", "b": [2, {"c": null, "c": true}], "d": -0.5e-3})"), "b a b d ");
  EXPECT_EQ(keys("{}"), "");
  // Column 0 because nothing has been taken when the bracket is refused.
  EXPECT_EQ(keys("[1]"), "invalid type: sequence, expected a map at line 1 column 0");
  EXPECT_EQ(keys(R"({"a": 1,})"), "trailing comma at line 1 column 9");
  EXPECT_EQ(keys(R"({"a" 1})"), "expected `:` at line 1 column 6");
  EXPECT_EQ(keys(R"({"a": tru})"), "expected ident at line 1 column 10");
  EXPECT_EQ(keys(R"({"a": [1 2]})"), "expected `,` or `]` at line 1 column 10");

  // A value passed over is checked for its form, a number not for its range.
  const std::string rest = R"("name": "a", "count": 1, "offset": 0, "ratio": 0, "on": false})";
  // The same 1e400 is "number out of range" when it is read into `count`; here it is never
  // converted.
  EXPECT_EQ(outcome(R"({"extra": 1e400, )" + rest, UnknownKeys::Skip), "ok a 1 0 0.000000 off - 0");
  EXPECT_EQ(outcome(R"({"extra": 01, )" + rest, UnknownKeys::Skip), "invalid number at line 1 column 12");
  EXPECT_EQ(outcome(R"({"extra": -x, )" + rest, UnknownKeys::Skip), "invalid number at line 1 column 12");
  EXPECT_EQ(outcome(R"({"extra": 1., )" + rest, UnknownKeys::Skip), "invalid number at line 1 column 13");
}

TEST(JsonRecords, StringsAndVariants) {
  EXPECT_EQ(outcome(R"({"name": "\u00e9\ud83d\ude00\n", "count": 1, "offset": 0, "ratio": 0, "on": false})").substr(0, 10),
            "ok \u00e9\U0001F600\n");
  EXPECT_EQ(outcome("{\"name\": \"a\tb\"}"),
            "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12");
  EXPECT_EQ(outcome(R"({"name": "\q"})"), "invalid escape at line 1 column 12");
  EXPECT_EQ(outcome(R"({"name": "\ud83d"})"), "lone leading surrogate in hex escape at line 1 column 16");

  constexpr std::string_view kShapes[] = {"circle", "rect", "oval", "roundrect"};
  auto variant = [&](std::string_view text) {
    // No entry of kShapes has the index 99, so a read that succeeds without setting the index
    // would show up.
    std::size_t index = 99;
    auto st = read_json_text(text, UnknownKeys::Refuse, [&](JsonRecordReader& r) { return r.read_variant(kShapes, index); });
    return st ? std::to_string(index) : st.error().describe();
  };
  EXPECT_EQ(variant(R"("oval")"), "2");
  // The whole string is read before it is looked up, so the column is that of the closing quote, 1
  // + 7 + 1 = 9.
  EXPECT_EQ(variant(R"("hexagon")"),
            "unknown variant `hexagon`, expected one of `circle`, `rect`, `oval`, `roundrect` at line 1 column 9");
}

TEST(JsonRecords, FixedFormWriters) {
  // A finite value keeps a ".0" or an exponent, so 90 does not turn into an integer. The exponent
  // form is in use at 1e16 and 1e-7 but not yet at 1e15 or 0.0001. JSON has no infinity or NaN, so
  // both become null, and 0.1 + 0.2 needs all 17 digits to read back as the same double.
  struct Case {
    double v;
    std::string_view text;
  } floats[] = {{90, "90.0"},       {-90, "-90.0"},     {0.1, "0.1"},         {0, "0.0"},
                {-0.0, "-0.0"},     {1e-7, "1e-7"},     {0.0001, "0.0001"},   {1e15, "1000000000000000.0"},
                {1e16, "1e16"},     {1.5e300, "1.5e300"}, {0.1 + 0.2, "0.30000000000000004"},
                {std::numeric_limits<double>::infinity(), "null"}, {std::nan(""), "null"}};
  for (const Case& c : floats) EXPECT_EQ(json_float_text(c.v), c.text) << c.v;

  std::string out;
  // Control characters without a short escape get four lower-case hex digits, while 0x7F and é are
  // copied as they are, as in the journal text.
  text::append_json_string(out, "a\"b\\c\b\t\n\f\r\x01\x1f\x7f\u00e9");
  EXPECT_EQ(out, "\"a\\\"b\\\\c\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\u00e9\"");
}

}  // namespace
}  // namespace tolvane::sexp
