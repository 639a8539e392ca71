// The tool framework: results and their wire forms, the 22 structured error
// kinds, outcome records, schema normalisation, argument complaints and the
// argument readers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tolvane_core/tool/args.hpp"
#include "tolvane_core/tool/result_records.hpp"
#include "tolvane_core/tool/outcome.hpp"
#include "tolvane_core/tool/refusal.hpp"
#include "tolvane_core/tool/refusal_answer.hpp"
#include "tolvane_core/tool/request_stop.hpp"
#include "tolvane_core/tool/tool.hpp"
#include "tolvane_core/tool/tool_error.hpp"
#include "tolvane_core/tool/tool_result.hpp"
#include "tolvane_ipc/footprint_items.hpp"

namespace tolvane::core {
namespace {

std::string only_text(const CallToolResult& r) {
  // EXPECT is used because ASSERT returns without a value and so cannot stand in a function that
  // returns a string. The item count is reported and the text is still returned.
  EXPECT_EQ(r.content.size(), 1u);
  const std::string* t = r.first_text();
  return t ? *t : std::string("<no text>");
}

// ---- results and responses ----

TEST(ToolResult, WireFormsAreSortedAndCompact) {
  // An empty text still makes a content item; the list is not left empty.
  EXPECT_EQ(text_result("").to_json().dump(), R"({"content":[{"text":"","type":"text"}],"isError":false})");
  // The text of the result is itself JSON, so a string value keeps its quotes inside it.
  EXPECT_EQ(only_text(json_text_result(json("abc"))), "\"abc\"");
  json obj;
  obj["b"] = 1;
  obj["a"] = 2.0;
  // The members were added as b, a and come out as a, b. The 2.0 keeps its fraction, so a
  // floating-point value is not rewritten as an integer.
  EXPECT_EQ(only_text(json_text_result(obj)), R"({"a":2.0,"b":1})");

  // The image follows the JSON text as a second item, so readers that look only at the first text
  // still find the record.
  auto with_image = json_text_result_with_image(json::object(), "QUJD");
  ASSERT_EQ(with_image.content.size(), 2u);
  EXPECT_EQ(with_image.to_json().dump(),
            R"({"content":[{"text":"{}","type":"text"},{"data":"QUJD","mimeType":"image/png","type":"image"}],)"
            R"("isError":false})");
}

TEST(ToolResult, ImageAloneAndTypedRecordsInTheirOwnOrder) {
  auto image = image_result("iVBO", "image/png");
  ASSERT_EQ(image.content.size(), 1u);
  EXPECT_EQ(image.to_json().dump(), R"({"content":[{"data":"iVBO","mimeType":"image/png","type":"image"}],"isError":false})");

  // A record keeps its declared order; a JSON value nested inside keeps sorted keys.
  ordered_json record = ordered_json::object();
  record["kicad_version"] = "10.0.0";
  record["editors"] = ordered_json::array();
  record["active_editor"] = nullptr;
  // The order of the nested value is fixed by its passage through text: json writes its keys
  // sorted, as a then b, and ordered_json keeps the order in which it parses them.
  record["nested"] = ordered_json::parse(json{{"b", 1}, {"a", 2}}.dump());
  EXPECT_EQ(only_text(record_json_text_result(record)),
            R"({"kicad_version":"10.0.0","editors":[],"active_editor":null,"nested":{"a":2,"b":1}})");
  EXPECT_FALSE(record_json_text_result(record).is_error);
  // A typed record with its own to_json: the 3D-model vector, null for a value that is not finite.
  EXPECT_EQ(only_text(record_json_text_result(ipc::IpcVector3{1.5, std::nan(""), -2})), R"({"x":1.5,"y":null,"z":-2.0})");
  // JSON has no way to write infinity, so it becomes null just as NaN does, and the finite members
  // beside it are still written.
  EXPECT_EQ(only_text(record_json_text_result(ipc::IpcVector3{0, 0, std::numeric_limits<double>::infinity()})),
            R"({"x":0.0,"y":0.0,"z":null})");
}

TEST(RepeatedKeys, TheFirstKeyGivenTwiceInOneObject) {
  struct Case {
    std::string text;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", std::nullopt},  // one each per object
      {R"({"a":"a","b":["a","a"]})", std::nullopt},                    // values are not keys
      {R"({"a":1,"b":2,"a":3})", "a"},
      {R"({"x":{"k\"q":1,"k\u0022q":2}})", "k\"q"},                   // the same key escaped otherwise
      {R"([{"z":1},{"y":{"w":0,"w":1}}])", "w"},
      {R"({"a":[],"b":{}})", std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = first_repeated_key(c.text);
    EXPECT_EQ(found ? std::optional(found->key) : std::nullopt, c.key) << c.text;
  }
  auto at = first_repeated_key("{\"a\": 1,\n \"a\": 2}");
  ASSERT_TRUE(at);
  // On the second line the blank is column 1, the key with its quotes fills columns 2 to 4, and
  // column 5 is the colon right after it. The position thus points to the end of the second key,
  // not to the first one.
  EXPECT_EQ(position_text("{\"a\": 1,\n \"a\": 2}", at->end_offset), " at line 2 column 5");
}

