// Exact kinds, keywords, messages and instance paths of the first error, the
// order in which keywords are checked, and schemas that must not compile.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tolvane_core/tool/schema.hpp"

namespace tolvane::core {
namespace {

using K = ValidationErrorKind;

// ADD_FAILURE records a failure without leaving the function, and ASSERT macros cannot be used in
// a function that returns a value. A schema that does not compile therefore yields a null pointer,
// and the caller has to test it before use.
std::shared_ptr<const SchemaValidator> compiled(const json& schema) {
  auto v = SchemaValidator::compile(schema);
  if (!v) ADD_FAILURE() << "does not compile: " << v.error().describe() << "\n" << schema.dump();
  return v ? *v : nullptr;
}

// The closed object appears at two levels, the root and the point reached through items and $ref,
// so one schema gives errors both at the root (empty path) and deep inside, such as /points/2/x.
// The name member accepts two types and has a length limit that matters only once the type fits.
const json kPoints = json::parse(R"({
  "type": "object",
  "properties": {
    "points": {"type": "array", "items": {"$ref": "#/$defs/point"}},
    "name": {"type": ["null", "string"], "maxLength": 2}
  },
  "required": ["points"],
  "additionalProperties": false,
  "$defs": {
    "point": {"type": "object", "required": ["x", "y"], "additionalProperties": false,
              "properties": {"x": {"type": "number"}, "y": {"type": "number"}}}
  }
})");

// One row of the table: the label becomes the test name, and the last four members are compared
// for equality with the first error. The path is a JSON Pointer, so the empty string means the
// whole instance. Keywords without a kind of their own are expected as K::Other and told apart by
// the keyword text.
struct MessageCase {
  std::string label;
  json schema;
  json instance;
  K kind;
  std::string path;
  std::string keyword;
  std::string message;
};

class SchemaMessages : public testing::TestWithParam<MessageCase> {};

// The two ASSERT checks guard the dereferences that follow them. A schema that fails to compile or
// an instance that is wrongly accepted ends this case alone, while the EXPECT checks still report
// each mismatch of kind, path, keyword and message together.
TEST_P(SchemaMessages, FirstErrorIsExact) {
  const MessageCase& c = GetParam();
  auto validator = compiled(c.schema);
  ASSERT_TRUE(validator);
  auto error = validator->first_error(c.instance);
  ASSERT_TRUE(error) << c.instance.dump();
  EXPECT_EQ(error->kind, c.kind);
  EXPECT_EQ(error->instance_path, c.path);
  EXPECT_EQ(error->keyword, c.keyword);
  EXPECT_EQ(error->message, c.message);
}

// The member name holds both characters that JSON Pointer escapes: ~ becomes ~0 and / becomes ~1,
// so a~/b must be reported as /a~0~1b. Without the escape, the slash would read as a step into a
// nested member.
const json kSchemaAB = json::parse(R"({"type": "object", "properties": {"a~/b": {"type": "integer"}}})");

// Some rows are chosen so that a plausible shortcut fails. The minLength text is four bytes but
// two code points, so counting bytes would pass the limit of 3. In the prefixItems row, index 0 is
// covered by the prefix, 1 fits items, and "b" fails at /2. In the nested additionalProperties
// row, a is covered by properties and x_1 by the pattern, which leaves only z for the string
// schema. For oneOf, 3 is an integer and also at least 2, so two branches match.
INSTANTIATE_TEST_SUITE_P(
    Cases, SchemaMessages,
    testing::Values(
        MessageCase{"required", kPoints, json::object(), K::Required, "", "required",
                    R"("points" is a required property)"},
        MessageCase{"nested required", kPoints, json::parse(R"({"points": [{"x":1,"y":2},{"x":1,"y":2},{"y":3}]})"),
                    K::Required, "/points/2", "required", R"("x" is a required property)"},
        MessageCase{"nested type", kPoints, json::parse(R"({"points": [{"x":1,"y":2},{"x":1,"y":2},{"x":"1","y":3}]})"),
                    K::Type, "/points/2/x", "type", R"("1" is not of type "number")"},
        MessageCase{"one additional", kPoints, json::parse(R"({"points": [], "widht": 1})"),
                    K::AdditionalProperties, "", "additionalProperties",
                    "Additional properties are not allowed ('widht' was unexpected)"},
        MessageCase{"several additional", kPoints, json::parse(R"({"points": [], "b": 1, "a": 2})"),
                    K::AdditionalProperties, "", "additionalProperties",
                    "Additional properties are not allowed ('a', 'b' were unexpected)"},
        MessageCase{"root not an object", kPoints, json::array({1}), K::Type, "", "type",
                    R"([1] is not of type "object")"},
        MessageCase{"several types", kPoints, json::parse(R"({"points": [], "name": 7})"), K::Type, "/name", "type",
                    R"(7 is not of types "null", "string")"},
        MessageCase{"maxLength", kPoints, json::parse(R"({"points": [], "name": "abc"})"), K::Other, "/name",
                    "maxLength", R"("abc" is longer than 2 characters)"},
        MessageCase{"escaped path", kSchemaAB, json::parse(R"({"a~/b": 1.5})"), K::Type, "/a~0~1b", "type",
                    R"(1.5 is not of type "integer")"},
        MessageCase{"minimum", json::parse(R"({"minimum": 5})"), 3, K::Other, "", "minimum",
                    "3 is less than the minimum of 5"},
        MessageCase{"maximum", json::parse(R"({"maximum": 5})"), 5.5, K::Other, "", "maximum",
                    "5.5 is greater than the maximum of 5"},
        MessageCase{"exclusiveMinimum", json::parse(R"({"exclusiveMinimum": 0})"), 0, K::Other, "",
                    "exclusiveMinimum", "0 is less than or equal to the minimum of 0"},
        MessageCase{"exclusiveMaximum", json::parse(R"({"exclusiveMaximum": 1})"), 1, K::Other, "",
                    "exclusiveMaximum", "1 is greater than or equal to the maximum of 1"},
        MessageCase{"multipleOf", json::parse(R"({"multipleOf": 2})"), 3, K::Other, "", "multipleOf",
                    "3 is not a multiple of 2"},
        MessageCase{"enum", json::parse(R"({"enum": ["a", "b"]})"), "x", K::Other, "", "enum",
                    R"("x" is not one of ["a","b"])"},
        MessageCase{"const", json::parse(R"({"const": "a"})"), "x", K::Other, "", "const", R"("a" was expected)"},
        MessageCase{"minLength counts code points", json::parse(R"({"minLength": 3})"), "\xC3\xA9\xC3\xA9",
                    K::Other, "", "minLength", "\"\xC3\xA9\xC3\xA9\" is shorter than 3 characters"},
        MessageCase{"pattern", json::parse(R"({"pattern": "^[0-9]+$"})"), "abc", K::Other, "", "pattern",
                    R"("abc" does not match "^[0-9]+$")"},
        MessageCase{"minItems", json::parse(R"({"minItems": 2})"), json::array({1}), K::Other, "", "minItems",
                    "[1] has fewer than 2 items"},
        MessageCase{"maxItems", json::parse(R"({"maxItems": 1})"), json::array({1, 2}), K::Other, "", "maxItems",
                    "[1,2] has more than 1 items"},
        MessageCase{"uniqueItems treats 1 and 1.0 as equal", json::parse(R"({"uniqueItems": true})"),
                    json::parse("[1, 1.0]"), K::Other, "", "uniqueItems", "[1,1.0] has non-unique elements"},
        MessageCase{"minProperties", json::parse(R"({"minProperties": 1})"), json::object(), K::Other, "",
                    "minProperties", "{} has fewer than 1 properties"},
        MessageCase{"maxProperties", json::parse(R"({"maxProperties": 0})"), json::parse(R"({"a":1})"), K::Other, "",
                    "maxProperties", R"({"a":1} has more than 0 properties)"},
        MessageCase{"false schema", json(false), 3, K::Other, "", "false", "False schema does not allow 3"},
        MessageCase{"not", json::parse(R"({"not": {"type": "integer"}})"), 3, K::Other, "", "not",
                    R"(3 should not be valid under {"type":"integer"})"},
        MessageCase{"anyOf", json::parse(R"({"anyOf": [{"type": "string"}, {"minimum": 5}]})"), 3, K::AnyOf, "",
                    "anyOf", "3 is not valid under any of the schemas listed in the 'anyOf' keyword"},
        MessageCase{"oneOf none", json::parse(R"({"oneOf": [{"type": "string"}, {"minimum": 5}]})"), 3,
                    K::OneOfNotValid, "", "oneOf",
                    "3 is not valid under any of the schemas listed in the 'oneOf' keyword"},
        MessageCase{"oneOf several", json::parse(R"({"oneOf": [{"type": "integer"}, {"minimum": 2}]})"), 3,
                    K::OneOfMultipleValid, "", "oneOf",
                    "3 is valid under more than one of the schemas listed in the 'oneOf' keyword"},
        MessageCase{"allOf reports the inner error", json::parse(R"({"allOf": [{}, {"maximum": 1}]})"), 3, K::Other,
                    "", "maximum", "3 is greater than the maximum of 1"},
        MessageCase{"then branch", json::parse(R"({"if": {"type": "integer"}, "then": {"minimum": 5}, "else": {"type": "string"}})"),
                    3, K::Other, "", "minimum", "3 is less than the minimum of 5"},
        MessageCase{"else branch", json::parse(R"({"if": {"type": "integer"}, "then": {"minimum": 5}, "else": {"type": "string"}})"),
                    2.5, K::Type, "", "type", R"(2.5 is not of type "string")"},
        MessageCase{"prefixItems then items", json::parse(R"({"prefixItems": [{"type": "string"}], "items": {"type": "integer"}})"),
                    json::parse(R"(["a", 1, "b"])"), K::Type, "/2", "type",
                    R"("b" is not of type "integer")"},
        MessageCase{"additionalProperties schema reports the nested error",
                    json::parse(R"({"properties": {"a": {}}, "patternProperties": {"^x_": {}}, "additionalProperties": {"type": "string"}})"),
                    json::parse(R"({"a": 1, "x_1": 2, "z": 3})"), K::Type, "/z", "type", R"(3 is not of type "string")"},
        MessageCase{"member named 12", json::parse(R"({"properties": {"12": {"type": "string"}}})"),
                    json::parse(R"({"12": 1})"), K::Type, "/12", "type", R"(1 is not of type "string")"},
        MessageCase{"$ref to the root", json::parse(R"({"type": "object", "properties": {"child": {"$ref": "#"}}, "additionalProperties": false})"),
                    json::parse(R"({"child": {"child": {"x": 1}}})"), K::AdditionalProperties, "/child/child",
                    "additionalProperties", "Additional properties are not allowed ('x' was unexpected)"},
        MessageCase{"definitions ref", json::parse(R"({"definitions": {"n": {"type": "integer"}}, "items": {"$ref": "#/definitions/n"}})"),
                    json::parse("[1, 2.5]"), K::Type, "/1", "type", R"(2.5 is not of type "integer")"}),
    [](const testing::TestParamInfo<MessageCase>& info) {
      std::string name;
      // GoogleTest accepts only ASCII letters, digits and underscores in a parameter name, so
      // "$ref to the root" becomes _ref_to_the_root. Names must also be unique, so two labels may
      // not differ in punctuation alone. The cast is needed because std::isalnum is undefined for
      // a negative char.
      for (char c : info.param.label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

// The first error follows a fixed keyword order, whatever order the schema
// text lists them in.
TEST(SchemaOrder, KeywordsAreCheckedInAFixedOrder) {
  // The schema is built so that one instance can break several keywords at once; the instances
  // below then repair them step by step, and each reported error shows which keyword comes next.
  auto v = compiled(json::parse(R"({
    "anyOf": [{"type": "string"}],
    "additionalProperties": false,
    "properties": {"b": {"type": "string"}, "a": {"type": "string"}},
    "required": ["z", "y"],
    "minProperties": 10,
    "type": "object"
  })"));
  ASSERT_TRUE(v);
  // This object satisfies type but breaks required, properties, additionalProperties,
  // minProperties (3 members of 10) and anyOf. The missing z is reported before y because required
  // is walked in the order of its array, not by name.
  auto error = v->first_error(json::parse(R"({"a": 1, "b": 2, "c": 3})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->message, R"("z" is a required property)");
  EXPECT_EQ(error->missing_property, json("z"));

  // With z and y present, required holds and the wrong types of a and b come next, ahead of the
  // unexpected c and the count of 5 members. The schema text lists b first, yet a is reported.
  error = v->first_error(json::parse(R"({"z": 0, "y": 0, "a": 1, "b": 2, "c": 3})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->instance_path, "/a") << "properties are visited in key order";

  // Without a and b, nothing in properties can fail, so additionalProperties is reached, still
  // ahead of minProperties and anyOf.
  error = v->first_error(json::parse(R"({"z": 0, "y": 0, "c": 3, "d": 4})"));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, K::AdditionalProperties);
  // Being required does not declare a member: y and z are missing from properties and so count as
  // unexpected. The names come back sorted, though the instance lists z and y first.
  EXPECT_EQ(error->unexpected, (std::vector<std::string>{"c", "d", "y", "z"}));

  // The number 3 breaks all three keywords and is reported under type, so type is checked before
  // enum and minimum. The string "x" passes type, and minimum does not apply to strings, which
  // leaves enum.
  auto enum_first = compiled(json::parse(R"({"enum": [1], "type": "string", "minimum": 5})"));
  ASSERT_TRUE(enum_first);
  EXPECT_EQ(enum_first->first_error("x")->keyword, "enum");
  EXPECT_EQ(enum_first->first_error(3)->keyword, "type");
}

// A failed anyOf/oneOf keeps all errors of every branch, so a caller can find
// the branch that came closest; the descent happens outside the validator.
TEST(SchemaAlternatives, FailedBranchesKeepAllTheirErrors) {
  // For {"c": 1}, the first branch lacks a and b and has a wrong type for c, which gives three
  // errors. The second lacks a and does not know c, which gives two. The third fails on type
  // alone.
  auto v = compiled(json::parse(R"({"anyOf": [
    {"type": "object", "required": ["a", "b"], "properties": {"c": {"type": "string"}}, "additionalProperties": false},
    {"type": "object", "required": ["a"], "properties": {"a": {}}, "additionalProperties": false},
    {"type": "string"}
  ]})"));
  ASSERT_TRUE(v);
  auto error = v->first_error(json::parse(R"({"c": 1})"));
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind, K::AnyOf);
  ASSERT_EQ(error->alternatives.size(), 3u);
  std::vector<std::string> first;
  // Path and message are joined with a space so that one comparison covers both. An error at the
  // root has an empty path, hence the leading space in the expected strings.
  for (const auto& e : error->alternatives[0]) first.push_back(e.instance_path + " " + e.message);
  EXPECT_EQ(first, (std::vector<std::string>{R"( "a" is a required property)", R"( "b" is a required property)",
                                             R"(/c 1 is not of type "string")"}));
  // The size is asserted before the elements are indexed, because reading past the end of the
  // vector would be undefined. Within a branch, the errors keep the checking order, with required
  // ahead of additionalProperties.
  ASSERT_EQ(error->alternatives[1].size(), 2u);
  EXPECT_EQ(error->alternatives[1][0].kind, K::Required);
  EXPECT_EQ(error->alternatives[1][1].kind, K::AdditionalProperties);
  EXPECT_EQ(error->alternatives[1][1].unexpected, std::vector<std::string>{"c"});
  ASSERT_EQ(error->alternatives[2].size(), 1u);
  EXPECT_EQ(error->alternatives[2][0].kind, K::Type);

  // Nested anyOf inside a branch carries its own alternatives.
  auto nested = compiled(json::parse(R"({"oneOf": [{"properties": {"p": {"anyOf": [{"type": "string"}, {"type": "null"}]}}}, false]})"));
  ASSERT_TRUE(nested);
  // The value 1 is neither a string nor null, so the first branch fails inside p, and the false
  // schema rejects everything. No branch matches, which gives OneOfNotValid and not
  // OneOfMultipleValid.
  error = nested->first_error(json::parse(R"({"p": 1})"));
  ASSERT_TRUE(error);
  ASSERT_EQ(error->kind, K::OneOfNotValid);
  ASSERT_EQ(error->alternatives.size(), 2u);
  ASSERT_EQ(error->alternatives[0].size(), 1u);
  // The inner anyOf counts as a single error of its branch, located at /p, and its two failed
  // branches hang below that error instead of being merged into the outer list.
  EXPECT_EQ(error->alternatives[0][0].kind, K::AnyOf);
  EXPECT_EQ(error->alternatives[0][0].instance_path, "/p");
  EXPECT_EQ(error->alternatives[0][0].alternatives.size(), 2u);
  EXPECT_EQ(error->alternatives[1][0].message, R"(False schema does not allow {"p":1})");
}

TEST(SchemaNumbers, IntegersAndBoundsFollowJsonNumberRules) {
  // The maximum is 2^63-1, the largest signed 64-bit integer. The instance one above it must fail,
  // although both round to 2^63 as doubles, so the bound has to be compared without converting to
  // floating point. A value of 1.0 counts as an integer because its fraction is zero.
  auto integer = compiled(json::parse(R"({"type": "integer", "maximum": 9223372036854775807})"));
  ASSERT_TRUE(integer);
  EXPECT_FALSE(integer->first_error(json::parse("1.0")));
  EXPECT_TRUE(integer->first_error(json::parse("1.5")));
  EXPECT_FALSE(integer->first_error(json::parse("9223372036854775807")));
  EXPECT_TRUE(integer->first_error(json::parse("9223372036854775808")));
  auto multiple = compiled(json::parse(R"({"multipleOf": 0.5})"));
  ASSERT_TRUE(multiple);
  // The quotient decides: -1.5 / 0.5 is -3, a whole number, while 0.75 / 0.5 is 1.5.
  EXPECT_FALSE(multiple->first_error(-1.5));
  EXPECT_TRUE(multiple->first_error(0.75));
  // The quotient overflows; the value still is a multiple.
  EXPECT_FALSE(multiple->first_error(json::parse("1e308")));
  // This quotient, about 8.1e308, overflows a double as well, but here the value is not a
  // multiple. An overflow must therefore not be taken as a pass by itself.
  EXPECT_TRUE(compiled(json::parse(R"({"multipleOf": 0.123456789})"))->first_error(json::parse("1e308")));
}

// The regex matcher recurses per character; a long argument must neither
// overflow the stack nor slip through unchecked.
TEST(SchemaPattern, LongStringsAreMatchedOrRefusedWithoutCrashing) {
  // The alternation inside a repeated group makes the matcher do work for each character, so the
  // length of the text drives the recursion depth.
  auto v = compiled(json::parse(R"({"pattern": "^(a|b)*$"})"));
  ASSERT_TRUE(v);
  // The 16384 characters must really be matched, since a refusal would show up as an error here.
  // The next text is shorter and differs only in its last character, so an error must come back
  // even though the mismatch lies at the very end.
  EXPECT_FALSE(v->first_error(std::string(16 * 1024, 'a')));
  EXPECT_TRUE(v->first_error(std::string(12000, 'a') + "c"));
  // At 100000 characters, the refusal is reported as an ordinary error of the pattern keyword, so
  // a caller handles it like a mismatch; only the message tells the two apart.
  auto error = v->first_error(std::string(100000, 'a'));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->keyword, "pattern");
  EXPECT_NE(error->message.find("is too long or too complex to be matched against \"^(a|b)*$\""), std::string::npos);
}

TEST(SchemaRecursion, SelfReferenceWithoutProgressFailsInsteadOfLooping) {
  // Both references resolve, so the schema compiles. The cycle shows only during validation, where
  // a leads to b and back to a while the instance stays at the same value 1.
  auto v = compiled(json::parse(R"({"$defs": {"a": {"$ref": "#/$defs/b"}, "b": {"$ref": "#/$defs/a"}}, "$ref": "#/$defs/a"})"));
  ASSERT_TRUE(v);
  auto error = v->first_error(1);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, K::Other);

  // Here the reference to the root is legitimate, as each round moves one array deeper into the
  // instance; only the depth can become a problem.
  auto nested = compiled(json::parse(R"({"type": "array", "items": {"$ref": "#"}})"));
  ASSERT_TRUE(nested);
  // Wraps an empty array the given number of times: deep(0) is [] and deep(2) is [[[]]].
  auto deep = [](int levels) {
    json value = json::array();
    for (int i = 0; i < levels; ++i) value = json::array({value});
    return value;
  };
  EXPECT_FALSE(nested->first_error(deep(100)));
  // The instance satisfies the schema at every level, so the error comes from the depth alone. A
  // depth of 100 must pass and 1000 must not.
  error = nested->first_error(deep(1000));
  ASSERT_TRUE(error);
  EXPECT_NE(error->message.find("levels at"), std::string::npos) << error->message;
}

TEST(SchemaCompile, InvalidSchemasAreRefused) {
  // Each pair holds a schema text and a phrase that the error has to contain. The bogus type under
  // $defs is not referenced by anything, which shows that definitions are checked even when
  // unused.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"type": "text"})", "unknown type"},
      {R"({"type": ["string", 3]})", "unknown type"},
      {R"({"required": "a"})", "'required' must be an array of strings"},
      {R"({"required": ["a", 1]})", "'required' must be an array of strings"},
      {R"({"minimum": "5"})", "'minimum' must be a number"},
      {R"({"multipleOf": 0})", "'multipleOf' must be greater than 0"},
      {R"({"minLength": -1})", "'minLength' must be a non-negative integer"},
      {R"({"maxItems": 1.5})", "'maxItems' must be a non-negative integer"},
      {R"({"properties": []})", "'properties' must be an object"},
      {R"({"properties": {"a": 3}})", "a schema must be an object or a boolean"},
      {R"({"items": [{"type": "string"}]})", "a schema must be an object or a boolean"},
      {R"({"anyOf": []})", "'anyOf' must be a non-empty array of schemas"},
      {R"({"enum": "a"})", "'enum' must be an array"},
      {R"({"pattern": "(unclosed"})", "invalid regular expression"},
      {R"({"patternProperties": {"[": {}}})", "invalid regular expression"},
      {R"({"$ref": "#/$defs/missing"})", "unresolvable $ref"},
      {R"({"$ref": "other.json#/a"})", "only local references are supported"},
      {R"({"$defs": {"unused": {"type": "bogus"}}})", "unknown type"},
      {R"("not a schema")", "a schema must be an object or a boolean"},
  };
  for (const auto& [schema, expected] : cases) {
    auto v = SchemaValidator::compile(json::parse(schema));
    ASSERT_FALSE(v) << schema;
    // The phrase is searched for within the description, so the text around it, such as a
    // location, may change without breaking the case.
    EXPECT_NE(v.error().describe().find(expected), std::string::npos) << schema << " gave " << v.error().describe();
  }
  // The error also locates the faulty subschema by a pointer from the schema root, with the same
  // escaping as instance paths: a/b is written a~1b.
  auto nested = SchemaValidator::compile(json::parse(R"({"properties": {"a/b": {"minimum": "x"}}})"));
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().message().find("#/properties/a~1b"), std::string::npos) << nested.error().message();
}

TEST(SchemaAnnotations, AnnotationsAndUnknownKeywordsAreIgnored) {
  // The value of x-vendor would be refused if it were read as a schema, because 5 is no type name.
  // Compiling therefore shows that the content of unknown keywords is not examined.
  auto v = compiled(json::parse(
      R"({"description": "d", "title": "t", "default": 3, "examples": [1], "x-vendor": {"type": 5}, "type": "integer"})"));
  ASSERT_TRUE(v);
  EXPECT_FALSE(v->first_error(2));
  // The type keyword beside the annotations still applies, and a string of digits is not converted
  // to a number.
  EXPECT_TRUE(v->first_error("2"));
}

}  // namespace
}  // namespace tolvane::core
