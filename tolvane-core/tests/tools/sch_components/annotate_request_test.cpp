// annotate_schematic's request, read past the schema check: each argument
// of the wrong kind is refused with the very answer the tool gave before its
// arguments were read into a request, and a well-formed one is read whole.
#include <gtest/gtest.h>

#include "../../../src/tools/sch_components/component_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"

namespace tolvane::core::test {
namespace {

std::string refused_text(const Result<sch_components::AnnotateRequest>& request) {
  if (request) return "read";
  const Refusal* refusal = refusal_of(request.error());
  if (!refusal) return "not a refusal: " + request.error().message();
  CallToolResult answer = refusal_answer(*refusal);
  return (answer.is_error ? "error " : "answer ") + *answer.first_text();
}

// "Argument '<key>' must be a <kind>", as the tool answered it.
std::string must_be(const std::string& key, const std::string& kind) {
  return "error " + *tool_error_result(ToolError::invalid_argument(key, "must be a " + kind),
                                       "Argument '" + key + "' must be a " + kind)
                         .first_text();
}

TEST(AnnotateRequest, ArgumentsOfTheWrongKindAreRefusedAsBefore) {
  struct Case {
    const char* what;
    json args;
    std::string before;
  };
  const json schematic = {{"schematic", "/x/a.kicad_sch"}};
  auto with = [&](const char* key, json value) {
    json args = schematic;
    args[key] = std::move(value);
    return args;
  };
  const Case cases[] = {
      {"resolve_duplicates", with("resolve_duplicates", "yes"), must_be("resolve_duplicates", "boolean")},
      {"dry_run", with("dry_run", 1), must_be("dry_run", "boolean")},
      {"project", with("project", 7), must_be("project", "string")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused_text(sch_components::read_annotate_request(c.args)), c.before);
  }
  // Both flags wrong: the first read is the one refused, as before.
  json both = with("dry_run", "no");
  both["resolve_duplicates"] = "no";
  EXPECT_EQ(refused_text(sch_components::read_annotate_request(both)),
            must_be("resolve_duplicates", "boolean"));
  // A missing schematic is the pipeline's missing argument, not a refusal.
  auto missing = sch_components::read_annotate_request(json::object());
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal_of(missing.error()), nullptr);
}

TEST(AnnotateRequest, AWellFormedRequestIsReadWhole) {
  auto request = sch_components::read_annotate_request(
      {{"schematic", "/x/a.kicad_sch"}, {"dry_run", true}, {"resolve_duplicates", nullptr}, {"project", "p"}});
  ASSERT_TRUE(request);
  EXPECT_EQ(request->schematic, std::filesystem::path("/x/a.kicad_sch"));
  EXPECT_TRUE(request->options.dry_run);
  EXPECT_FALSE(request->options.resolve_duplicates);
  EXPECT_EQ(request->options.project, std::optional<std::string>("p"));
}

}  // namespace
}  // namespace tolvane::core::test