TEST(ToolResult, ResponseEnvelopeKeepsMemberOrder) {
  // The envelope is written as jsonrpc, id, result, which is not alphabetical. A plain json object
  // would sort id to the front.
  EXPECT_EQ(jsonrpc_result_response(7, json::object()).to_wire().dump(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  // An error without data has no data member at all, whereas an unknown id is still written, as
  // null.
  EXPECT_EQ(jsonrpc_error_response(nullptr, {-32700, "M", {}}).to_wire().dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"M"}})");
  EXPECT_EQ(jsonrpc_error_response("x", {-1, "M", json{{"b", 1}, {"a", 2}}}).to_wire().dump(),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-1,"message":"M","data":{"a":2,"b":1}}})");
  // Values inside the envelope keep sorted keys.
  EXPECT_EQ(jsonrpc_result_response(json{{"z", 1}, {"a", 1}}, json{{"y", 1}, {"b", 1}}).to_wire().dump(),
            R"({"jsonrpc":"2.0","id":{"a":1,"z":1},"result":{"b":1,"y":1}})");
}

TEST(ToolResult, ResponseWithBytesThatAreNotUtf8IsStillWritten) {
  // The byte E9 alone is not valid UTF-8, and the json library's dump throws on such bytes unless
  // told to replace them. The response must come out anyway, with the replacement character
  // U+FFFD, whose UTF-8 bytes are EF BF BD, in that place.
  auto r = jsonrpc_result_response(1, text_result("caf\xe9").to_json());
  // The raw string is interrupted around the three bytes because escapes are not processed inside
  // a raw literal.
  EXPECT_EQ(r.to_wire().dump(),
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"caf)" "\xEF\xBF\xBD" R"(","type":"text"}],"isError":false}})");
  EXPECT_EQ(jsonrpc_error_response(nullptr, {-32603, "m", json("\xff")}).to_wire().dump(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"m","data":")" "\xEF\xBF\xBD" R"("}})");
}

// ---- structured tool errors ----

struct KindCase {
  ToolError error;
  std::string json_text;
};

TEST(ToolErrorJson, EveryKindWritesItsFieldsSorted) {
  // The rows must stand in the declared order of the kinds, with rows of one kind next to each
  // other, because the check below the loop depends on it. An empty list is written as [] and a
  // missing version as null, so a kind has the same members whatever its values are.
  const std::vector<KindCase> cases = {
      {ToolError::toolset_not_loaded("S", "T"), R"({"kind":"toolset_not_loaded","tool":"T","toolset":"S"})"},
      {ToolError::unknown_tool("T"), R"({"kind":"unknown_tool","tool":"T"})"},
      {ToolError::invalid_argument("f", "r"), R"({"field":"f","kind":"invalid_argument","reason":"r"})"},
      {ToolError::file_not_found("p"), R"({"kind":"file_not_found","path":"p"})"},
      {ToolError::conflict({}), R"({"kind":"conflict","paths":[]})"},
      {ToolError::ambiguous_target("t", {"a", "b"}), R"({"candidates":["a","b"],"kind":"ambiguous_target","target":"t"})"},
      {ToolError::wrong_document("r", {"d"}), R"({"kind":"wrong_document","open_documents":["d"],"requested":"r"})"},
      {ToolError::wrong_project("r", {}), R"({"kind":"wrong_project","open_projects":[],"requested":"r"})"},
      {ToolError::wrong_sheet_instance("r", {"/a/"}),
       R"({"kind":"wrong_sheet_instance","open_sheet_instances":["/a/"],"requested":"r"})"},
      {ToolError::stale_target("t", "r"), R"({"kind":"stale_target","reason":"r","target":"t"})"},
      {ToolError::plan_blocked("o", {"x", "y"}), R"({"kind":"plan_blocked","operation":"o","reasons":["x","y"]})"},
      {ToolError::editor_unavailable("pcbnew", "r"), R"({"editor":"pcbnew","kind":"editor_unavailable","reason":"r"})"},
      {ToolError::unsupported_capability("c", std::nullopt),
       R"({"capability":"c","kicad_version":null,"kind":"unsupported_capability"})"},
      {ToolError::unsupported_capability("c", "9.0.1"),
       R"({"capability":"c","kicad_version":"9.0.1","kind":"unsupported_capability"})"},
      {ToolError::readback_mismatch("o", {"r"}, {}, {"a"}),
       R"({"after_kiids":["a"],"before_kiids":[],"kind":"readback_mismatch","operation":"o","requested_kiids":["r"]})"},
      {ToolError::mutation_outcome_uncertain("o", "p", "r"),
       R"({"kind":"mutation_outcome_uncertain","operation":"o","path":"p","reason":"r"})"},
      {ToolError::unresolved_cross_probe_destination("k", {"c"}, "r"),
       R"({"candidates":["c"],"kind":"unresolved_cross_probe_destination","reason":"r","source_kiid":"k"})"},
      {ToolError::unsafe_file_fallback("p", "r"), R"({"kind":"unsafe_file_fallback","path":"p","reason":"r"})"},
      {ToolError::ambiguous_open_board("p"), R"({"kind":"ambiguous_open_board","path":"p"})"},
      {ToolError::invalid_configuration("p", "r"), R"({"kind":"invalid_configuration","path":"p","reason":"r"})"},
      {ToolError::handler_error("r"), R"({"kind":"handler_error","reason":"r"})"},
      {ToolError::ipc_batch_recovered("reverted", true, false, "r"),
       R"({"board_state":"reverted","drop_confirmed":true,"kind":"ipc_batch_recovered","reason":"r","retry_safe":false})"},
      {ToolError::ipc_outcome_unknown("unknown", false, "r"),
       R"({"board_state":"unknown","kind":"ipc_outcome_unknown","reason":"r","retry_safe":false})"},
  };
  std::vector<std::string> seen;
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_tool_error(c.error).dump(), c.json_text) << c.error.kind();
    // Only neighbours are merged. The two unsupported_capability rows, without and with a version,
    // count once, so 23 rows give 22 kinds; a kind that came back later in the table would be
    // listed twice and fail the comparison.
    if (seen.empty() || seen.back() != c.error.kind()) seen.push_back(c.error.kind());
  }
  // Every kind, once, in its declared order.
  const std::vector<std::string> kinds = {
      "toolset_not_loaded", "unknown_tool", "invalid_argument", "file_not_found", "conflict",
      "ambiguous_target", "wrong_document", "wrong_project", "wrong_sheet_instance", "stale_target",
      "plan_blocked", "editor_unavailable", "unsupported_capability", "readback_mismatch",
      "mutation_outcome_uncertain", "unresolved_cross_probe_destination", "unsafe_file_fallback",
      "ambiguous_open_board", "invalid_configuration", "handler_error", "ipc_batch_recovered",
      "ipc_outcome_unknown"};
  EXPECT_EQ(seen, kinds);
}

