// Building and caching the design graph through the kicad-cli stand-in, which
// exports the netlists of one design (per format, from fixtures).
#include "../support/cli_support.hpp"
#include "../support/refusal_answer.hpp"
#include "../support/tool_context.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_core/graph/design_graph.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"

using namespace cli_test;
using namespace tolvane::core;
using tolvane::Result;
using tolvane::test::answer_of;

namespace {

// A text as it stands inside a JSON string (a Windows path's '\' is doubled).
std::string graph_build_json_text(const std::string& text) {
  // dump() gives the text with its escapes and a quote at each end, and the substr drops those two
  // quotes. The four characters C:\a dump to seven characters, of which the middle five, C:\\a,
  // are returned.
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

fs::path design_fixtures() { return fs::path(TOLVANE_TEST_FIXTURES) / "design_graph"; }

// The keys are the same names that kicad-cli gets after --format, so each of the two exports of a
// build can be given its own behaviour: an exit code, a delay, a content or no output at all.
json netlist_keys(json sexpr, json xml) {
  return json{{"netlist", {{"kicadsexpr", std::move(sexpr)}, {"kicadxml", std::move(xml)}}}};
}
// Here "content" is an object naming a fixture file. The failure tests below also use the other
// form, where "content" is the exported text itself.
json fixture_netlists() {
  return netlist_keys({{"content", {{"fixture", (design_fixtures() / "board.net").string()}}}},
                      {{"content", {{"fixture", (design_fixtures() / "board.xml").string()}}}});
}

// Each test works on its own copy of the fixture project in a fresh temporary folder, so it may
// rewrite, delete and add design files. The members depend on each other in declaration order:
// dir_ comes before proj_ and tmp_, and tmp_ before the variable that points at it.
class DesignGraphBuild : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::copy(design_fixtures() / "project", proj_, fs::copy_options::recursive);
    ctx_->options.kicad_cli = standin();
  }
  void TearDown() override {
    // Every build, failed or not, leaves no export folder behind.
    EXPECT_EQ(entries(tmp_), std::vector<std::string>{});
  }

  Result<DesignGraphLoad> build(const fs::path& schematic) { return open_design_graph(*ctx_, schematic.string()); }
  Result<DesignGraphLoad> build() { return build(root()); }
  fs::path root() const { return proj_ / "board.kicad_sch"; }
  static std::string text_of(const CallToolResult& r) { return r.first_text() ? *r.first_text() : std::string(); }
  // Gives the error text a user would see, so that a test can compare it whole. A build that
  // unexpectedly succeeds gives "built", which matches no expected message and shows up in the
  // test output, instead of reading an error that isn't there.
  std::string failure(const fs::path& schematic) {
    auto r = build(schematic);
    if (r) return "built";
    return text_of(answer_of(r.error()));
  }
  std::string failure() { return failure(root()); }
  // The common start of an error that comes from one step of a build. Tests append what the step
  // itself reported, so they check both which step failed and why.
  std::string step_error(const std::string& step) { return "Design graph for " + root().string() + " failed while " + step + ": "; }

  tolvane::test::IsolatedState state_;
  TempFolder dir_;
  fs::path proj_ = dir_ / "proj";
  // The folder is made while the members are initialised because the next member hands its path to
  // the environment. It starts empty, which is what lets TearDown take anything found in it as
  // left behind by a build.
  fs::path tmp_ = [this] {
    fs::create_directories(dir_ / "tmp");
    return dir_ / "tmp";
  }();
  // Sends the temporary folders of the build into tmp_, where TearDown can list them. It is
  // declared before ctx_, so the variable is already set when the context is created.
  EnvGuard tmpdir_{tolvane::test::kTempDirVariable, tmp_.c_str()};
  std::shared_ptr<ServerContext> ctx_ = tolvane::test::tool_context({});
};

}  // namespace

