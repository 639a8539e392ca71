// The editor_navigation toolset: its argument refusals row by row,
// the refusal without an endpoint (no traffic, no fallback to the
// environment), the editor-state observation in its declared key order, and
// the selection read against the KiCad stand-in.
#include <gtest/gtest.h>

#include "kiapi/board/types.pb.h"
#include "kiapi/schematic/types.pb.h"
#include "../../support/navigation_support.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace tolvane::core::nav_test;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
using ipc::testing::StandInReply;
using ipc::testing::StandInRequest;
using ipc::testing::StandInState;
namespace bt = kiapi::board::types;

namespace {

constexpr const char* kOpenDocuments = "kiapi.common.commands.GetOpenDocuments";
constexpr const char* kGetSelection = "kiapi.common.commands.GetSelection";
constexpr const char* kGetVersion = "kiapi.common.commands.GetVersion";
constexpr int kUnhandled = 5;
constexpr int kBusy = 7;
constexpr int kUnimplemented = 8;

// Keys in the order the object holds them. The parameter must be ordered_json, which keeps
// insertion order; plain json sorts its keys, so a comparison against the declared order would
// prove nothing.
std::vector<std::string> keys_of(const ordered_json& object) {
  std::vector<std::string> out;
  for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
  return out;
}

// ---- argument refusals ----

struct RefusalCase {
  // Tool name as passed to direct(); the rows below are grouped by it.
  const char* tool;
  // Complete argument object for the call, normally a valid base from one of the builders below
  // with one or two members changed.
  json args;
  const char* field;  // nullptr: accepted, then refused for want of an endpoint
  // Goes verbatim into both the structured error and the message. It is nullptr exactly when field
  // is, and is not read then.
  const char* reason;
};

// A value that removes the member instead of setting it (null stays null:
// the handlers count a null member as absent, which the table shows).
const json kAbsent = "<absent>";
// Overlays extra on a copy of base, at the top level only: an array or object in extra replaces
// the old value whole. Erasing a key that base lacks does nothing, and an empty extra returns base
// unchanged. For example, with({a:1, b:2}, {a:kAbsent, b:null}) gives {b:null}.
json with(json base, const json& extra) {
  for (const auto& [k, v] : extra.items()) {
    if (v == kAbsent) base.erase(k);
    else base[k] = v;
  }
  return base;
}
// Accepted arguments for reading a PCB selection. A board is identified by its project and
// document_path, so there is no sheet member here; adding one is itself a refusal case.
json sel(const json& extra) {
  return with({{"editor", "pcb"}, {"project_name", "amp"}, {"project_path", "/p"}, {"document_path", "/p/amp.kicad_pcb"}},
              extra);
}
// The schematic counterpart of sel: the sheet instance path takes the place of document_path, and
// a row that sets both is refused. The inner {"r"} becomes a one-element JSON array, not a string.
json sch_sel(const json& extra) {
  return with({{"editor", "schematic"}, {"project_name", "amp"}, {"project_path", "/p"}, {"sheet_instance_path", {"r"}}},
              extra);
}
// Accepted PCB target naming its object by KIID. Rows that test human_reference must also deal
// with object_kiid, since the two exclude each other.
json target(const json& extra) {
  return with({{"editor", "pcb"},
               {"project_name", "amp"},
               {"project_path", "/p"},
               {"document_path", "/p/amp.kicad_pcb"},
               {"object_kiid", "k1"}},
              extra);
}
// Starts from target's identity but drops object_kiid, as this tool takes the object_kiids array.
// The inner overlay completes the valid "clear" request first, so that the caller's extra is
// applied last and can override the operation or the array.
json mutate(const json& extra) {
  return with(with(target({{"object_kiid", kAbsent}}), {{"operation", "clear"}, {"object_kiids", json::array()}}),
              extra);
}
// Accepted cross-probe request. It carries the identity of both documents whichever editor is the
// source, and uses source_editor and source_object_kiid where the other builders have editor and
// object_kiid.
json probe(const json& extra) {
  return with({{"source_editor", "schematic"},
               {"project_name", "amp"},
               {"project_path", "/p"},
               {"schematic_document_path", "/p/amp.kicad_sch"},
               {"pcb_document_path", "/p/amp.kicad_pcb"},
               {"schematic_sheet_instance_path", {"r"}},
               {"source_object_kiid", "s1"}},
              extra);
}

// Adds nothing to the base fixture; it gives the argument tests a suite name of their own.
class NavigationArguments : public NavigationTest {};

// Runs the table against handlers that have no endpoint. Because the refused rows still report
// invalid_argument, it also proves that arguments are checked before the endpoint is looked at;
// reversing that order would turn every such row into editor_unavailable.
TEST_F(NavigationArguments, EachRefusalNamesItsFieldAndReason) {
  // One reason covers a member that is absent, null or of the wrong type, as the rows with {},
  // null and 5 show.
  const char* kMissing = "missing or not a string";
  // Expected both for an empty path and for a path with an empty entry, such as ["r", ""].
  const char* kSheet = "must contain non-empty root-to-leaf KIIDs";
  // Reported under project_name whichever identity string is empty: the rows with an empty
  // project_path or document_path expect the same field. get_editor_selection differs, naming the
  // exact empty member.
  const char* kIdentity = "project and document identity strings must not be empty";
  // Covers both names given, neither given, and an empty KIID beside a usable reference. A KIID of
  // the wrong type counts as absent instead, so object_kiid 5 with human_reference "C1" is
  // accepted.
  const char* kOne = "provide exactly one non-empty object_kiid or human_reference";
  // Several rows break two rules at once and so fix the order of the checks. With project_name and
  // project_path both empty, project_name is named. For object_kiids, ["", ""] is refused as empty
  // before it is refused as duplicate, and ["a", "a"] under "clear" is refused as duplicate before
  // the rule that clear takes an empty array. Reordering the handler's checks changes which reason
  // comes back and fails these rows.
  const std::vector<RefusalCase> cases = {
      // get_editor_selection
      {"get_editor_selection", json::object(), "editor", kMissing},
      {"get_editor_selection", sel({{"editor", "Pcb"}}), "editor", "expected 'schematic' or 'pcb'"},
      {"get_editor_selection", sel({{"project_name", 5}}), "project_name", kMissing},
      {"get_editor_selection", sel({{"project_path", kAbsent}}), "project_path", kMissing},
      {"get_editor_selection", sel({{"project_name", ""}, {"project_path", ""}}), "project_name", "must not be empty"},
      {"get_editor_selection", sel({{"project_path", ""}}), "project_path", "must not be empty"},
      {"get_editor_selection", sel({{"document_path", kAbsent}}), "document_path", kMissing},
      {"get_editor_selection", sel({{"document_path", ""}}), "document_path", "must not be empty"},
      {"get_editor_selection", sel({{"sheet_path_human_readable", "/"}}), "sheet_instance_path",
       "schematic sheet identity is not valid for editor=pcb"},
      {"get_editor_selection", sel({{"sheet_instance_path", {"r"}}}), "sheet_instance_path",
       "schematic sheet identity is not valid for editor=pcb"},
      {"get_editor_selection", sch_sel({{"document_path", "/p/amp.kicad_sch"}}), "document_path",
       "PCB document paths are not schematic sheet identity"},
      {"get_editor_selection", sch_sel({{"sheet_instance_path", nullptr}}), "sheet_instance_path",
       "missing or not an array"},
      {"get_editor_selection", sch_sel({{"sheet_instance_path", {"r", 7}}}), "sheet_instance_path",
       "every entry must be a string"},
      {"get_editor_selection", sch_sel({{"sheet_instance_path", json::array()}}), "sheet_instance_path", kSheet},
      {"get_editor_selection", sch_sel({{"sheet_instance_path", {"r", ""}}}), "sheet_instance_path", kSheet},
      {"get_editor_selection", sch_sel({{"document_path", nullptr}, {"sheet_path_human_readable", 3}}), nullptr,
       nullptr},
      {"get_editor_selection", sel({{"sheet_instance_path", nullptr}}), nullptr, nullptr},
      // resolve_navigation_target
      {"resolve_navigation_target", target({{"document_path", nullptr}}), "document_path", kMissing},
      {"resolve_navigation_target", target({{"project_path", ""}}), "project_name", kIdentity},
      {"resolve_navigation_target", target({{"document_path", ""}}), "project_name", kIdentity},
      {"resolve_navigation_target", target({{"sheet_instance_path", {"r"}}}), "sheet_instance_path",
       "PCB targets cannot carry schematic sheet identity"},
      {"resolve_navigation_target", target({{"editor", "schematic"}}), "sheet_instance_path",
       "missing or not an array"},
      {"resolve_navigation_target", target({{"human_reference", "C1"}}), "object_kiid", kOne},
      {"resolve_navigation_target", target({{"object_kiid", nullptr}}), "object_kiid", kOne},
      {"resolve_navigation_target", target({{"object_kiid", ""}, {"human_reference", "C1"}}), "object_kiid", kOne},
      {"resolve_navigation_target", target({{"object_kiid", 5}, {"human_reference", "C1"}}), nullptr, nullptr},
      {"resolve_navigation_target", target({}), nullptr, nullptr},
      // mutate_editor_selection
      {"mutate_editor_selection", mutate({{"operation", "toggle"}}), "operation",
       "expected 'clear', 'add', or 'remove'"},
      {"mutate_editor_selection", mutate({{"operation", nullptr}}), "operation", kMissing},
      {"mutate_editor_selection", mutate({{"project_path", ""}}), "project_name", kIdentity},
      {"mutate_editor_selection", mutate({{"object_kiids", nullptr}}), "object_kiids", "missing or not an array"},
      {"mutate_editor_selection", mutate({{"object_kiids", {1}}}), "object_kiids", "every entry must be a string"},
      {"mutate_editor_selection", mutate({{"object_kiids", {"", ""}}}), "object_kiids", "KIIDs must not be empty"},
      {"mutate_editor_selection", mutate({{"object_kiids", {"a", "a"}}}), "object_kiids",
       "duplicate KIIDs are not allowed"},
      {"mutate_editor_selection", mutate({{"object_kiids", {"a"}}}), "object_kiids", "clear requires an empty array"},
      {"mutate_editor_selection", mutate({{"operation", "add"}}), "object_kiids",
       "add and remove require at least one KIID"},
      {"mutate_editor_selection", mutate({{"operation", "remove"}}), "object_kiids",
       "add and remove require at least one KIID"},
      {"mutate_editor_selection", mutate({{"sheet_path_human_readable", "/"}}), "sheet_instance_path",
       "PCB targets cannot carry schematic sheet identity"},
      {"mutate_editor_selection", mutate({{"editor", "schematic"}, {"sheet_instance_path", {""}}}),
       "sheet_instance_path", kSheet},
      {"mutate_editor_selection", mutate({}), nullptr, nullptr},
      {"mutate_editor_selection", mutate({{"operation", "add"}, {"object_kiids", {"a", "b"}}}), nullptr, nullptr},
      // resolve_cross_probe_target
      {"resolve_cross_probe_target", probe({{"source_editor", nullptr}}), "source_editor", kMissing},
      {"resolve_cross_probe_target", probe({{"source_editor", "board"}}), "source_editor",
       "expected 'schematic' or 'pcb'"},
      {"resolve_cross_probe_target", probe({{"pcb_document_path", nullptr}}), "pcb_document_path", kMissing},
      {"resolve_cross_probe_target", probe({{"schematic_document_path", ""}}), "source_object_kiid",
       "project, document, and source KIID strings must not be empty"},
      {"resolve_cross_probe_target", probe({{"source_object_kiid", ""}}), "source_object_kiid",
       "project, document, and source KIID strings must not be empty"},
      {"resolve_cross_probe_target", probe({{"schematic_sheet_instance_path", "r"}}),
       "schematic_sheet_instance_path", "missing or not an array"},
      {"resolve_cross_probe_target", probe({{"schematic_sheet_instance_path", json::array()}}),
       "schematic_sheet_instance_path", kSheet},
      {"resolve_cross_probe_target", probe({}), nullptr, nullptr},
  };
  // A failing expectation does not stop the loop, so one run reports every row that is wrong.
  for (const auto& c : cases) {
    // Rows of the same tool differ only in their arguments, so the trace needs the dump to
    // identify the one that failed.
    SCOPED_TRACE(std::string(c.tool) + " " + c.args.dump());
    CallToolResult r = direct(c.tool, c.args);
    // An accepted row must get past validation and stop at the missing endpoint. This branch also
    // keeps the null field and reason out of the string building below, where a null pointer would
    // be undefined behaviour.
    if (c.field == nullptr) {
      expect_refusal(r, editor_unavailable("no KiCad IPC endpoint is configured"),
                     editor_unavailable_message("no KiCad IPC endpoint is configured"));
    } else {
      // The field and reason must agree between the structured error and the readable message, so
      // both are built from the same row.
      expect_refusal(r, {{"kind", "invalid_argument"}, {"field", c.field}, {"reason", c.reason}},
                     std::string("Argument '") + c.field + "' is invalid: " + c.reason);
    }
  }
}

TEST_F(NavigationArguments, WithoutAnEndpointNoToolTalksToKicad) {
  // KiCad listens at the address the environment names; a server that
  // resolved no endpoint at start-up must still not reach it.
  KiCadStandIn kicad;
  test::ScopedEnv socket("KICAD_API_SOCKET", kicad.address().c_str());
  // Each tool gets arguments the table above accepts; otherwise an argument refusal would end the
  // call early and the endpoint rule would go untested.
  const std::vector<std::pair<std::string, json>> calls = {
      {"get_editor_state", json::object()},
      {"get_editor_selection", sel({})},
      {"resolve_navigation_target", target({})},
      {"mutate_editor_selection", mutate({})},
      {"resolve_cross_probe_target", probe({})},
  };
  for (const auto& [tool, args] : calls) {
    SCOPED_TRACE(tool);
    expect_refusal(call_at(tool, args, ""), editor_unavailable("no KiCad IPC endpoint is configured"),
                   editor_unavailable_message("no KiCad IPC endpoint is configured"));
  }
  EXPECT_TRUE(kicad.received().empty());
}

// ---- get_editor_state ----

class EditorState : public NavigationTest {
 protected:
  void set_version(std::uint32_t major, const char* full) {
    kicad.with_state([&](StandInState& st) {
      st.version.set_major(major);
      st.version.set_minor(0);
      st.version.set_patch(2);
      st.version.set_full_version(full);
      return 0;
    });
  }
  // For observations that should succeed. It uses EXPECT because ASSERT macros cannot be used in a
  // function that returns a value; after an error the text is therefore still parsed, and the
  // trace of the failed expectation is what explains the result.
  ordered_json observe() {
    CallToolResult r = call_at("get_editor_state", json::object(), kicad.address());
    EXPECT_FALSE(r.is_error) << *r.first_text();
    return ordered_json::parse(*r.first_text());
  }
  // GoogleTest builds a new fixture for each test, so versions, documents and faults staged here
  // do not carry over into the next one.
  KiCadStandIn kicad;
};

TEST_F(EditorState, Kicad10ListsBothEditorsInDeclaredOrder) {
  set_version(10, "10.0.2");
  kicad.add_schematic({"root", "sub"}, "/Power/", std::pair<std::string, std::string>{"amp", "/p"});
  kicad.add_board("/p/amp.kicad_pcb", std::pair<std::string, std::string>{"amp", "/p"});
  CallToolResult r = call_at("get_editor_state", json::object(), kicad.address());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  // Compares the raw text, so the order and spelling of the leading members are pinned as sent,
  // before any parser has touched them.
  EXPECT_TRUE(r.first_text()->starts_with(
      R"({"kicad_version":{"major":10,"minor":0,"patch":2,"full_version":"10.0.2"},"evidence_source":"kicad_ipc",)"))
      << *r.first_text();
  ordered_json o = ordered_json::parse(*r.first_text());
  EXPECT_EQ(keys_of(o), (std::vector<std::string>{"kicad_version", "evidence_source", "editors", "active_editor",
                                                  "active_document", "active_sheet_instance", "limitations"}));
  // Even with a document open in each editor, the tool does not pick one as active. The three
  // members stay present and null, so the key list above keeps its full length.
  EXPECT_TRUE(o["active_editor"].is_null());
  EXPECT_TRUE(o["active_document"].is_null());
  EXPECT_TRUE(o["active_sheet_instance"].is_null());
  EXPECT_EQ(o["limitations"].size(), 2u);
  // ASSERT rather than EXPECT, because the lines below index both entries.
  ASSERT_EQ(o["editors"].size(), 2u);
  const ordered_json& sch = o["editors"][0];
  EXPECT_EQ(keys_of(sch), (std::vector<std::string>{"editor", "addressable", "documents", "capabilities"}));
  EXPECT_EQ(sch["editor"], "schematic");
  // A schematic document has a null document_path and is identified by its sheet instance path;
  // the board entry further down is the reverse and carries a path.
  EXPECT_EQ(sch["documents"][0].dump(),
            R"({"editor":"schematic","project":{"name":"amp","path":"/p"},"document_path":null,)"
            R"("sheet_instance_path":{"kiids":["root","sub"],"human_readable":"/Power/"}})");
  // The capabilities that cannot be offered are listed too. A reader tells them apart by
  // availability and reason, not by a missing key.
  EXPECT_EQ(keys_of(sch["capabilities"]),
            (std::vector<std::string>{"observe_documents", "observe_active_context", "read_selection",
                                      "mutate_selection", "activate_document", "activate_sheet", "reveal_object",
                                      "center_object", "fit_view", "cross_probe"}));
  EXPECT_EQ(sch["capabilities"]["read_selection"].dump(),
            R"({"availability":"available","evidence_source":"kicad_version_and_typed_protocol"})");
  const ordered_json& pcb = o["editors"][1];
  EXPECT_EQ(pcb["editor"], "pcb");
  EXPECT_EQ(pcb["documents"][0]["document_path"], "/p/amp.kicad_pcb");
  // An unavailable capability explains itself through reason, while the available one compared
  // above has just availability and evidence_source.
  EXPECT_EQ(pcb["capabilities"]["activate_document"]["reason"],
            "no stable typed exact PCB activation command is available");
  EXPECT_EQ(pcb["capabilities"]["cross_probe"]["availability"], "available");
}

// Shows that version support is decided per editor and per capability. On version 9 the PCB editor
// can read and change the selection, the schematic editor cannot, and cross-probe is refused for
// both.
TEST_F(EditorState, Kicad9AnswersButSchematicSelectionAndCrossProbeAreUnsupported) {
  set_version(9, "9.0.2");
  kicad.add_board("/p/amp.kicad_pcb", std::pair<std::string, std::string>{"amp", "/p"});
  ordered_json o = observe();
  for (const auto& editor : o["editors"]) {
    SCOPED_TRACE(editor["editor"].get<std::string>());
    // No schematic was added, yet that editor is addressable too: the flag means that the document
    // query was answered, not that a document is open.
    EXPECT_EQ(editor["addressable"], true);
    EXPECT_FALSE(editor.contains("unavailable_reason"));
    EXPECT_EQ(editor["capabilities"]["observe_documents"]["availability"], "available");
    const bool pcb = editor["editor"] == "pcb";
    for (const char* cap : {"read_selection", "mutate_selection"}) {
      if (pcb) {
        EXPECT_EQ(editor["capabilities"][cap]["availability"], "available") << "KiCad 9's PCB editor serves it";
      } else {
        // The reason is compared rather than just the availability, so that a refusal for some
        // other cause does not pass.
        EXPECT_EQ(editor["capabilities"][cap]["reason"],
                  "selection requires an addressable KiCad 10-or-newer editor endpoint");
      }
    }
    EXPECT_EQ(editor["capabilities"]["cross_probe"]["reason"],
              "cross-probe resolution requires an addressable KiCad 10-or-newer editor endpoint");
  }
  EXPECT_EQ(o["editors"][1]["documents"].size(), 1u);
}

TEST_F(EditorState, AnEditorThatDoesNotHandleTheQueryIsListedNotAddressable) {
  set_version(10, "10.0.2");
  kicad.add_board("/p/amp.kicad_pcb", std::pair<std::string, std::string>{"amp", "/p"});
  // Both editors are queried with the same command, so this relies on two things: the schematic
  // query goes out first, and the fault is spent on one request. The PCB checks at the end would
  // fail if either changed.
  kicad.add_fault(kOpenDocuments, Fault{.status = kUnhandled, .error_message = "no schematic frame"});  // the schematic query
  ordered_json o = observe();
  const ordered_json& sch = o["editors"][0];
  // unavailable_reason comes last and appears just for an editor that cannot be addressed; the
  // version 9 test checks that it is left out otherwise.
  EXPECT_EQ(keys_of(sch),
            (std::vector<std::string>{"editor", "addressable", "documents", "capabilities", "unavailable_reason"}));
  EXPECT_EQ(sch["addressable"], false);
  // The list stays present as an empty array, so callers can iterate it without checking
  // addressable first.
  EXPECT_EQ(sch["documents"], ordered_json::array());
  EXPECT_EQ(sch["unavailable_reason"], "GetOpenDocuments is AS_UNHANDLED on this endpoint");
  // Version 10 would allow these for a schematic editor, so "unsupported" here comes from the
  // unanswered query and not from the version.
  for (const char* cap : {"observe_documents", "read_selection", "mutate_selection", "cross_probe"})
    EXPECT_EQ(sch["capabilities"][cap]["availability"], "unsupported") << cap;
  // One editor's unhandled query must not spoil the answer for the other.
  EXPECT_EQ(o["editors"][1]["addressable"], true);
  EXPECT_EQ(o["editors"][1]["capabilities"]["read_selection"]["availability"], "available");
}

// Covers failures that refuse the whole observation, unlike the unhandled document query above,
// which marks a single editor and still returns a result.
TEST_F(EditorState, FailuresAreClassified) {
  struct Case {
    const char* label;
    std::function<void(KiCadStandIn&)> stage;
    json error;
    std::string message;
  };
  // The kind depends on what went wrong: an unimplemented command is an unsupported capability,
  // whereas a busy, malformed or incomplete answer is a stale target. kicad_version is null in the
  // first row because the version query itself failed.
  const std::vector<Case> cases = {
      {"version unimplemented",
       [](KiCadStandIn& k) { k.add_fault(kGetVersion, Fault{.status = kUnimplemented}); },
       {{"kind", "unsupported_capability"}, {"capability", "editor_state_observation"}, {"kicad_version", nullptr}},
       "The running KiCad endpoint does not support editor-state observation."},
      {"busy",
       [](KiCadStandIn& k) { k.add_fault(kGetVersion, Fault{.status = kBusy}); },
       {{"kind", "stale_target"}, {"target", "configured KiCad IPC endpoint"}, {"reason", "AS_BUSY"}},
       "The configured KiCad endpoint responded but could not provide a stable editor-state observation."},
      {"board query busy",
       [](KiCadStandIn& k) {
         // A plain fault on this command would hit the schematic query, which is sent first. The
         // handler unpacks the request and looks at the document type instead, so the schematic
         // query gets an empty list and the board query gets the busy status.
         k.set_handler(kOpenDocuments, [](const StandInRequest& q, StandInState&) {
           kiapi::common::commands::GetOpenDocuments m;
           q.message.UnpackTo(&m);
           if (m.type() == kiapi::common::types::DOCTYPE_PCB) return StandInReply::error(kBusy);
           return StandInReply::ok(kiapi::common::commands::GetOpenDocumentsResponse{});
         });
       },
       {{"kind", "stale_target"}, {"target", "configured KiCad IPC endpoint"}, {"reason", "AS_BUSY"}},
       "The configured KiCad endpoint responded but could not provide a stable editor-state observation."},
      {"board without a file name",
       [](KiCadStandIn& k) { k.add_board(""); },
       {{"kind", "stale_target"}, {"target", "pcb editor document state"},
        {"reason", "missing or empty document identifier"}},
       "KiCad returned a malformed pcb document identity: missing or empty document identifier"},
      {"no version in the answer",
       [](KiCadStandIn& k) {
         // The reply has an OK status but its version field is unset. This shows that a successful
         // status is not enough: the content must be complete as well.
         k.set_handler(kGetVersion, [](const StandInRequest&, StandInState&) {
           return StandInReply::ok(kiapi::common::commands::GetVersionResponse{});
         });
       },
       {{"kind", "stale_target"}, {"target", "configured KiCad IPC endpoint"},
        {"reason", "the endpoint did not return a complete typed observation"}},
       "The configured KiCad endpoint did not return a complete typed editor-state observation."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    KiCadStandIn k;
    c.stage(k);
    expect_refusal(call_at("get_editor_state", json::object(), k.address()), c.error, c.message);
  }
  // The address is configured but nothing listens on it. The kind matches the case without an
  // endpoint, while the reason says "unreachable", which lets a caller tell the two apart.
  expect_refusal(call_at("get_editor_state", json::object(), "ipc://" + (dir_.path() / "none.sock").string()),
                 editor_unavailable("the configured KiCad IPC endpoint is unreachable"),
                 editor_unavailable_message("the configured KiCad IPC endpoint is unreachable"));
}

// ---- get_editor_selection ----

class EditorSelection : public NavigationTest {
 protected:
  // Each test starts with this one board open. It is added before anything else, which makes it
  // documents[0], the entry that select and the replacement handler rely on.
  void SetUp() override {
    NavigationTest::SetUp();
    board = kicad.add_board("/p/amp.kicad_pcb", std::pair<std::string, std::string>{"amp", "/p"});
  }
  // Puts a footprint with a chosen KIID on the board. Adding it does not select it; that takes a
  // call to select.
  std::string add_footprint(const std::string& id) {
    bt::FootprintInstance f;
    f.mutable_id()->set_value(id);
    return kicad.add_item(board, f);
  }
  std::string add_pad(const std::string& id) {
    bt::Pad p;
    p.mutable_id()->set_value(id);
    return kicad.add_item(board, p);
  }
  // Replaces both selection lists of the board, so select({}) clears whatever an earlier call
  // left. ids name items already added to the board, while extra holds packed items for cases that
  // a plain id cannot express, such as one without a KIID.
  void select(std::vector<std::string> ids, std::vector<ipc::testing::AnyItem> extra = {}) {
    kicad.with_state([&](StandInState& st) {
      st.documents[0].selection = ids;
      st.documents[0].extra_selection = extra;
      return 0;
    });
  }
  KiCadStandIn kicad;
  // The specifier returned by add_board; the add_ helpers need it to say which document receives
  // the item.
  ipc::testing::DocumentSpecifier board;
};

TEST_F(EditorSelection, ReadsKicadsOrderWithTheRequestEchoed) {
  add_footprint("fp-2");
  add_pad("pad-1");
  select({"fp-2", "pad-1"});
  CallToolResult r = call_at("get_editor_selection", sel({}), kicad.address());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  // The full text is compared, which fixes key order, the explicit nulls for the sheet members,
  // and the mapping from protocol type to object_type, for instance Pad to pcb_pad.
  EXPECT_EQ(*r.first_text(),
            R"({"project":{"name":"amp","path":"/p"},)"
            R"("document":{"editor":"pcb","project":{"name":"amp","path":"/p"},"document_path":"/p/amp.kicad_pcb",)"
            R"("sheet_instance_path":null},"editor":"pcb","sheet_instance_path":null,"selected_objects":[)"
            R"({"kiid":"fp-2","object_type":"pcb_footprint","protocol_type":"kiapi.board.types.FootprintInstance"},)"
            R"({"kiid":"pad-1","object_type":"pcb_pad","protocol_type":"kiapi.board.types.Pad"}],)"
            R"("evidence_source":"kicad_ipc_get_selection_with_document_readback"})");
  select({});
  ordered_json empty = ordered_json::parse(*call_at("get_editor_selection", sel({}), kicad.address()).first_text());
  // Nothing selected is a valid answer with an empty array, not a refusal.
  EXPECT_EQ(empty["selected_objects"], ordered_json::array());
}

TEST_F(EditorSelection, SchematicSheetInstanceIsTheIdentity) {
  kicad.add_schematic({"root", "a"}, "/A/", std::pair<std::string, std::string>{"amp", "/p"});
  // The readable path deliberately differs from the "/A/" that KiCad reports. The call still
  // succeeds, because only the KIID list is matched.
  json args = sch_sel({{"sheet_instance_path", {"root", "a"}}, {"sheet_path_human_readable", "shown, not compared"}});
  CallToolResult r = call_at("get_editor_selection", args, kicad.address());
  ASSERT_FALSE(r.is_error) << *r.first_text();
  ordered_json o = ordered_json::parse(*r.first_text());
  EXPECT_EQ(o["editor"], "schematic");
  // The readable path is echoed from the request rather than replaced by KiCad's own.
  EXPECT_EQ(o["sheet_instance_path"].dump(), R"({"kiids":["root","a"],"human_readable":"shown, not compared"})");
  EXPECT_TRUE(o["document"]["document_path"].is_null());

  // Same project, but the last KIID differs. The requested sheet is described by its joined KIIDs,
  // root/b, as no readable path was given, while the open one is described by KiCad's "/A/".
  expect_refusal(call_at("get_editor_selection", sch_sel({{"sheet_instance_path", {"root", "b"}}}), kicad.address()),
                 {{"kind", "wrong_sheet_instance"},
                  {"requested", "schematic sheet root/b in amp at /p"},
                  {"open_sheet_instances", {"schematic sheet /A/ in amp at /p"}}},
                 "cannot observe schematic selection for schematic sheet root/b in amp at /p: the exact requested "
                 "document or sheet instance is not open");
}

TEST_F(EditorSelection, DocumentMismatchesAreRefusedNotRetargeted) {
  // Shared by the wrong-document and wrong-sheet messages; a wrong project has its own wording.
  const std::string not_open = "the exact requested document or sheet instance is not open";
  // Another board of the same project.
  expect_refusal(call_at("get_editor_selection", sel({{"document_path", "/p/other.kicad_pcb"}}), kicad.address()),
                 {{"kind", "wrong_document"},
                  {"requested", "PCB /p/other.kicad_pcb in amp at /p"},
                  {"open_documents", {"PCB /p/amp.kicad_pcb in amp at /p"}}},
                 "cannot observe pcb selection for PCB /p/other.kicad_pcb in amp at /p: " + not_open);
  // A project path that differs only by a trailing separator.
  expect_refusal(call_at("get_editor_selection", sel({{"project_path", "/p/"}}), kicad.address()),
                 {{"kind", "wrong_project"},
                  {"requested", "PCB /p/amp.kicad_pcb in amp at /p/"},
                  {"open_projects", {"PCB /p/amp.kicad_pcb in amp at /p"}}},
                 "cannot observe pcb selection for PCB /p/amp.kicad_pcb in amp at /p/: no open document belongs to "
                 "the requested project");
  // No schematic open at all: the sheet instance, not the project, is wrong.
  expect_refusal(call_at("get_editor_selection", sch_sel({{"project_name", "other"}}), kicad.address()),
                 {{"kind", "wrong_sheet_instance"},
                  {"requested", "schematic sheet r in other at /p"},
                  {"open_sheet_instances", json::array()}},
                 "cannot observe schematic selection for schematic sheet r in other at /p: " + not_open);
  // KiCad lists the board twice.
  kicad.add_board("/p/amp.kicad_pcb", std::pair<std::string, std::string>{"amp", "/p"});
  // Two identical entries leave no way to choose, so the tool refuses rather than take the first.
  // The second board stays open for the rest of the test, which is why this case comes last.
  CallToolResult twice = call_at("get_editor_selection", sel({}), kicad.address());
  EXPECT_EQ(body(twice)["error"]["kind"], "ambiguous_target");
  // Both entries are offered as candidates although they look the same.
  EXPECT_EQ(body(twice)["error"]["candidates"].size(), 2u);
}

TEST_F(EditorSelection, DocumentReplacedBetweenTheTwoProofsIsStale) {
  add_footprint("fp-1");
  select({"fp-1"});
  // The second document list names the board under another project: the
  // read no longer proves the document it started on.
  auto calls = std::make_shared<int>(0);
  kicad.set_handler(kOpenDocuments, [calls](const StandInRequest&, StandInState& st) {
    kiapi::common::commands::GetOpenDocumentsResponse r;
    auto spec = st.documents[0].spec;
    if (++*calls > 1) spec.mutable_project()->set_name("amp2");
    *r.add_documents() = spec;
    return StandInReply::ok(r);
  });
  // A project mismatch on the first list would be wrong_project. Found on the second, it becomes
  // stale_target, with the mismatch text appended to say what changed.
  expect_refusal(call_at("get_editor_selection", sel({}), kicad.address()),
                 {{"kind", "stale_target"},
                  {"target", "PCB /p/amp.kicad_pcb in amp at /p"},
                  {"reason", "document context changed during selection readback: no open document belongs to the "
                             "requested project"}},
                 "cannot observe pcb selection for PCB /p/amp.kicad_pcb in amp at /p: document context changed "
                 "during selection readback: no open document belongs to the requested project");
}

TEST_F(EditorSelection, ItemsThatCannotBeReportedFailTheRead) {
  bt::Net net;  // a type the selection vocabulary has no name for
  net.set_name("GND");
  ipc::testing::AnyItem undecodable;
  undecodable.PackFrom(net);
  // The item is the whole selection here. The read must fail instead of returning an empty list,
  // which would look like nothing being selected.
  select({}, {undecodable});
  expect_refusal(call_at("get_editor_selection", sel({}), kicad.address()),
                 {{"kind", "unsupported_capability"},
                  {"capability", "decode selected object type kiapi.board.types.Net"},
                  {"kicad_version", nullptr}},
                 "cannot observe pcb selection for kiapi.board.types.Net: the bundled stable KiCad protocol cannot "
                 "decode this selected object type");

  ipc::testing::AnyItem without_kiid;
  // A default Via has no id set. Its type gets past the vocabulary check, so the refusal is about
  // the missing KIID.
  without_kiid.PackFrom(bt::Via{});
  // This call also drops the Net from the previous step, so the Via is tested alone.
  select({}, {without_kiid});
  expect_refusal(call_at("get_editor_selection", sel({}), kicad.address()),
                 {{"kind", "stale_target"},
                  {"target", "kiapi.board.types.Via"},
                  {"reason", "selected object has no stable KIID"}},
                 "cannot observe pcb selection for kiapi.board.types.Via: selected object has no stable KIID");
}

TEST_F(EditorSelection, EndpointFailures) {
  // Each fault is meant for the one call that follows it; the next step stages its own and expects
  // a different refusal.
  kicad.add_fault(kGetSelection, Fault{.status = kUnhandled});
  expect_refusal(call_at("get_editor_selection", sel({}), kicad.address()),
                 {{"kind", "unsupported_capability"}, {"capability", "selection_observation"}, {"kicad_version", nullptr}},
                 "The running KiCad endpoint does not support typed selection observation.");
  // A reply without its payload must not be read as an empty selection; it is refused as an
  // incomplete readback.
  kicad.add_fault(kGetSelection, Fault{.omit_payload = true});
  expect_refusal(call_at("get_editor_selection", sel({}), kicad.address()),
                 {{"kind", "stale_target"},
                  {"target", "requested editor selection"},
                  {"reason", "KiCad did not return a complete typed selection readback"}},
                 "KiCad did not return a complete typed selection readback.");
  expect_refusal(call_at("get_editor_selection", sel({}), "ipc://" + (dir_.path() / "none.sock").string()),
                 editor_unavailable("the configured KiCad IPC endpoint is unreachable"),
                 editor_unavailable_message("the configured KiCad IPC endpoint is unreachable"));
}

}  // namespace