TEST(ToolErrorResult, HoldsErrorThenMessageAndEscapes) {
  auto r = tool_error_result(ToolError::unknown_tool("T"), "m");
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(only_text(r), R"({"error":{"kind":"unknown_tool","tool":"T"},"message":"m"})");

  auto tricky = tool_error_result(ToolError::handler_error("a \"q\" \\ b\nc\x01"), "line\none");
  EXPECT_EQ(only_text(tricky),
            R"({"error":{"kind":"handler_error","reason":"a \"q\" \\ b\nc\u0001"},"message":"line\none"})");
  // Parsing the text again shows that the escaping holds for a reader, beyond matching the
  // expected bytes.
  EXPECT_TRUE(json::parse(only_text(tricky)).is_object());

  // The bare reason stands in the error object, and the message wraps the same reason with the
  // name of the argument.
  EXPECT_EQ(only_text(invalid_argument_result("width", "must be positive")),
            R"({"error":{"field":"width","kind":"invalid_argument","reason":"must be positive"},)"
            R"("message":"Argument 'width' is invalid: must be positive"})");
}

TEST(ToolErrorResult, TextThatIsNotUtf8DoesNotStopTheProcess) {
  // A handler's failure text can carry bytes from the file system or the OS.
  auto r = tool_error_result(ToolError::handler_error("bad \xff byte"), "Tool error: bad \xff byte");
  EXPECT_TRUE(r.is_error);
  // The parser throws on bytes that are not UTF-8, so getting past this line already shows that
  // the text was repaired before it was written.
  auto v = json::parse(only_text(r));
  EXPECT_EQ(v["error"]["kind"], "handler_error");
  EXPECT_EQ(v["error"]["reason"], "bad \xEF\xBF\xBD byte");
}

// ---- outcomes ----

TEST(Outcome, BuildersWriteTheirMembers) {
  // Without guidance the retry member is still there, as null, so a reader can rely on finding it.
  EXPECT_EQ(outcome_build(OutcomeStatus::Complete, "sheet", "saved_file", 0, 0, 0, std::nullopt).dump(),
            R"({"completed":0,"failed":0,"requested":0,"retry":null,"source":"saved_file","status":"complete","target":"sheet"})");
  EXPECT_EQ(outcome_retry_guidance_partial({}).dump(),
            R"({"instruction":"correct and retry only the listed input items","item_indexes":[],"safe":true,"scope":"failed_items"})");
  // The indexes keep the order they were given in; 3 before 1 is not sorted.
  EXPECT_EQ(outcome_retry_guidance_partial({3, 1}).at("item_indexes").dump(), "[3,1]");
  EXPECT_EQ(outcome_retry_guidance_refused().dump(),
            R"({"instruction":"correct the refusal and retry the request; no item was applied","safe":true,"scope":"whole_request"})");
  // This is the one guidance of the three whose safe member is false, since the change may already
  // have been made.
  EXPECT_EQ(outcome_retry_guidance_uncertain().dump(),
            R"({"instruction":"reload and inspect the target before retrying; do not blindly repeat the mutation","safe":false,"scope":"inspect_target"})");
  auto partial = outcome_build(OutcomeStatus::Partial, "t", "s", 3, 2, 1, outcome_retry_guidance_partial({2}));
  EXPECT_EQ(partial.at("status"), "partial");
  EXPECT_EQ(partial.at("retry").at("scope"), "failed_items");
}