TEST_F(DesignGraphBuild, SecondBuildComesFromTheCache) {
  Scenario s(fixture_netlists());
  auto first = build();
  ASSERT_TRUE(first) << text_of(answer_of(first.error()));
  EXPECT_FALSE(first->from_cache);
  EXPECT_EQ(first->sheet_instance_paths, std::vector<std::string>{"/"});
  // A reference into the graph that first holds. It stays valid for the whole test because first
  // is never reassigned, even while later builds hand out the same graph.
  const DesignGraph& g = *first->graph;
  EXPECT_EQ(g.root, root());
  EXPECT_EQ(g.exporter, "Eeschema 9.0.3");
  // The order is part of the expectation: root schematic, its sub-sheet, project file, board. The
  // hash checked next is taken over this same list relative to the project folder.
  EXPECT_EQ(g.design_files, (std::vector<fs::path>{root(), proj_ / "power.kicad_sch", proj_ / "board.kicad_pro",
                                                   proj_ / "board.kicad_pcb"}));
  EXPECT_EQ(g.design_hash, *hash_design_files(proj_, g.design_files));

  // The two exports of one build went to one private folder, both into it.
  auto runs = s.runs();
  ASSERT_EQ(runs.size(), 2u);
  // The log order of the two exports isn't fixed, so they are sorted by argument 6, the format
  // name. "kicadsexpr" sorts before "kicadxml" because 's' comes before 'x', which makes runs[0]
  // the S-expression export.
  std::sort(runs.begin(), runs.end(), [](const auto& a, const auto& b) { return a[6] < b[6]; });
  ASSERT_EQ(runs[0].size(), 8u);
  fs::path folder = fs::path(runs[0][4]).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp_);
  EXPECT_TRUE(folder.filename().string().starts_with("tolvane-design-graph-"));
  EXPECT_EQ(runs[0], (std::vector<std::string>{"sch", "export", "netlist", "--output", (folder / "design.net").string(),
                                               "--format", "kicadsexpr", root().string()}));
  EXPECT_EQ(runs[1], (std::vector<std::string>{"sch", "export", "netlist", "--output", (folder / "design.xml").string(),
                                               "--format", "kicadxml", root().string()}));

  auto second = build();
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->from_cache);
  // This compares the pointers, not the contents: a cache hit must hand out the very same graph
  // object. An equal graph that was built again would fail here.
  EXPECT_EQ(second->graph, first->graph);
  EXPECT_EQ(second->graph->built_ms, g.built_ms);
  EXPECT_EQ(second->graph->design_hash, g.design_hash);

  // A sub-sheet gives the root's entry and where it sits in the hierarchy;
  // another spelling of the root's path shares the entry too.
  auto sub = build(proj_ / "power.kicad_sch");
  ASSERT_TRUE(sub) << text_of(answer_of(sub.error()));
  EXPECT_TRUE(sub->from_cache);
  EXPECT_EQ(sub->graph, first->graph);
  EXPECT_EQ(sub->sheet_instance_paths, std::vector<std::string>{"/5b1c9f0e-2d4a-4a33-9e53-8a8f4a5d1c21/"});
  auto other_spelling = build(proj_ / "." / "board.kicad_sch");
  ASSERT_TRUE(other_spelling) << text_of(answer_of(other_spelling.error()));
  EXPECT_EQ(other_spelling->graph, first->graph);
  // Four builds were asked for in this test, but the count is still the two exports of the first
  // one.
  EXPECT_EQ(s.runs().size(), 2u);
}

