// Runs the cases of the official JSON-Schema-Test-Suite (Debian package
// json-schema-test-suite) for the keywords whose draft-7 meaning is the same
// under 2020-12.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tolvane_core/tool/schema.hpp"

namespace tolvane::core {
namespace {

const std::filesystem::path kSuite = "/usr/share/json-schema-test-suite/tests/draft7";

const char* const kFiles[] = {
    "type",           "properties",       "required",         "additionalProperties",
    "patternProperties", "enum",          "const",            "minimum",
    "maximum",        "exclusiveMinimum", "exclusiveMaximum", "multipleOf",
    "minLength",      "maxLength",        "pattern",          "minItems",
    "maxItems",       "uniqueItems",      "minProperties",    "maxProperties",
    "anyOf",          "oneOf",            "allOf",            "not",
    "if-then-else",   "boolean_schema",   "items",            "ref",
    "optional/zeroTerminatedFloats", "optional/bignum",
};

// Groups ("file/group") whose draft-7 meaning differs from 2020-12 or that
// need what this validator deliberately leaves out.
const std::set<std::string> kSkippedGroups = {
    // The array form of `items` is draft-7 only (2020-12 has prefixItems);
    // under 2020-12 such a schema is invalid and does not compile.
    "items/an array of schemas for items",
    "items/items with boolean schemas",
    "ref/relative pointer ref to array",
    // Draft 7 ignores the siblings of $ref; 2020-12 applies them.
    "ref/ref overrides any sibling keywords",
    // Remote references and $id-based resolution are not supported: tool
    // schemas are self-contained.
    "ref/remote ref, containing refs itself",
    "ref/Recursive references between schemas",
};

std::string case_name(const std::string& file, const json& group, const json& test) {
  return file + "/" + group.value("description", "") + "/" + test.value("description", "");
}

TEST(SchemaSuite, OfficialCasesPass) {
  if (!std::filesystem::is_directory(kSuite)) GTEST_SKIP() << "no test suite at " << kSuite;
  int checked = 0;
  for (const std::string file : kFiles) {
    std::ifstream in(kSuite / (file + ".json"));
    ASSERT_TRUE(in) << "missing suite file " << file;
    const json groups = json::parse(in);
    for (const json& group : groups) {
      if (kSkippedGroups.contains(file + "/" + group.value("description", ""))) continue;
      auto validator = SchemaValidator::compile(group.at("schema"));
      if (!validator) {
        ADD_FAILURE() << file << "/" << group.value("description", "")
                      << ": schema does not compile: " << validator.error().describe();
        continue;
      }
      for (const json& test : group.at("tests")) {
        const bool expected = test.at("valid").get<bool>();
        auto error = (*validator)->first_error(test.at("data"));
        EXPECT_EQ(!error.has_value(), expected)
            << case_name(file, group, test) << (error ? ": reported " + error->message : std::string());
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 250);
}

}  // namespace
}  // namespace tolvane::core