TEST(Outcome, AttachLeavesNonObjectsUnchanged) {
  const json outcome = outcome_build(OutcomeStatus::Complete, "t", "s", 1, 1, 0, std::nullopt);
  // The text '[1, 2]' keeps the blank after its comma, which it would lose if it were parsed and
  // written again. An array, a string, prose and an empty text must all come back byte for byte,
  // with no outcome added.
  for (std::string text : {"[1, 2]", "\"abc\"", "prose, not JSON", ""}) {
    auto r = outcome_attach(text_result(text), outcome);
    EXPECT_EQ(only_text(r), text);
  }
  CallToolResult image{{Content::make_image("QUJD", "image/png")}, false};
  auto r = outcome_attach(image, outcome);
  ASSERT_EQ(r.content.size(), 1u);
  EXPECT_EQ(r.content[0].data, "QUJD");
  // A result with no content does not gain an item just to hold the outcome.
  EXPECT_TRUE(outcome_attach(CallToolResult{}, outcome).content.empty());
}

TEST(Outcome, AttachReplacesAndKeepsTheRest) {
  const json outcome = outcome_build(OutcomeStatus::Failed, "t", "preflight", 1, 0, 1, outcome_retry_guidance_refused());
  // The old outcome is replaced as a whole and not merged, so nothing of its 'complete' remains.
  // The other members keep their values, but the object is written anew, compact and with sorted
  // keys: z comes first in the input and last in the answer.
  auto r = outcome_attach(text_result(R"({"z": 1, "outcome": {"status": "complete"}, "a": [1]})"), outcome);
  EXPECT_EQ(only_text(r), R"({"a":[1],"outcome":)" + outcome.dump() + R"(,"z":1})");

  auto failed = outcome_attach(tool_error_result(ToolError::stale_target("t", "r"), "m"), outcome);
  // Attaching changes the text only; the result is still marked as an error.
  EXPECT_TRUE(failed.is_error);
  auto v = json::parse(only_text(failed));
  // Three members are the error, its message and the added outcome, so nothing was lost and
  // nothing else was put in.
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(v["error"]["kind"], "stale_target");
  EXPECT_EQ(v["message"], "m");
  EXPECT_EQ(outcome_status_of(failed), OutcomeStatus::Failed);
}