// Checks what the build takes from each source: parts, variants and nets from the S-expression
// netlist, off-board parts from the XML netlist, and pads from the board file.
TEST_F(DesignGraphBuild, RecordsOfTheDesign) {
  Scenario s(fixture_netlists());
  auto load = build();
  ASSERT_TRUE(load) << text_of(answer_of(load.error()));
  const DesignGraph& g = *load->graph;
  EXPECT_EQ(g.variants, (std::vector<std::string>{"Lite", "Full"}));
  std::vector<std::string> refs;
  for (const auto& p : g.parts) refs.push_back(p.reference);
  EXPECT_EQ(refs, (std::vector<std::string>{"R1", "R2", "C1", "U1"}));
  EXPECT_TRUE(g.ambiguous_references.empty());

  // The first dereference takes the value out of the result, the second follows the pointer to the
  // part. The part belongs to the graph, so load must outlive c1 and r2.
  const DesignPart& c1 = **part_by_reference(g, "C1");
  EXPECT_EQ(tolvane::sexp::netlist_component_value(c1, "Lite"), "4u7");
  // Value and dnp are asked for per variant. C1 is dnp in "Lite" but not when no variant is named,
  // so a caller that forgets to pass the variant gets the other answer.
  EXPECT_TRUE(tolvane::sexp::netlist_component_dnp(c1, "Lite"));
  EXPECT_FALSE(tolvane::sexp::netlist_component_dnp(c1, std::nullopt));
  EXPECT_EQ(c1.sheet_names, "/Power/");
  const DesignPart& r2 = **part_by_reference(g, "R2");
  EXPECT_TRUE(r2.dnp);
  EXPECT_TRUE(r2.exclude_from_bom);

  // Parts left off the board come from the XML netlist only.
  ASSERT_EQ(g.off_board_parts.size(), 1u);
  EXPECT_EQ(g.off_board_parts[0].reference, "H1");
  // H1 is kept in a list of its own and must stay out of part_index, so a lookup among the parts
  // on the board doesn't find it.
  EXPECT_FALSE(g.part_index.contains("H1"));

  // A root-sheet label holding "/" is written "/A{slash}B".
  auto slash = resolve_net_name(g, "/A/B");
  ASSERT_TRUE(slash);
  EXPECT_EQ(g.nets[*slash].name, "/A{slash}B");
  // pin_net maps a part and pin to the position of its net, and net_at turns that position into a
  // pointer. U1 pin 3 leads to /Power/SW this way.
  const DesignNet& sw = **net_at(g, g.pin_net.at(PinKey{"U1", "3"}));
  EXPECT_EQ(sw.name, "/Power/SW");
  EXPECT_TRUE(is_switch_node_pin(sw.nodes[0]));
  EXPECT_EQ(pin_description(g.nets[g.net_index.at("unconnected-(U1-NC-Pad4)")].nodes[0]), "4 NC passive no_connect");

  ASSERT_TRUE(g.board_pads);
  EXPECT_EQ(g.board_pads->pads.size(), 7u);
  EXPECT_FALSE(g.board_warning);
}

TEST_F(DesignGraphBuild, StandaloneSchematicIsItsOwnRoot) {
  Scenario s(fixture_netlists());
  // The sub-sheet is copied without the project around it. With no parent sheet to be found it
  // becomes the root, its instance path is "/" and it is the sole design file.
  fs::path alone = dir_ / "alone/power.kicad_sch";
  fs::create_directories(alone.parent_path());
  fs::copy_file(proj_ / "power.kicad_sch", alone);
  auto first = open_design_graph(*ctx_, alone.string());
  ASSERT_TRUE(first) << text_of(answer_of(first.error()));
  EXPECT_EQ(first->sheet_instance_paths, std::vector<std::string>{"/"});
  EXPECT_EQ(first->graph->root, alone);
  EXPECT_EQ(first->graph->design_files, std::vector<fs::path>{alone});
  EXPECT_FALSE(first->graph->board_pads);

  // A project file named after the root is not something the graph depends on yet.
  write_file(dir_ / "alone/power.kicad_pro", "{}");
  auto second = open_design_graph(*ctx_, alone.string());
  ASSERT_TRUE(second) << text_of(answer_of(second.error()));
  EXPECT_TRUE(second->from_cache);
  EXPECT_EQ(second->sheet_instance_paths, std::vector<std::string>{"/"});
}

