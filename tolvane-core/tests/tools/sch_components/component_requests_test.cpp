// The requests of the placing and of the field edit, read past the schema
// check: what the JSON alone can refuse is refused there, the first wrong
// argument in the order the tool reads them winning. What only the sheet can
// judge (the placing's instance path), and the unit the edit's placements
// apply to, are kept for the body, which refuses them after the sheet's own
// refusals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../../../src/tools/sch_components/component_edit.hpp"
#include "../../../src/tools/sch_components/component_tools.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_sexp/value_ranges.hpp"

namespace tolvane::core::test {
namespace {

template <typename Request>
std::string request_refusal(const Result<Request>& request) {
  if (request) return "read";
  const Refusal* refusal = refusal_of(request.error());
  if (!refusal) return "not a refusal: " + request.error().message();
  return *refusal_answer(*refusal).first_text();
}

constexpr const char* kRequestSheet = "/x/a.kicad_sch";

std::string argument_refused(const std::string& field, const std::string& problem) {
  return *invalid_argument_result(field, problem).first_text();
}
// A refusal of the placing, past the sheet's name: with the record of a call
// that wrote nothing.
std::string placing_refused(const std::string& field, const std::string& problem) {
  return *outcome_attach(invalid_argument_result(field, problem), sch_components::preflight_outcome(kRequestSheet)).first_text();
}

TEST(ComponentRows, RowsOfAPlacedSymbolAndThePreflightOutcome) {
  schematic::SchematicSymbol s;
  s.lib_id = "Lib:R";
  s.at = {1, 2, std::nullopt};
  s.mirror = "x";
  s.uuid = "u";
  s.properties.push_back(schematic::new_symbol_property("MPN", "first"));
  s.properties.push_back(schematic::new_symbol_property("MPN", "second"));
  json row = sch_components::component_list_row(s);
  EXPECT_EQ(row, (json{{"reference", "?"}, {"value", ""}, {"footprint", ""}, {"lib_id", "Lib:R"}, {"x", 1.0},
                       {"y", 2.0}, {"rotation", 0.0}, {"mirror_x", true}, {"mirror_y", false},
                       {"properties", {{"MPN", "first"}}}}));
  EXPECT_EQ(sch_components::component_unit_row(s),
            (json{{"unit", 1}, {"x", 1.0}, {"y", 2.0}, {"rotation", 0.0}, {"mirror_x", true}, {"mirror_y", false},
                  {"uuid", "u"}}));

  const Error error =
      with_outcome(refuse_argument("lib_id", "missing"), sch_components::preflight_outcome("/p/a.kicad_sch"));
  const Refusal* refusal = refusal_of(error);
  ASSERT_TRUE(refusal);
  json refused = json::parse(*refusal_answer(*refusal).first_text());
  EXPECT_EQ(refused["outcome"]["status"], "failed");
  EXPECT_EQ(refused["outcome"]["source"], "preflight");
  EXPECT_EQ(refused["outcome"]["requested"], 1);
  EXPECT_EQ(refused["outcome"]["completed"], 0);
  EXPECT_EQ(refused["outcome"]["failed"], 1);
  EXPECT_EQ(refused["error"]["field"], "lib_id");
}

TEST(ComponentRequests, ThePlacingRefusesTheFirstWrongArgumentWithItsRecord) {
  const json valid = {{"schematic", kRequestSheet}, {"lib_id", "Device:R"}, {"x", 10}, {"y", 20}};
  auto with = [&](json changes) {
    json args = valid;
    for (const auto& [key, value] : changes.items()) args[key] = value;
    return args;
  };
  struct Case {
    const char* what;
    json args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"lib_id not a text", with({{"lib_id", 5}}), placing_refused("lib_id", "missing or not a string")},
      {"x not a number", with({{"x", "10"}}), placing_refused("x", "missing or not a number")},
      {"x and y wrong: x", with({{"x", nullptr}, {"y", "a"}}), placing_refused("x", "missing or not a number")},
      {"y past KiCad's range", with({{"y", 1e9}}), placing_refused("y", *coordinate_problem(1e9))},
      {"rotation not a right angle, mirror wrong too: rotation", with({{"rotation", 45}, {"mirror", "z"}}),
       placing_refused("rotation", *sexp::value_problem(sexp::ValueKind::right_angle, 45))},
      {"mirror no axis", with({{"mirror", "z"}}),
       placing_refused("mirror", "expected \"x\", \"y\" or \"none\", got \"z\"")},
      {"unit a fraction", with({{"unit", 1.5}}), placing_refused("unit", "must be a non-negative integer")},
      {"lib_id and unit wrong: lib_id", with({{"lib_id", nullptr}, {"unit", -1}}),
       placing_refused("lib_id", "missing or not a string")},
      // Texts of another kind are not asked for, and the instance path waits
      // for the sheet's uses.
      {"reference a number", with({{"reference", 7}, {"value", false}}), "read"},
      {"instance path no text", with({{"instance_path", 7}}), "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(request_refusal(sch_components::read_add_component_request(c.args)), c.answer);
  }
  // The sheet's name missing is the pipeline's missing argument, without a
  // record.
  auto missing = sch_components::read_add_component_request({{"lib_id", 5}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(refusal_of(missing.error()), nullptr);

  auto read = sch_components::read_add_component_request(
      with({{"rotation", -90}, {"mirror", "none"}, {"reference", 7}, {"unit", 2.0}, {"instance_path", ""}}));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->spec.rotation, 270);
  EXPECT_EQ(read->spec.mirror, std::nullopt);
  EXPECT_EQ(read->spec.reference, std::nullopt);
  EXPECT_EQ(read->spec.unit, 2u);
  EXPECT_EQ(read->instance_path, json({{"instance_path", ""}}));
  EXPECT_EQ(sch_components::read_add_component_request(valid)->spec.unit, 1u);
}

TEST(ComponentRequests, TheEditsUnitIsJudgedOnlyWithThePlacementsItServes) {
  const json placements = {{"Value", {{"x", 1}}}};
  struct Case {
    const char* what;
    json args;
    std::string unit;  // the request's refusal, or "read"
  };
  const std::vector<Case> cases = {
      {"no placements: any unit", {{"unit", "two"}}, "read"},
      {"placements that are no object", {{"unit", -1}, {"field_placements", "Value"}}, "read"},
      {"a unit of another kind", {{"unit", "two"}, {"field_placements", placements}},
       argument_refused("unit", "must be a non-negative integer")},
      {"unit 0", {{"unit", 0}, {"field_placements", placements}},
       argument_refused("unit", "expected a positive integer unit number")},
      {"unit 2", {{"unit", 2}, {"field_placements", placements}}, "read"},
      {"no unit", {{"unit", nullptr}, {"field_placements", placements}}, "read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    json args = c.args;
    args["schematic"] = kRequestSheet;
    args["reference"] = "U1";
    EXPECT_EQ(request_refusal(read_component_edit_request(args)), c.unit);
  }
  EXPECT_EQ(request_refusal(
                read_component_edit_request({{"schematic", kRequestSheet}, {"reference", 1}, {"unit", "x"}})),
            argument_refused("reference", "missing or not a string"));
  auto read = read_component_edit_request(
      {{"schematic", kRequestSheet}, {"reference", "U1"}, {"value", 5}, {"footprint", "F"}, {"fields", "no object"}});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->value, std::nullopt);
  EXPECT_EQ(read->footprint, std::optional<std::string>("F"));
  EXPECT_EQ(read->fields, std::nullopt);
}

}  // namespace
}  // namespace tolvane::core::test