TEST(Outcome, StatusOfReadsOnlyTheFirstTextItem) {
  struct Case {
    CallToolResult result;
    std::optional<OutcomeStatus> status;
  };
  // The status must be one of the four exact lower-case words in an outcome object at the top
  // level of the first text. A capital letter, a number, a status outside the outcome, or an
  // outcome one level down or inside an array all count as none. A good outcome in the second text
  // item is not looked at either.
  const std::vector<Case> cases = {
      {text_result(R"({"outcome":{"status":"complete"}})"), OutcomeStatus::Complete},
      {text_result(R"({"outcome":{"status":"partial"}})"), OutcomeStatus::Partial},
      {text_result(R"({"outcome":{"status":"failed"}})"), OutcomeStatus::Failed},
      {text_result(R"({"outcome":{"status":"uncertain"}})"), OutcomeStatus::Uncertain},
      {text_result(R"({"outcome":{"status":"Complete"}})"), std::nullopt},
      {text_result(R"({"outcome":{"status":1}})"), std::nullopt},
      {text_result(R"({"status":"complete"})"), std::nullopt},
      {text_result(R"({"result":{"outcome":{"status":"complete"}}})"), std::nullopt},
      {text_result(R"([{"outcome":{"status":"complete"}}])"), std::nullopt},
      {text_result("not json"), std::nullopt},
      {CallToolResult{{Content::make_text("{}"), Content::make_text(R"({"outcome":{"status":"complete"}})")}, false},
       std::nullopt},
      {CallToolResult{{Content::make_image("e30=", "image/png")}, false}, std::nullopt},
      {CallToolResult{}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(outcome_status_of(c.result), c.status) << c.result.to_json().dump();
}

// ---- schemas ----

TEST(NormalizeSchema, AddsAdditionalPropertiesWhereAnObjectIsDeclared) {
  struct Case {
    json in, out;
  };
  // A schema counts as an object by its type, alone or in a list of types, or by having properties
  // or patternProperties. An additionalProperties that is already there is kept, even when true.
  // The walk goes into an items schema and the entries of prefixItems, but an items value that is
  // an array is left as it is.
  const std::vector<Case> cases = {
      {json::parse(R"({"type":"object","properties":{"a":{"type":"object"}}})"),
       json::parse(R"({"type":"object","additionalProperties":false,"properties":{"a":{"type":"object","additionalProperties":false}}})")},
      {json::parse(R"({"type":["object","null"]})"), json::parse(R"({"type":["object","null"],"additionalProperties":false})")},
      {json::parse(R"({"type":"string"})"), json::parse(R"({"type":"string"})")},
      {json::parse(R"({"type":"object","additionalProperties":true})"),
       json::parse(R"({"type":"object","additionalProperties":true})")},
      {json::parse(R"({"properties":{}})"), json::parse(R"({"properties":{},"additionalProperties":false})")},
      {json::parse(R"({"patternProperties":{"^x":{"type":"object"}}})"),
       json::parse(R"({"patternProperties":{"^x":{"type":"object","additionalProperties":false}},"additionalProperties":false})")},
      {json::parse(R"({"type":"array","items":{"type":"object"}})"),
       json::parse(R"({"type":"array","items":{"type":"object","additionalProperties":false}})")},
      {json::parse(R"({"type":"array","items":[{"type":"object"}]})"),
       json::parse(R"({"type":"array","items":[{"type":"object"}]})")},
      {json::parse(R"({"prefixItems":[{"type":"object"}],"anyOf":[{"type":"object"},{"type":"string"}]})"),
       json::parse(R"({"prefixItems":[{"type":"object","additionalProperties":false}],"anyOf":[{"type":"object","additionalProperties":false},{"type":"string"}]})")},
      {json::parse(R"({"$defs":{"p":{"type":"object"}},"if":{"type":"object"},"then":{"properties":{}},"else":{"type":"object"}})"),
       json::parse(R"({"$defs":{"p":{"type":"object","additionalProperties":false}},"if":{"type":"object","additionalProperties":false},"then":{"properties":{},"additionalProperties":false},"else":{"type":"object","additionalProperties":false}})")},
      // Values of const, enum, default and dependencies are never rewritten.
      {json::parse(R"({"const":{"type":"object"},"default":{"properties":{}},"dependencies":{"a":{"type":"object"}}})"),
       json::parse(R"({"const":{"type":"object"},"default":{"properties":{}},"dependencies":{"a":{"type":"object"}}})")},
      {json::parse(R"("not a schema")"), json::parse(R"("not a schema")")},
  };
  for (const auto& c : cases) {
    // The normaliser changes its argument in place, so it works on a copy; the row stays as it was
    // for the failure message.
    json s = c.in;
    normalize_tool_schema(s);
    EXPECT_EQ(s, c.out) << c.in.dump();
  }
}

TEST(FirstMissingRequired, ListOrderNullAndNonStrings) {
  // The entry 5 cannot name a member and is passed over, so the first name that counts is 'net'.
  const json schema = json::parse(R"({"required":[5,"net","path"]})");
  EXPECT_EQ(first_missing_required(schema, json::object()), "net");
  // A null value counts as missing even though the key is there.
  EXPECT_EQ(first_missing_required(schema, json{{"net", nullptr}, {"path", "p"}}), "net");
  EXPECT_EQ(first_missing_required(schema, json{{"net", "n"}}), "path");
  EXPECT_EQ(first_missing_required(schema, json{{"net", "n"}, {"path", "p"}}), std::nullopt);
  // Arguments that are not an object have no members, so the first required name is reported and
  // nothing throws.
  EXPECT_EQ(first_missing_required(schema, json::array()), "net");
  EXPECT_EQ(first_missing_required(json::parse(R"({"required":"net"})"), json::object()), std::nullopt);
  // Only the list at the top of the schema is read. The member 'a' lacks its own required 'x', and
  // that is not reported here.
  EXPECT_EQ(first_missing_required(json::parse(R"({"properties":{"a":{"required":["x"]}}})"), json{{"a", json::object()}}),
            std::nullopt);
}

struct FieldCase {
  const char* name;
  json schema;
  json arguments;
  std::string field;
  std::string reason;
};

TEST(InvalidArgumentsResult, FieldPathsAndReasons) {
  // Each element must have both x and y. The third element of the failing call has only y, and
  // counting from zero makes the field 'points[2].x'.
  const json points = json::parse(R"({"type":"object","properties":{"points":{"type":"array","items":{
      "type":"object","properties":{"x":{"type":"number"},"y":{"type":"number"}},"required":["x","y"]}}}})");
  const json width = json::parse(R"({"type":"object","properties":{"width":{"type":"number"}}})");
  // The names are chosen to be hard to tell apart in a path: '12' looks like an array index and
  // comes out as '[12]', while 'a/b' holds the separator of a JSON pointer and must come back
  // unescaped.
  const json numbered = json::parse(R"({"type":"object","properties":{"12":{"type":"string"},"a/b":{"type":"string"}}})");
  const json any_of = json::parse(R"({"type":"object","properties":{"name":{"anyOf":[{"type":"string"},
      {"type":"array","items":{"type":"string"}}]}}})");
  const json nested_any_of = json::parse(R"({"type":"object","properties":{"spec":{"anyOf":[
      {"type":"object","properties":{"at":{"type":"number"}},"required":["at"]},{"type":"string"}]}}})");
  const std::vector<FieldCase> cases = {
      {"missing member of a list element", points, json::parse(R"({"points":[{"x":1,"y":2},{"x":1,"y":2},{"y":1}]})"),
       "points[2].x", "\"x\" is a required property"},
      {"undeclared top-level member", width, json{{"widht", 3}}, "widht",
       "Additional properties are not allowed ('widht' was unexpected)"},
      {"member named by digits", numbered, json{{"12", 5}}, "[12]", "5 is not of type \"string\""},
      {"escaped pointer piece", numbered, json{{"a/b", 5}}, "a/b", "5 is not of type \"string\""},
      {"arguments that are not an object", width, json::array(), "arguments", "[] is not of type \"object\""},
      {"anyOf descends into the first alternative on a tie", any_of, json{{"name", 5}}, "name",
       "5 is not of type \"string\""},
      {"anyOf descends and appends the missing name", nested_any_of,
       json{{"spec", json::object()}}, "spec.at", "\"at\" is a required property"},
  };
  for (const auto& c : cases) {
    json schema = c.schema;
    // The schema must be normalised before it is compiled. The width schema declares no
    // additionalProperties, so the misspelt 'widht' would otherwise be accepted and there would be
    // no error to describe.
    normalize_tool_schema(schema);
    auto validator = compile_input_schema(c.name, schema);
    auto err = validator->first_error(c.arguments);
    // The error is read through on the next line, so the row must stop here if the arguments
    // turned out to be valid.
    ASSERT_TRUE(err.has_value()) << c.name;
    auto r = invalid_arguments_result(*err);
    EXPECT_TRUE(r.is_error);
    auto v = json::parse(only_text(r));
    EXPECT_EQ(v["error"]["kind"], "invalid_argument") << c.name;
    EXPECT_EQ(v["error"]["field"], c.field) << c.name;
    EXPECT_EQ(v["error"]["reason"], c.reason) << c.name;
    EXPECT_EQ(v["message"], "Argument '" + c.field + "' is invalid: " + c.reason) << c.name;
  }
}

