// annotate_schematic's request, read past the schema check: each argument
// of the wrong kind is refused with the very answer the tool gave before its
// arguments were read into a request, and a well-formed one is read whole.
#include <gtest/gtest.h>

#include "../../../src/tools/sch_components/component_tools.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/refusal.hpp"

namespace tolvane::core::test {
namespace {

std::string refused_text(const Result<sch_components::AnnotateRequest>& request) {
  if (request) return "read";
  const Refusal* refusal = refusal_of(request.error());
  if (!refusal) return "not a refusal: " + request.error().message();
  CallToolResult answer = refusal_answer(*refusal);
  return (answer.is_error ? "error " : "answer ") + *answer.first_text();
}

std::string old_text(const CallToolResult& answer) {
  return (answer.is_error ? "error " : "answer ") + *answer.first_text();
}

TEST(AnnotateRequest, ArgumentsOfTheWrongKindAreRefusedAsBefore) {
  struct Case {
    const char* what;
    json args;
    CallToolResult before;
  };
  const json schematic = {{"schematic", "/x/a.kicad_sch"}};
  auto with = [&](const char* key, json value) {
    json args = schematic;
    args[key] = std::move(value);
    return args;
  };
  const Case cases[] = {
      {"resolve_duplicates", with("resolve_duplicates", "yes"),
       as_arg_result(flag_arg(with("resolve_duplicates", "yes"), "resolve_duplicates", false)).error()},
      {"dry_run", with("dry_run", 1), as_arg_result(flag_arg(with("dry_run", 1), "dry_run", false)).error()},
      {"project", with("project", 7), get_optional_string_arg(with("project", 7), "project").error()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(refused_text(sch_components::read_annotate_request(c.args)), old_text(c.before));
  }
  // Both flags wrong: the first read is the one refused, as before.
  json both = with("dry_run", "no");
  both["resolve_duplicates"] = "no";
  EXPECT_EQ(refused_text(sch_components::read_annotate_request(both)),
            old_text(as_arg_result(flag_arg(both, "resolve_duplicates", false)).error()));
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
