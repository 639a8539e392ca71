// The live-board tools against KiCad's PCB editor on a copy of KiCad's `video`
// demo (189 footprints, 7932 tracks): for each tool, the median time of one
// call over `rounds` calls after one warm-up call, beside the same edit sent
// bare (the fewest requests that make it and check KiCad's answer, built from
// tolvane-ipc's own request functions), the median of the pairwise ratios, and
// how long KiCad then stays busy with the change (its redraw and connectivity:
// the time one plain request waits after the call; a next call waits as long).
// The two run in turn, tool call then bare edit, so a slow spell of the machine
// falls on both; a row of calls under 10 ms runs at least 200 rounds, so one
// such spell cannot move its medians. `sequence` is an assistant's session: 20
// moves, 10 tracks and a save. Starts its own editor, on the X display DISPLAY
// names (an Xvfb started beforehand, say) or, with DISPLAY unset, on an Xvfb of
// its own; one KiCad at a time. Run by hand:
//   build/bin/live-bench [rounds [tool,tool...]]
// TOLVANE_BENCH_KICAD=10 measures KiCad 10 (the chroot `make kicad10` makes),
// else KiCad 9. TOLVANE_LOG is read as the server reads it: with
// TOLVANE_LOG=warn,tolvane_ipc::client=debug each request to KiCad is logged
// with its time, which shows where a call's time goes.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "kiapi/board/types.pb.h"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace ipc = tolvane::ipc;
namespace bt = kiapi::board::types;
using tolvane::core::json;

namespace {

using Clock = std::chrono::steady_clock;

// A row whose warm-up call and bare request both take under kQuickMs runs
// at least kQuickRounds rounds.
constexpr double kQuickMs = 10;
constexpr int kQuickRounds = 200;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Thrown, not exited on, so a KiCad already started is ended with the editor.
struct Died {
  std::string why;
};

[[noreturn]] void die(const std::string& why) { throw Died{why}; }

template <typename T>
T must(tolvane::Result<T> r, const char* what) {
  if (!r) die(std::string(what) + ": " + r.error().describe());
  return std::move(*r);
}

void must(const tolvane::Status& s, const char* what) {
  if (!s) die(std::string(what) + ": " + s.error().describe());
}

// The bare client: one IPC client bound to the board, the net codes read once.
struct Bare {
  ipc::IpcClient client;
  ipc::DocumentSpecifier board;
  std::map<std::string, std::int32_t> nets;

  std::vector<bt::FootprintInstance> footprints() const {
    auto items = must(ipc::get_items(client, board, {ipc::object_type::footprint}), "GetItems");
    std::vector<bt::FootprintInstance> out;
    for (const auto& item : items) {
      bt::FootprintInstance fp;
      if (fp.ParseFromString(item.value())) out.push_back(std::move(fp));
    }
    return out;
  }

  // The footprints moved to their places (and turns), in one UpdateItems,
  // KiCad's answer checked; inside a commit when `commit` is set.
  struct Place {
    std::string reference;
    double x, y;
    std::optional<double> rotation;
  };
  void place(const std::vector<Place>& places, bool commit) const {
    std::optional<std::string> id;
    if (commit) id = must(ipc::begin_commit(client), "BeginCommit");
    std::vector<ipc::AnyItem> updates;
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    for (auto& fp : footprints()) {
      const std::string ref = ipc::footprint_reference(fp);
      auto p = std::find_if(places.begin(), places.end(), [&](const Place& q) { return q.reference == ref; });
      if (p == places.end()) continue;
      const std::int64_t ox = fp.position().x_nm(), oy = fp.position().y_nm();
      if (p->rotation) {
        must(ipc::transform_footprint_items(fp, {true, ox, oy, *p->rotation - fp.orientation().value_degrees()}),
             "turn");
        fp.mutable_orientation()->set_value_degrees(*p->rotation);
      }
      const std::int64_t nx = ipc::mm_to_nm(p->x), ny = ipc::mm_to_nm(p->y);
      must(ipc::transform_footprint_items(fp, {false, nx - ox, ny - oy, 0}), "move");
      fp.mutable_position()->set_x_nm(nx);
      fp.mutable_position()->set_y_nm(ny);
      wanted.emplace_back(nx, ny);
      updates.push_back(ipc::pack_any(fp, ipc::message_names::footprint));
    }
    if (updates.size() != places.size()) die("a footprint to place is not on the board");
    auto back = must(ipc::update_and_return_items(client, board, std::move(updates)), "UpdateItems");
    for (std::size_t i = 0; i < back.size(); ++i) {
      bt::FootprintInstance fp;
      if (!back[i].UnpackTo(&fp) || fp.position().x_nm() != wanted[i].first ||
          fp.position().y_nm() != wanted[i].second)
        die("KiCad's answer shows a footprint elsewhere");
    }
    if (id) must(ipc::publish_commit(client, *id, "Bench"), "EndCommit");
  }