TEST(DescribeValidationError, PointerPiecesAndAppendedNames) {
  struct Case {
    ValidationError error;
    std::string field;
  };
  // Two members were unexpected, and only the first is added to the path: '/a/0' with 'first'
  // gives 'a[0].first'.
  ValidationError additional{ValidationErrorKind::AdditionalProperties, "/a/0", "additionalProperties", "m",
                             {"first", "second"}, {}, {}};
  // The pointer is empty because the error lies at the root, so the missing name stands alone,
  // with no dot before it.
  ValidationError required{ValidationErrorKind::Required, "", "required", "m", {}, json("x"), {}};
  // In a JSON pointer ~0 stands for a tilde and ~1 for a slash, so the first piece '~0k~1' reads
  // '~k/'. The piece '3' becomes '[3]', and the empty piece after the last slash becomes '[]',
  // which together give '~k/[3][]'.
  ValidationError other{ValidationErrorKind::Other, "/~0k~1/3/", "minimum", "m", {}, {}, {}};
  // The error holds a nested one that names x, yet the expected field stays 'v'. When several
  // alternatives are valid, the description does not go down into them.
  ValidationError multiple{ValidationErrorKind::OneOfMultipleValid, "/v", "oneOf", "m", {}, {}, {{required}}};
  const std::vector<Case> cases = {
      {additional, "a[0].first"}, {required, "x"}, {other, "~k/[3][]"}, {multiple, "v"}};
  for (const auto& c : cases) EXPECT_EQ(describe_validation_error(c.error).first, c.field) << c.error.instance_path;
}

TEST(ClientCachesToolList, TrimmedLowerCasedPrefix) {
  // The name may go on after the prefix, but 'claude-a' is too short and 'claude ai' has a blank
  // where the hyphen belongs. The last row begins with an em space, so trimming covers more than
  // ASCII blanks; its literal is split because the c of 'claude' is a hex digit and would be read
  // as part of the escape.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"  Claude-AI Desktop ", true}, {"claude-ai", true}, {"claude-a", false}, {"claude ai", false},
      {"claude", false},              {"", false},         {"\xE2\x80\x83" "claude-ai", true},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(client_caches_tool_list(name), expected) << name;
}

TEST(ToolDescriptor, McpEntryHasThreeKeys) {
  auto tool = make_tool("t", "d", json{{"type", "object"}}, [](const json&, std::shared_ptr<ServerContext>) {
    return Result<CallToolResult>(text_result("x"));
  });
  // make_tool stores the schema already normalised, so clients are shown the same closed object,
  // as the entry below confirms.
  EXPECT_EQ(tool.input_schema, json::parse(R"({"type":"object","additionalProperties":false})"));
  EXPECT_EQ(tool_to_mcp(tool).to_json().dump(),
            R"({"description":"d","inputSchema":{"additionalProperties":false,"type":"object"},"name":"t"})");
  auto copy = tool;
  // A copied descriptor points to the same validator and handler as its source, so copying a tool
  // does not compile its schema again.
  EXPECT_EQ(copy.validator.get(), tool.validator.get());
  EXPECT_EQ(copy.handler.get(), tool.handler.get());
}