TEST_F(DesignGraphBuild, RevalidatedByHashAndByNewBoardOrRulesFiles) {
  Scenario s(fixture_netlists());
  auto first = build();
  ASSERT_TRUE(first);

  // Other line endings, same design.
  std::string power = read_file(proj_ / "power.kicad_sch");
  std::string crlf;
  // Puts "\r" before each newline, so "a\nb" becomes "a\r\nb". The bytes on disk change, yet the
  // next build must still come from the cache: the design hash has to ignore line endings.
  for (char c : power) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  write_file(proj_ / "power.kicad_sch", crlf);
  auto same = build();
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->from_cache);

  // The cached graph doesn't list this file, so hashing the listed files again would find nothing
  // changed. The cache must also look for a rules or board file that has newly appeared beside the
  // root.
  write_file(proj_ / "board.kicad_dru", "(version 1)\n");
  auto with_rules = build();
  ASSERT_TRUE(with_rules) << text_of(answer_of(with_rules.error()));
  EXPECT_FALSE(with_rules->from_cache);
  EXPECT_NE(with_rules->graph, first->graph);
  EXPECT_EQ(with_rules->graph->design_files.back(), proj_ / "board.kicad_dru");

  fs::remove(proj_ / "board.kicad_pcb");
  auto without_board = build();
  ASSERT_TRUE(without_board) << text_of(answer_of(without_board.error()));
  EXPECT_FALSE(without_board->from_cache);
  EXPECT_FALSE(without_board->graph->board_pads);
  EXPECT_FALSE(without_board->graph->board_warning);
  // The four files left are the root, the sub-sheet, the project file and the rules file.
  EXPECT_EQ(without_board->graph->design_files.size(), 4u);

  // The board appears again: the graph that does not list it is stale.
  fs::copy_file(design_fixtures() / "project/board.kicad_pcb", proj_ / "board.kicad_pcb");
  auto board_back = build();
  ASSERT_TRUE(board_back);
  EXPECT_FALSE(board_back->from_cache);
  // Four of the five builds ran their two exports each: the first one, the one with rules, the one
  // without a board and the one with the board back. The build after the change of line endings
  // ran none.
  EXPECT_EQ(s.runs().size(), 8u);

  // The second argument is the end of the phrase "design files changed while ..." and also goes
  // into the message, so it must read as a clause in the past tense.
  EXPECT_TRUE(ensure_design_unchanged(*board_back->graph, "the board was read"));
  // A listed file that has been deleted counts as a change, just like one with other text.
  fs::remove(proj_ / "board.kicad_dru");
  auto changed = ensure_design_unchanged(*board_back->graph, "the board was read");
  ASSERT_FALSE(changed);
  EXPECT_EQ(text_of(answer_of(changed.error())), R"({"error":{"kind":"stale_target","reason":"design files changed while the board was read",)"
                               R"("target":")" + graph_build_json_text(root().string()) + R"("},"message":")" +
                                   graph_build_json_text(root().string()) +
                                   R"( changed while the board was read, so the result can't be trusted. )"
                                   R"(Retry once the files stop changing."})");
}

TEST_F(DesignGraphBuild, NotAFileAndAnUnreadableHierarchy) {
  Scenario s(fixture_netlists());
  // A folder and a path that doesn't exist get the same answer. The path is escaped for the
  // comparison because the whole JSON text is compared, not its parsed fields.
  for (const fs::path& p : {proj_, proj_ / "none.kicad_sch"})
    EXPECT_EQ(failure(p), R"({"error":{"kind":"file_not_found","path":")" + graph_build_json_text(p.string()) +
                              R"("},"message":"Schematic not found: )" + graph_build_json_text(p.string()) + R"("})");

  // The last closing bracket is missing, so the sub-sheet doesn't parse while the root does. The
  // message therefore names the sub-sheet as the place of the error.
  write_file(proj_ / "power.kicad_sch", "(kicad_sch (version 20250114)");
  std::string text = failure();
  EXPECT_TRUE(text.starts_with(step_error("walking the hierarchy") + "reading sheet " + (proj_ / "power.kicad_sch").string() +
                               ": Parse error"))
      << text;
  // The hierarchy is read before the exports start, so none of the three failures above launches
  // kicad-cli.
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(DesignGraphBuild, ExportFailures) {
  {
    // The S-expression export fails at once; the slow XML export is still
    // awaited, and only the first failure is reported.
    Scenario s(netlist_keys({{"exit_code", 1}, {"output", "missing"}, {"stderr", "Error: cannot load sheet\n"}},
                            {{"exit_code", 2}, {"output", "missing"}, {"stderr", "Error: xml\n"}, {"delay_ms", 300}}));
    EXPECT_EQ(failure(), step_error("exporting the netlist") + "kicad-cli exited with 1:\nstderr:\nError: cannot load sheet");
    EXPECT_EQ(s.runs().size(), 2u);
  }
  {
    // With a good S-expression export, the failure of the XML export is the one reported, under a
    // step name of its own.
    Scenario s(netlist_keys({{"content", {{"fixture", (design_fixtures() / "board.net").string()}}}},
                            {{"exit_code", 3}, {"output", "missing"}, {"stderr", "Error: xml\n"}}));
    EXPECT_EQ(failure(), step_error("exporting the XML netlist") + "kicad-cli exited with 3:\nstderr:\nError: xml");
  }
  {
    // No exit code is set here, but the output file isn't written. A run that doesn't report a
    // failure is not enough: the missing file is caught when the netlist is read.
    Scenario s(netlist_keys({{"output", "missing"}}, {{"content", "<export/>"}}));
    EXPECT_TRUE(failure().starts_with(step_error("reading the exported netlist") + "cannot read ")) << failure();
  }
  {
    // Net A has a node on Q9 while the component list is empty. The text is well formed, so this
    // is refused for its content, because a net may refer only to components the netlist lists.
    Scenario s(netlist_keys({{"content", "(export (version \"E\") (design (tool \"Eeschema 9.0.3\")) (components) "
                                         "(nets (net (code \"1\") (name \"A\") (node (ref \"Q9\") (pin \"1\") "
                                         "(pintype \"passive\")))))"}},
                            {{"content", "<export/>"}}));
    EXPECT_EQ(failure(), step_error("parsing the exported netlist") + "Invalid value: net A refers to unknown component Q9");
  }
  {
    Scenario s(netlist_keys({{"content", {{"fixture", (design_fixtures() / "board.net").string()}}}},
                            {{"content", "<?xml version=\"1.0\"?>\n<!DOCTYPE export SYSTEM \"file:///etc/passwd\">\n"
                                         "<export><components/></export>\n"}}));
    EXPECT_EQ(failure(), step_error("parsing the exported XML netlist") + "the document declares a document type");
  }
  // The cache is keyed by the canonical path of the root. None of the five failed builds above may
  // leave an entry there.
  EXPECT_FALSE(design_graph_cache(*ctx_).find(fs::canonical(root()).string()));
}