  void create(std::vector<ipc::AnyItem> items) const {
    const std::size_t n = items.size();
    auto made = must(ipc::create_items(client, board, std::move(items)), "CreateItems");
    if (made.size() != n) die("KiCad's answer leaves a created item out");
  }

  void track(const std::string& net, const std::string& layer, double width, double x1, double y1, double x2,
             double y2) const {
    create({ipc::pack_track(ipc::track_segment_message(net, nets.at(net), layer, width, x1, y1, x2, y2))});
  }

  // The copper a new track must not touch, as the routing tools' check reads
  // it: the pads (or, for a route that finds its ends by footprint and pad,
  // the footprints), tracks and vias in one GetItems, undecoded.
  void copper(bool footprints = false) const {
    const std::int32_t holders = footprints ? ipc::object_type::footprint : ipc::object_type::pad;
    (void)must(ipc::get_items(client, board, {holders, ipc::object_type::track, ipc::object_type::via}), "GetItems");
  }

  // `prove`: the deletion then read back by id, for a KiCad whose answer to
  // DeleteItems does not say per item what it did (KiCad 9).
  void remove(const std::string& reference, bool prove = false) const {
    for (const auto& fp : footprints())
      if (ipc::footprint_reference(fp) == reference) {
        must(ipc::delete_items(client, board, {fp.id().value()}), "DeleteItems");
        if (prove && !must(ipc::items_held_among(client, board, {fp.id().value()}), "GetBoundingBox").empty())
          die("KiCad still holds a deleted footprint");
        return;
      }
    die("no footprint " + reference + " to delete");
  }
};

struct Tool {
  const char* name;
  std::function<json(int)> args;        // of the i-th call
  std::function<void(const Bare&, int)> bare;  // the same edit, sent bare
  // A row of its own for the same tool against another bare edit: the one
  // that also makes the checks the tool must make (the routes' copper read,
  // KiCad 9's deletion read back by id).
  const char* row = nullptr;
};

}  // namespace