// ---- argument readers ----

// The answer of a reader's refusal, as the binder gives it.
CallToolResult refusal_of_read(const Error& failure) {
  const Refusal* refusal = refusal_of(failure);
  EXPECT_NE(refusal, nullptr) << failure.message();
  // When the failure is no refusal the expectation has already failed; the empty result only keeps
  // the null pointer from being read.
  return refusal ? refusal_answer(*refusal) : CallToolResult{};
}

// The field and reason of a reader's refusal.
std::pair<std::string, std::string> complaint(const Error& failure) {
  // Going through the finished answer checks the text a client would see, and not the members of
  // the Refusal.
  auto v = json::parse(only_text(refusal_of_read(failure)));
  return {v["error"]["field"].get<std::string>(), v["error"]["reason"].get<std::string>()};
}

TEST(ArgumentReaders, Numbers) {
  const json args = json::parse(R"({"a":3,"b":-3,"c":3.5,"s":"3","n":null})");
  // A JSON integer is accepted where a number is asked for and comes back as a floating-point
  // value.
  EXPECT_EQ(*number_arg(args, "a"), 3.0);
  EXPECT_EQ(*number_arg(args, "b"), -3.0);
  EXPECT_EQ(*number_arg(args, "c"), 3.5);
  for (const char* key : {"s", "n", "absent"}) {
    auto r = number_arg(args, key);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(complaint(r.error()), std::make_pair(std::string(key), std::string("missing or not a number")));
    EXPECT_EQ(json::parse(only_text(refusal_of_read(r.error())))["message"],
              "Argument '" + std::string(key) + "' is invalid: missing or not a number");
  }
  EXPECT_EQ(get_optional_number_arg(args, "c"), 3.5);
  EXPECT_EQ(get_optional_number_arg(args, "s"), std::nullopt);
  // An array in place of the arguments object is treated as having no such key and does not throw.
  EXPECT_EQ(get_optional_number_arg(json::array(), "a"), std::nullopt);
}

TEST(ArgumentReaders, UnitNumbers) {
  struct Case {
    json value;
    // Holds the expected number only for rows without a reason; in the refused rows its 0 is a
    // filler that is not compared.
    std::uint64_t ok;
    const char* reason;
  };
  // Not given is the fallback, 1.
  const std::vector<Case> cases = {
      {json(2.0), 2u, nullptr},
      {json(-0.0), 0u, nullptr},
      {json(4294967295u), 4294967295u, nullptr},
      {json(nullptr), 1u, nullptr},
      {json(2.5), 0, "must be a non-negative integer"},
      {json(-1), 0, "must be a non-negative integer"},
      {json("2"), 0, "must be a non-negative integer"},
      {json(4294967296u), 0, "is out of range for a 32-bit unit number"},
  };
  for (const auto& c : cases) {
    // The fallback 1 differs from the 2, 0 and 4294967295 of the other accepted rows, so a value
    // that wrongly fell back would be noticed. By value 2.0 is a whole number and -0.0 is zero, so
    // both are read.
    auto r = count_arg(json{{"unit", c.value}}, "unit", 1);
    if (c.reason) {
      ASSERT_FALSE(r.has_value()) << c.value.dump();
      EXPECT_EQ(complaint(r.error()).second, c.reason) << c.value.dump();
    } else {
      ASSERT_TRUE(r.has_value()) << c.value.dump();
      EXPECT_EQ(*r, c.ok) << c.value.dump();
    }
  }
  EXPECT_EQ(*count_arg(json::object(), "unit", 1), 1u);
}