TEST_F(DesignGraphBuild, FileRewrittenDuringTheExportIsNotTrusted) {
  std::string key = fs::canonical(root()).string();
  SharedDesignGraph older;
  {
    Scenario s(fixture_netlists());
    auto first = build();
    ASSERT_TRUE(first);
    older = first->graph;
  }
  std::string power = read_file(proj_ / "power.kicad_sch");
  std::string moved = power;
  // 15 is the length of the text being replaced. Should the fixture lose this position, find would
  // give npos and replace would throw, so the test can't go on with an unchanged file.
  moved.replace(moved.find("(at 127 76.2 0)"), 15, "(at 127 78.74 0)");
  write_file(proj_ / "power.kicad_sch", moved);  // the cached graph is stale now
  {
    json keys = fixture_netlists();
    std::string saved_again = moved;
    saved_again.replace(saved_again.find("(at 127 78.74 0)"), 16, "(at 127 81.28 0)");
    keys["rewrite"] = {{"path", (proj_ / "power.kicad_sch").string()}, {"content", saved_again}};
    Scenario s(keys);
    EXPECT_EQ(failure(), R"({"error":{"kind":"stale_target","reason":"design files changed while the netlist was exported",)"
                         R"("target":")" + graph_build_json_text(root().string()) + R"("},"message":")" +
                                   graph_build_json_text(root().string()) +
                             R"( changed during the netlist export, so the result can't be trusted. )"
                             R"(Retry once the files stop changing."})");
  }
  // The refused build neither stores its graph nor drops the older entry. That entry is stale by
  // now, but the next build finds this out for itself by checking the files again.
  EXPECT_EQ(design_graph_cache(*ctx_).find(key), older);

  Scenario s(fixture_netlists());
  auto fresh = build();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->from_cache);
  // A build that succeeds replaces the older graph under the same key.
  EXPECT_EQ(design_graph_cache(*ctx_).find(key), fresh->graph);
}

TEST_F(DesignGraphBuild, UnreadableBoardIsAWarningNotAFailure) {
  Scenario s(fixture_netlists());
  // The closing bracket is missing. A schematic cut off like this fails the build, but a board is
  // an addition to the graph, so the graph is built without pads and carries a warning.
  write_file(proj_ / "board.kicad_pcb", "(kicad_pcb (version 20241229)");
  auto load = build();
  ASSERT_TRUE(load) << text_of(answer_of(load.error()));
  EXPECT_FALSE(load->graph->board_pads);
  ASSERT_TRUE(load->graph->board_warning);
  EXPECT_TRUE(load->graph->board_warning->starts_with((proj_ / "board.kicad_pcb").string() +
                                                      " couldn't be read, so board distances weren't checked: Parse error"))
      << *load->graph->board_warning;
  // The unreadable board still counts as a design file. It is therefore part of the hash, and
  // saving a mended board makes this graph stale.
  EXPECT_EQ(load->graph->design_files.back(), proj_ / "board.kicad_pcb");
}