static int bench(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string only = argc > 2 ? "," + std::string(argv[2]) + "," : "";
  const auto measured = [&only](std::string_view name) {
    return only.empty() || only.find("," + std::string(name) + ",") != std::string::npos;
  };
  if (const char* filter = std::getenv("TOLVANE_LOG")) tolvane::log::init(tolvane::log::parse_filter_lenient(filter), false);
  const char* asked = std::getenv("TOLVANE_BENCH_KICAD");
  const kit::Version version = asked && std::string(asked) == "10" ? kit::Version::kicad10 : kit::Version::kicad9;
  const kit::Kicad* kicad = kit::find(version);
  if (kicad == nullptr) die(kit::why_missing(version));
  tolvane::test::TempDir dir("live-bench");
  const auto board = *kit::board_file(kit::copy_demo(*kicad, "video", dir.path()));
  kit::LiveEditor::Options options;
  if (const char* display = std::getenv("DISPLAY"); display != nullptr) options.display = display;
  auto editor = kit::LiveEditor::start(*kicad, board, &probe::board_is_open, kit::LiveEditor::start_limit, options);
  if (!editor) die("KiCad did not start: " + editor.error());
  auto ctx = std::make_shared<tolvane::core::ServerContext>();
  ctx->router = std::make_shared<tolvane::core::ToolsetRouter>();
  ctx->design_graphs = tolvane::core::make_design_graph_cache();
  ctx->router->load_all();
  ctx->observability = std::make_shared<tolvane::core::Observability>(std::nullopt);
  ctx->meta_tool_validators = tolvane::core::compile_meta_tool_validators();
  ctx->options.ipc_address = (*editor)->address();

  Bare bare{ipc::client_from_env((*editor)->address()), {}, {}};
  bare.board = must(ipc::bind_live_board(bare.client, board), "bind");
  for (const auto& n : must(ipc::get_nets(bare.client, bare.board), "GetNets")) bare.nets[n.name] = n.code;

  // The parts the placement and deletion rounds use, apart from R1, C1, C2.
  std::vector<std::string> spare;
  std::vector<bt::FootprintInstance> all = bare.footprints();
  for (const auto& fp : all) {
    const std::string ref = ipc::footprint_reference(fp);
    if (ref != "R1" && ref != "C1" && ref != "C2" && !ref.empty()) spare.push_back(ref);
  }
  std::sort(spare.begin(), spare.end());
  spare.erase(std::unique(spare.begin(), spare.end()), spare.end());
  // Two footprints whose pad 1 shares a net, moved off the board one above
  // the other, for route_pad_to_pad to join in a straight free line.
  std::string pad_net, pad_a, pad_b;
  auto in_use = [](const std::string& ref) { return ref == "R1" || ref == "C1" || ref == "C2"; };
  for (std::size_t i = 0; i < all.size() && pad_b.empty(); ++i) {
    if (in_use(ipc::footprint_reference(all[i]))) continue;
    auto pads = ipc::placed_pad_records(all[i], ipc::footprint_reference(all[i]));
    if (!pads || pads->size() != 2 || (*pads)[0].number != "1" || (*pads)[0].net.empty()) continue;
    for (std::size_t j = i + 1; j < all.size(); ++j) {
      if (in_use(ipc::footprint_reference(all[j]))) continue;
      auto other = ipc::placed_pad_records(all[j], ipc::footprint_reference(all[j]));
      if (!other || other->size() != 2 || (*other)[0].number != "1" || (*other)[0].net != (*pads)[0].net) continue;
      pad_net = (*pads)[0].net;
      pad_a = ipc::footprint_reference(all[i]);
      pad_b = ipc::footprint_reference(all[j]);
      break;
    }
  }
  if (pad_b.empty()) die("no two two-pad footprints share a net on pad 1");
  std::erase(spare, pad_a);
  std::erase(spare, pad_b);
  // Only a run that deletes parts needs a part for each deletion.
  const std::size_t deletions = measured("delete_component") ? 4 * static_cast<std::size_t>(rounds + 1) : 0;
  if (spare.size() < 10 + deletions + 20) die("the board has too few footprints for " + std::to_string(rounds) + " rounds");
  const std::vector<std::string> placed(spare.begin(), spare.begin() + 10);
  const std::vector<std::string> doomed(spare.end() - static_cast<std::ptrdiff_t>(deletions), spare.end());
  const std::vector<std::string> movers(spare.begin() + 10, spare.begin() + 30);
  bare.place({{pad_a, 300, 300, 0.0}, {pad_b, 300, 320, 0.0}}, true);
  double pad_x = 0, pad_ya = 0, pad_yb = 0;
  for (const auto& fp : bare.footprints()) {
    const std::string ref = ipc::footprint_reference(fp);
    if (ref != pad_a && ref != pad_b) continue;
    auto pads = must(ipc::placed_pad_records(fp, ref), "pads");
    pad_x = pads[0].x;
    (ref == pad_a ? pad_ya : pad_yb) = pads[0].y;
  }

  auto placements_json = [&](int i) {
    json list = json::array();
    for (std::size_t k = 0; k < placed.size(); ++k)
      list.push_back(json{{"reference", placed[k]}, {"x", 200.0 + 5 * k}, {"y", 100.0 + i}, {"rotation", 0.0}});
    return list;
  };
  // The route tools' calls, measured against the bare edit alone and against
  // it with the check's copper read.
  const auto trace_args = [](int i) {
    const double y = 5.0 + i;
    return json{{"net_name", "+5V"}, {"layer", "B.Cu"}, {"x1", 5.0}, {"y1", y}, {"x2", 9.0}, {"y2", y}, {"width", 0.3}};
  };
  const auto pad_args = [&](int) {
    return json{{"net_name", pad_net}, {"ref1", pad_a}, {"pad1", "1"}, {"ref2", pad_b}, {"pad2", "1"},
                {"layer", "F.Cu"}, {"width", 0.2}};
  };
  // The reads, each against the read alone and against it after KiCad's open
  // documents are read and the board matched by its path: KiCad knows the
  // board a request names by its file name alone, so a board of that name
  // from another folder, opened since, would answer a request sent straight.
  const auto read_footprints = [](const Bare& b) { (void)b.footprints(); };
  const auto read_tracks = [](const Bare& b) { (void)ipc::get_items(b.client, b.board, {ipc::object_type::track}); };
  const auto read_stackup = [](const Bare& b) { (void)ipc::fetch_board_stackup(b.client, b.board); };
  const auto after_binding = [&](std::function<void(const Bare&)> read) {
    return [&board, read](const Bare& b, int) {
      (void)must(ipc::bind_live_board(b.client, board), "bind");
      read(b);
    };
  };
  const auto alone = [](std::function<void(const Bare&)> read) { return [read](const Bare& b, int) { read(b); }; };
  const auto find_args = [](int) { return json{{"reference", "R1"}}; };
  const auto no_args = [](int) { return json::object(); };
  const auto trace_query = [](int) { return json{{"net_name", "+5V"}}; };
  const std::vector<Tool> tools = {
      {"find_component", find_args, alone(read_footprints)},
      {"find_component", find_args, after_binding(read_footprints), "find_component, bound"},
      {"get_component_list", no_args, alone(read_footprints)},
      {"get_component_list", no_args, after_binding(read_footprints), "get_component_list, bound"},
      {"get_component_pads", find_args, alone(read_footprints)},
      {"get_component_pads", find_args, after_binding(read_footprints), "get_component_pads, bound"},
      {"query_traces", trace_query, alone(read_tracks)},
      {"query_traces", trace_query, after_binding(read_tracks), "query_traces, bound"},
      {"get_board_stackup", no_args, alone(read_stackup)},
      {"get_board_stackup", no_args, after_binding(read_stackup), "get_board_stackup, bound"},
      {"move_component", [](int i) { return json{{"reference", "R1"}, {"x", 120.0 + i}, {"y", 80.0}}; },
       [](const Bare& b, int i) { b.place({{"R1", 120.0 + i, 90.0, std::nullopt}}, false); }},
      {"rotate_component", [](int i) { return json{{"reference", "R1"}, {"rotation", 90.0 * (i % 4)}}; },
       [](const Bare& b, int i) {
         for (const auto& fp : b.footprints())
           if (ipc::footprint_reference(fp) == "R1") {
             b.place({{"R1", ipc::nm_to_mm(fp.position().x_nm()), ipc::nm_to_mm(fp.position().y_nm()),
                       90.0 * ((i + 1) % 4)}},
                     false);
             return;
           }
       }},
      {"align_components",
       [](int i) { return json{{"references", {"C1", "C2"}}, {"axis", "x"}, {"value", 150.0 + i}}; },
       [](const Bare& b, int i) {
         std::vector<Bare::Place> places;
         for (const auto& fp : b.footprints()) {
           const std::string ref = ipc::footprint_reference(fp);
           if (ref == "C1" || ref == "C2") places.push_back({ref, 160.0 + i, ipc::nm_to_mm(fp.position().y_nm()), {}});
         }
         b.place(places, true);
       }},
      {"set_component_placements", [&](int i) { return json{{"placements", placements_json(i)}}; },
       [&](const Bare& b, int i) {
         std::vector<Bare::Place> places;
         for (std::size_t k = 0; k < placed.size(); ++k) places.push_back({placed[k], 200.0 + 5 * k, 150.0 + i, 0.0});
         b.place(places, true);
       }},
      {"route_trace", trace_args,
       [](const Bare& b, int i) { b.track("+5V", "B.Cu", 0.3, 12.0, 5.0 + i, 16.0, 5.0 + i); }},
      {"route_pad_to_pad", pad_args,
       [&](const Bare& b, int) { b.track(pad_net, "F.Cu", 0.2, pad_x, pad_ya, pad_x, pad_yb); }},
      {"route_trace", trace_args,
       [](const Bare& b, int i) {
         b.copper();
         b.track("+5V", "B.Cu", 0.3, 12.0, 5.0 + i, 16.0, 5.0 + i);
       },
       "route_trace, checked"},
      {"route_pad_to_pad", pad_args,
       [&](const Bare& b, int) {
         b.copper(true);
         b.track(pad_net, "F.Cu", 0.2, pad_x, pad_ya, pad_x, pad_yb);
       },
       "route_pad_to_pad, checked"},
      {"add_via", [](int i) { return json{{"net_name", "+5V"}, {"x", 5.0 + i}, {"y", 30.0}}; },
       [](const Bare& b, int i) {
         bt::Via via = ipc::via_message("+5V", b.nets.at("+5V"), 5.0 + i, 35.0, 0.4, 0.8);
         via.set_is_free(true);
         b.create({ipc::pack_via(via)});
       }},
      {"add_via", [](int i) { return json{{"net_name", "+5V"}, {"x", 5.0 + i}, {"y", 40.0}}; },
       [](const Bare& b, int i) {
         // The net's code read from KiCad's net list, as a new via on a net
         // the board lacks is refused before anything is made.
         std::int32_t code = -1;
         for (const auto& n : must(ipc::get_nets(b.client, b.board), "GetNets"))
           if (n.name == "+5V") code = n.code;
         bt::Via via = ipc::via_message("+5V", code, 5.0 + i, 45.0, 0.4, 0.8);
         via.set_is_free(true);
         b.create({ipc::pack_via(via)});
       },
       "add_via, checked"},
      {"delete_component", [&](int i) { return json{{"reference", doomed[2 * i]}}; },
       [&](const Bare& b, int i) { b.remove(doomed[2 * i + 1]); }},
      {"delete_component", [&](int i) { return json{{"reference", doomed[2 * (rounds + 1) + 2 * i]}}; },
       [&, version](const Bare& b, int i) {
         b.remove(doomed[2 * (rounds + 1) + 2 * i + 1], version == kit::Version::kicad9);
       },
       "delete_component, checked"},
      // KiCad 9 refuses the flip on its version; on KiCad 10 the tool turns R1
      // over and the bare edit turns it back, so each call flips.
      {"flip_component", [](int) { return json{{"reference", "R1"}, {"layer", "B.Cu"}}; },
       [version, &board](const Bare& b, int) {
         // The refusal needs KiCad to hold the board as well as its version:
         // a board KiCad does not hold is flipped in its saved file.
         if (version == kit::Version::kicad9) {
           (void)must(ipc::bind_live_board(b.client, board), "bind");
           (void)ipc::get_version(b.client);
           return;
         }
         auto flipped = ipc::flip_items(b.client, b.board, "R1", "F.Cu");
         if (!std::holds_alternative<ipc::FlipOutcome::Completed>(flipped.value)) die("the bare flip did not complete");
       }},
      {"save_project", [](int) { return json::object(); }, [](const Bare& b, int) { (void)ipc::save_document(b.client); }},
  };

  auto call = [&](const char* name, json args) {
    if (std::string_view(name) != "save_project") args["board"] = board.string();
    auto r = tolvane::core::serve_tool_call(ctx, tolvane::core::CallToolParams{name, std::move(args)});
    if (!r.is_error) return std::string("ok");
    const std::string* text = r.first_text();
    return "error: " + (text ? text->substr(0, 160) : std::string());
  };
  auto busy_after = [&] {
    const auto start = Clock::now();
    (void)probe::open_boards((*editor)->address());
    return ms_since(start);
  };

  std::printf("KiCad %s, %d rounds\n", kit::name_of(version).c_str(), rounds);
  std::printf("%-25s %10s %10s %8s %10s %10s  %s\n", "tool", "tolvane ms", "bare ms", "ratio", "busy ms",
              "bare busy", "answer");
  auto report = [](const std::string& name, const std::vector<double>& ms, const std::vector<double>& bare_ms,
                   const std::vector<double>& busy, const std::vector<double>& bare_busy, const std::string& first) {
    std::vector<double> ratios;
    for (std::size_t k = 0; k < ms.size() && k < bare_ms.size(); ++k) ratios.push_back(ms[k] / bare_ms[k]);
    std::printf("%-25s %10.1f %10.1f %8.2f %10.1f %10.1f  %s\n", name.c_str(), median(ms), median(bare_ms),
                median(ratios), median(busy), median(bare_busy), first.c_str());
    std::fflush(stdout);
  };
  for (const Tool& tool : tools) {
    if (!measured(tool.name)) continue;
    std::vector<double> ms, bare_ms, busy, bare_busy;
    std::string first;
    int last = rounds;  // a quick row's warm-up raises it to kQuickRounds
    for (int i = 0; i <= last; ++i) {
      auto start = Clock::now();
      const std::string answer = call(tool.name, tool.args(i));
      const double took = ms_since(start);
      const double waited = busy_after();
      start = Clock::now();
      tool.bare(bare, i);
      const double bare_took = ms_since(start);
      const double bare_waited = busy_after();
      if (i == 0) {
        first = answer;
        if (took < kQuickMs && bare_took < kQuickMs) last = std::max(rounds, kQuickRounds);
        continue;  // the warm-up round
      }
      ms.push_back(took);
      busy.push_back(waited);
      bare_ms.push_back(bare_took);
      bare_busy.push_back(bare_waited);
    }
    report(tool.row ? tool.row : tool.name, ms, bare_ms, busy, bare_busy, first);
  }

  // 20 moves, 10 tracks, a save: back to back, as an assistant sends them;
  // `checked`: the bare tracks with the copper read of the routing check.
  auto sequence = [&](bool checked) {
    std::vector<double> ms, bare_ms, none;
    std::string first = "ok";
    const int runs = std::max(1, rounds / 2);
    for (int i = 0; i <= runs; ++i) {
      auto start = Clock::now();
      for (int k = 0; k < 20; ++k)
        if (auto a = call("move_component", json{{"reference", movers[k]}, {"x", 220.0 + k}, {"y", 250.0 + i}}); a != "ok")
          first = a;
      for (int k = 0; k < 10; ++k)
        if (auto a = call("route_trace", json{{"net_name", "+5V"}, {"layer", "F.Cu"}, {"x1", 5.0}, {"y1", 60.0 + 2 * k + 0.5 * i},
                                     {"x2", 9.0}, {"y2", 60.0 + 2 * k + 0.5 * i}, {"width", 0.25}});
            a != "ok")
          first = a;
      if (auto a = call("save_project", json::object()); a != "ok") first = a;
      (void)busy_after();
      const double took = ms_since(start);
      start = Clock::now();
      for (int k = 0; k < 20; ++k) bare.place({{movers[k], 220.0 + k, 270.0 + i, std::nullopt}}, false);
      for (int k = 0; k < 10; ++k) {
        if (checked) bare.copper();
        bare.track("+5V", "F.Cu", 0.25, 12.0, 60.0 + 2 * k + 0.5 * i, 16.0, 60.0 + 2 * k + 0.5 * i);
      }
      must(ipc::save_document(bare.client), "SaveDocument");
      (void)busy_after();
      const double bare_took = ms_since(start);
      if (i == 0) continue;
      ms.push_back(took);
      bare_ms.push_back(bare_took);
    }
    report(checked ? "sequence, checked" : "sequence (20+10+save)", ms, bare_ms, none, none, first);
  };
  if (measured("sequence")) {
    sequence(false);
    sequence(true);
  }
  return 0;
}

int main(int argc, char** argv) {
  try {
    return bench(argc, argv);
  } catch (const Died& died) {
    std::fprintf(stderr, "live-bench: %s\n", died.why.c_str());
    return 1;
  }
}