TEST(ArgumentReaders, TextsArraysAndBooleans) {
  const json args = json::parse(R"({"s":"v","n":1,"list":[1],"refs":["R1",2],"one":"R1","empty":[],"yes":"yes","t":true})");
  EXPECT_EQ(*text_arg(args, "s", Missing::AsInvalidArgument), "v");
  EXPECT_EQ(complaint(text_arg(args, "n", Missing::AsInvalidArgument).error()),
            std::make_pair(std::string("n"), std::string("missing or not a string")));

  // The entry is a number and the read still succeeds: array_arg checks that there is an array and
  // leaves its entries to the caller.
  EXPECT_EQ((*array_arg(args, "list"))->size(), 1u);
  EXPECT_EQ(complaint(array_arg(args, "s").error()).second, "missing or not an array");

  EXPECT_EQ(complaint(text_list_arg(args, "refs").error()).second, "every entry must be a string");
  // A single text is refused and not wrapped into a list of one.
  EXPECT_EQ(complaint(text_list_arg(args, "one").error()).second, "expected an array of strings");
  auto empty = text_list_arg(args, "empty");
  // Both layers are checked because an empty list is a list that was given: it must hold a value
  // with no entries. The absent key below succeeds with no value at all.
  ASSERT_TRUE(empty.has_value() && empty->has_value());
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(text_list_arg(args, "absent")->has_value());

  EXPECT_FALSE(*flag_arg(args, "dry_run", false));
  EXPECT_FALSE(*flag_arg(json{{"dry_run", nullptr}}, "dry_run", false));
  EXPECT_TRUE(*flag_arg(args, "t", false));
  auto bad = flag_arg(json{{"dry_run", "yes"}}, "dry_run", false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(only_text(refusal_of_read(bad.error())),
            R"({"error":{"field":"dry_run","kind":"invalid_argument","reason":"must be a boolean"},)"
            R"("message":"Argument 'dry_run' must be a boolean"})");
}

TEST(ArgumentReaders, OptionalTextRefusesOtherValues) {
  const json args = json::parse(R"({"s":"v","empty":"","null":null,"n":5})");
  EXPECT_EQ(*optional_text_arg(args, "s", NonText::Refuse), std::optional<std::string>("v"));
  // An empty text is kept as a given value, while null and an absent key both give none, even in
  // the mode that refuses other kinds.
  EXPECT_EQ(*optional_text_arg(args, "empty", NonText::Refuse), std::optional<std::string>(""));
  EXPECT_EQ(*optional_text_arg(args, "null", NonText::Refuse), std::nullopt);
  EXPECT_EQ(*optional_text_arg(args, "absent", NonText::Refuse), std::nullopt);
  auto bad = optional_text_arg(args, "n", NonText::Refuse);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(only_text(refusal_of_read(bad.error())),
            R"({"error":{"field":"n","kind":"invalid_argument","reason":"must be a string"},)"
            R"("message":"Argument 'n' must be a string"})");
}

TEST(ArgumentReaders, RequiredTextFailsWithMissingArgument) {
  EXPECT_EQ(*get_string_arg(json{{"path", "p"}}, "path"), "p");
  // Absent, wrong kind, null and arguments that are no object at all end in the same failure, so
  // the message cannot tell a caller which of them it was.
  for (const json& args : {json::object(), json{{"path", 5}}, json{{"path", nullptr}}, json::array()}) {
    auto r = get_string_arg(args, "path");
    ASSERT_FALSE(r.has_value());
    // The key is carried as data in the failure, and the pipeline can word its answer from it
    // without taking the message apart.
    const auto* missing = r.error().find<MissingArgument>();
    ASSERT_NE(missing, nullptr) << args.dump();
    EXPECT_EQ(missing->key, "path");
    EXPECT_EQ(r.error().message(), "Missing required argument: 'path'");
  }
}

}  // namespace
}  // namespace tolvane::core

// A request's stop is seen on its own thread only, while its scope is open;
// scopes nest, and threads that served a request and end (a connection's
// thread closing) leave nothing behind for the next threads to trip on.
TEST(RequestStop, ScopesNestPerThreadAndThreadsEndCleanly) {
  // With no scope open the token belongs to no stop source, so asking it is valid and it can never
  // report a stop.
  EXPECT_FALSE(current_request_stop().stop_possible());
  std::stop_source outer, inner;
  {
    RequestStopScope a(outer.get_token());
    {
      RequestStopScope b(inner.get_token());
      // Stopping the inner source shows through the inner scope only. Once that scope closes, the
      // outer token is current again and must be untouched by it.
      inner.request_stop();
      EXPECT_TRUE(current_request_stop().stop_requested());
      // The new thread starts while two scopes are open on this one and still sees none. It is
      // joined at once, so the check is over before the inner scope closes.
      std::thread([] { EXPECT_FALSE(current_request_stop().stop_possible()); }).join();
    }
    // Closing the inner scope must restore the outer token and not clear the state; a token that
    // merely reported no stop would pass the next check but fail this one.
    EXPECT_TRUE(current_request_stop().stop_possible());
    EXPECT_FALSE(current_request_stop().stop_requested());
  }
  EXPECT_FALSE(current_request_stop().stop_possible());

  // Four rounds of sixteen threads make 64 in all, and each round starts only after the threads of
  // the one before have ended.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 16; ++i) {
      threads.emplace_back([] {
        // Each thread has a source of its own, so a stop seen below can only be its own. The scope
        // is declared after the source and is therefore closed before the source goes away.
        std::stop_source mine;
        RequestStopScope scope(mine.get_token());
        mine.request_stop();
        EXPECT_TRUE(current_request_stop().stop_requested());
        // Strings of 100 characters do not fit inside the string object in the common libraries,
        // so each takes memory from the heap while the scope is still open.
        std::vector<std::string> churn(64, std::string(100, 'x'));
      });
    }
    // A thread that is still joinable when its object is destroyed ends the process, so all are
    // joined before the vector goes out of scope.
    for (auto& t : threads) t.join();
  }
  // These allocations come after all the threads have ended, when memory they gave back can be
  // handed out again; damage left by their closing would have a chance to show here.
  std::vector<std::string> after(256, std::string(100, 'y'));
  EXPECT_EQ(after.back().size(), 100u);
}
