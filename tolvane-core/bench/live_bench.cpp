// Every live-board tool against KiCad's PCB editor on a copy of one of KiCad's
// demos (`video`: 189 footprints, 7932 tracks; `pic_programmer`: 63
// footprints, 370 tracks): for each tool, the median time of one call over
// `rounds` calls after one warm-up call, beside a bare client that makes only
// the requests and checks the tool must make to be as certain (built from
// tolvane-ipc's own request functions), the median of the pairwise ratios,
// and the requests each side sent (tolvane-ipc's tally of the requests this
// process sent, read before and after each call). Each time runs until KiCad
// is idle again (one plain request answered after the call), which is what
// the next call meets; `to reply` is the ratio of the times to the answer
// alone, and `busy ms` how long KiCad stayed busy after the tool's answer
// (its redraw and connectivity), `own ms` and `bare own` each side's time to
// the answer less the time it awaited KiCad's replies (tolvane-ipc's clock of
// every exchange): the work of the process itself, decoding and building
// requests among it. The same call is also sent end to end, as an
// MCP client sends it: a JSON-RPC line to build/bin/tolvane, a child on stdio
// serving the same editor; its ratio is to the bare client of the same round.
// The three run in turn, tool call, bare edit, stdio call, so a slow spell of
// the machine falls on all. A row of calls under 10 ms runs at least 200
// rounds, so one such spell cannot move its medians; a row of calls over a
// second (a refill, a DRC, an export) runs at most 3. Rows marked "IPC only"
// compare the whole tool with the requests alone: the rest of its work (a
// kicad-cli run, a netlist, a file written) has no bare counterpart.
// `sequence` is an assistant's session: 20 moves, 10 tracks and a save;
// `fixed` what every call pays before its own requests (the pipeline, the
// binding), each part timed alone.
// After the table, each row's requests by command.
//
// Starts its own editor, on the X display DISPLAY names (an Xvfb started
// beforehand, say) or, with DISPLAY unset, on an Xvfb of its own; one KiCad
// at a time. Run by hand:
//   build/bin/live-bench [rounds [tool,tool...]]
// A row is chosen by its tool's name (`sequence` for the session, `fixed`
// for the fixed cost).
// TOLVANE_BENCH_KICAD=10 measures KiCad 10 (the chroot `make kicad10` makes),
// else KiCad 9; TOLVANE_BENCH_BOARD=pic_programmer the small board, else
// `video`; TOLVANE_BENCH_STDIO=0 leaves the stdio calls out. TOLVANE_LOG is
// read as the server reads it: with TOLVANE_LOG=warn,tolvane_ipc::client=debug
// each request to KiCad is logged with its time, which shows where a call's
// time goes (the stdio child is given TOLVANE_LOG=warn).
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "kiapi/board/commands.pb.h"
#include "kiapi/board/types.pb.h"
#include "kiapi/common/commands.pb.h"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/board/live_board.hpp"
#include "tolvane_core/mcp/handler.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/batch_commit.hpp"
#include "tolvane_ipc/board.hpp"
#include "tolvane_ipc/board_records.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc/client.hpp"
#include "tolvane_ipc/document_commands.hpp"
#include "tolvane_ipc/documents.hpp"
#include "tolvane_ipc/footprint_transform.hpp"
#include "tolvane_ipc/item_readers.hpp"
#include "tolvane_ipc/items.hpp"
#include "tolvane_ipc/live_edits.hpp"
#include "tolvane_ipc/observation.hpp"
#include "tolvane_ipc/selection.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_platform/process.hpp"
#include "tolvane_platform/stream.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
namespace ipc = tolvane::ipc;
namespace bt = kiapi::board::types;
namespace fs = std::filesystem;
using tolvane::core::json;

namespace {

using Clock = std::chrono::steady_clock;

// A row whose warm-up call and bare request both take under kQuickMs runs
// at least kQuickRounds rounds.
constexpr double kQuickMs = 10;
constexpr int kQuickRounds = 200;
// A row whose warm-up call takes over kSlowMs (a refill, a DRC run, an
// export) runs at most kSlowRounds rounds.
constexpr double kSlowMs = 1000;
constexpr int kSlowRounds = 3;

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

// ---- requests ----

std::uint64_t total(const ipc::RequestTally& tally) {
  std::uint64_t n = 0;
  for (const auto& [command, count] : tally) n += count;
  return n;
}

// "GetOpenDocuments 2, GetItems 1": each command by its message's own name.
std::string describe(const ipc::RequestTally& tally) {
  std::string out;
  for (const auto& [command, count] : tally) {
    if (!out.empty()) out += ", ";
    const auto dot = command.rfind('.');
    out += (dot == std::string::npos ? command : command.substr(dot + 1)) + " " + std::to_string(count);
  }
  return out.empty() ? "none" : out;
}

// What one piece of work asked of KiCad.
template <typename Fn>
ipc::RequestTally counted(Fn&& fn) {
  const ipc::RequestTally before = ipc::requests_sent_for_testing();
  fn();
  return ipc::requests_between_for_testing(before, ipc::requests_sent_for_testing());
}

// The id of a board item, decoded as the message its type names.
std::string item_id(const ipc::AnyItem& item) {
  const auto* type =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(ipc::any_type_name(item)));
  if (type == nullptr) return {};
  std::unique_ptr<google::protobuf::Message> message(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
  const auto* id = type->FindFieldByName("id");
  if (!message->ParseFromString(item.value()) || id == nullptr ||
      id->type() != google::protobuf::FieldDescriptor::TYPE_MESSAGE)
    return {};
  return static_cast<const kiapi::common::types::KIID&>(message->GetReflection()->GetMessage(*message, id)).value();
}

// ---- the tool's answer ----

struct Answer {
  bool error = false;
  std::string text;
  // The answer's JSON, when its text is one object.
  json value() const {
    json v = json::parse(text, nullptr, false);
    return v.is_discarded() ? json::object() : v;
  }
  std::string brief() const { return error ? "error: " + text.substr(0, 160) : "ok"; }
};

// ---- the server as an MCP client starts it ----

// build/bin/tolvane on stdio, every toolset loaded, pinned to the editor's
// address; one JSON-RPC line per call, answered by one line with its id.
class StdioServer {
 public:
  static std::unique_ptr<StdioServer> start(const fs::path& folder, const std::string& address, const fs::path& cli) {
    const fs::path config = folder / "tolvane.toml";
    tolvane::test::write_text(config, "eager_toolsets = true\nipc_address = \"" + address + "\"\nkicad_cli = \"" +
                                          cli.string() + "\"\n");
    tolvane::platform::ProcessSpec spec;
    spec.program = fs::path(TOLVANE_BIN_DIR) / "tolvane";
    spec.args = {"--config", config.string()};
    spec.working_dir = folder;
    spec.extra_env = {{"APPDATA", (folder / "appdata").string()}, {"TOLVANE_LOG", "warn"}, {"NO_COLOR", "1"}};
    auto child = tolvane::platform::PipedChild::start(spec);
    if (!child) die("tolvane did not start: " + child.error().describe());
    auto server = std::unique_ptr<StdioServer>(new StdioServer(std::move(*child)));
    (void)server->request("initialize", json{{"protocolVersion", tolvane::core::kProtocolVersion},
                                             {"capabilities", json::object()},
                                             {"clientInfo", {{"name", "live-bench"}, {"version", "1"}}}});
    server->send(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    return server;
  }
  ~StdioServer() {
    tolvane::platform::close_stream(in_);
    (void)child_.wait_for(std::chrono::milliseconds(5000));
    (void)child_.kill();
    if (drain_.joinable()) drain_.join();
    tolvane::platform::close_stream(out_);
  }

  Answer call(const std::string& name, json args) {
    json reply = request("tools/call", json{{"name", name}, {"arguments", std::move(args)}});
    Answer a;
    if (reply.contains("error")) {
      a.error = true;
      a.text = reply["error"].dump();
      return a;
    }
    const json& result = reply["result"];
    a.error = result.value("isError", false);
    if (result.contains("content") && !result["content"].empty()) a.text = result["content"][0].value("text", "");
    return a;
  }

 private:
  explicit StdioServer(tolvane::platform::PipedChild child) : child_(std::move(child)) {
    in_ = child_.take_stdin();
    out_ = child_.take_stdout();
    // Its log is read and dropped, so a full pipe never stops it.
    drain_ = std::thread([err = child_.take_stderr()] {
      char buf[4096];
      while (true) {
        auto n = tolvane::platform::read_stream(err, buf, sizeof buf);
        if (!n || *n == 0) break;
      }
      tolvane::platform::close_stream(err);
    });
  }

  void send(const json& message) {
    const std::string line = message.dump() + "\n";
    std::size_t done = 0;
    while (done < line.size()) {
      auto n = tolvane::platform::write_stream(in_, line.data() + done, line.size() - done);
      if (!n || *n == 0) die("tolvane's input closed");
      done += *n;
    }
  }

  json request(const std::string& method, json params) {
    const int id = ++last_id_;
    send(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}});
    while (true) {
      std::string line = next_line();
      json message = json::parse(line, nullptr, false);
      if (!message.is_discarded() && message.contains("id") && message["id"] == id) return message;
    }
  }

  std::string next_line() {
    while (true) {
      if (auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      char buf[65536];
      auto n = tolvane::platform::read_stream(out_, buf, sizeof buf);
      if (!n || *n == 0) die("tolvane ended its output");
      buffer_.append(buf, *n);
    }
  }

  tolvane::platform::PipedChild child_;
  tolvane::platform::StreamHandle in_ = tolvane::platform::kNoStream, out_ = tolvane::platform::kNoStream;
  std::thread drain_;
  std::string buffer_;
  int last_id_ = 0;
};

// ---- the bare client ----

// One IPC client, the board it binds, the net codes read once at the start
// (for the edits whose Part takes the code from a read of its own, the row
// reads it again).
struct Bare {
  ipc::IpcClient client;
  fs::path path;
  ipc::DocumentSpecifier board;
  std::map<std::string, std::int32_t> nets;

  // The board matched among KiCad's open documents by its path, as every
  // live tool binds it once per call: KiCad knows the board a request names
  // by its file name alone, so a board of that name from another folder,
  // opened since, would answer a request sent straight.
  ipc::DocumentSpecifier bind() const { return must(ipc::bind_live_board(client, path), "bind"); }

  std::vector<bt::FootprintInstance> footprints(const ipc::DocumentSpecifier& on) const {
    auto items = must(ipc::get_items(client, on, {ipc::object_type::footprint}), "GetItems");
    std::vector<bt::FootprintInstance> out;
    for (const auto& item : items) {
      bt::FootprintInstance fp;
      if (fp.ParseFromString(item.value())) out.push_back(std::move(fp));
    }
    return out;
  }
  std::vector<bt::FootprintInstance> footprints() const { return footprints(board); }

  std::optional<bt::FootprintInstance> footprint(const ipc::DocumentSpecifier& on, const std::string& ref) const {
    for (auto& fp : footprints(on))
      if (ipc::footprint_reference(fp) == ref) return fp;
    return std::nullopt;
  }

  // The footprints moved to their places (and turns), in one UpdateItems,
  // KiCad's answer checked; inside a commit when `commit` is set. A place
  // without x or y keeps the footprint's own.
  struct Place {
    std::string reference;
    std::optional<double> x, y;
    std::optional<double> rotation;
  };
  void place(const std::vector<Place>& places, bool commit, const ipc::DocumentSpecifier& on) const {
    std::optional<std::string> id;
    if (commit) id = must(ipc::begin_commit(client), "BeginCommit");
    std::vector<ipc::AnyItem> updates;
    std::vector<std::pair<std::int64_t, std::int64_t>> wanted;
    for (auto& fp : footprints(on)) {
      const std::string ref = ipc::footprint_reference(fp);
      auto p = std::find_if(places.begin(), places.end(), [&](const Place& q) { return q.reference == ref; });
      if (p == places.end()) continue;
      const std::int64_t ox = fp.position().x_nm(), oy = fp.position().y_nm();
      if (p->rotation) {
        must(ipc::transform_footprint_items(fp, {true, ox, oy, *p->rotation - fp.orientation().value_degrees()}),
             "turn");
        fp.mutable_orientation()->set_value_degrees(*p->rotation);
      }
      const std::int64_t nx = p->x ? ipc::mm_to_nm(*p->x) : ox, ny = p->y ? ipc::mm_to_nm(*p->y) : oy;
      must(ipc::transform_footprint_items(fp, {false, nx - ox, ny - oy, 0}), "move");
      fp.mutable_position()->set_x_nm(nx);
      fp.mutable_position()->set_y_nm(ny);
      wanted.emplace_back(nx, ny);
      updates.push_back(ipc::pack_any(fp, ipc::message_names::footprint));
    }
    if (updates.size() != places.size()) die("a footprint to place is not on the board");
    auto back = must(ipc::update_and_return_items(client, on, std::move(updates)), "UpdateItems");
    for (std::size_t i = 0; i < back.size(); ++i) {
      bt::FootprintInstance fp;
      if (!back[i].UnpackTo(&fp) || fp.position().x_nm() != wanted[i].first ||
          fp.position().y_nm() != wanted[i].second)
        die("KiCad's answer shows a footprint elsewhere");
    }
    if (id) must(ipc::publish_commit(client, *id, "Bench"), "EndCommit");
  }
  void place(const std::vector<Place>& places, bool commit) const { place(places, commit, board); }

  std::vector<ipc::AnyItem> create(std::vector<ipc::AnyItem> items, const ipc::DocumentSpecifier& on) const {
    const std::size_t n = items.size();
    auto made = must(ipc::create_items(client, on, std::move(items)), "CreateItems");
    if (made.size() != n) die("KiCad's answer leaves a created item out");
    return made;
  }
  std::vector<ipc::AnyItem> create(std::vector<ipc::AnyItem> items) const { return create(std::move(items), board); }

  std::string track(const std::string& net, const std::string& layer, double width, double x1, double y1, double x2,
                    double y2, const ipc::DocumentSpecifier& on) const {
    auto made = create({ipc::pack_track(ipc::track_segment_message(net, nets.at(net), layer, width, x1, y1, x2, y2))}, on);
    bt::Track t;
    if (!made[0].UnpackTo(&t)) die("KiCad's answer holds no track");
    return t.id().value();
  }
  std::string track(const std::string& net, const std::string& layer, double width, double x1, double y1, double x2,
                    double y2) const {
    return track(net, layer, width, x1, y1, x2, y2, board);
  }

  // The copper a new track must not touch, as the routing tools' check reads
  // it: the pads (or, for a route that finds its ends by footprint and pad,
  // the footprints), tracks and vias in one GetItems, undecoded.
  void copper(bool footprints = false, const std::optional<ipc::DocumentSpecifier>& on = {}) const {
    const std::int32_t holders = footprints ? ipc::object_type::footprint : ipc::object_type::pad;
    (void)must(ipc::get_items(client, on.value_or(board), {holders, ipc::object_type::track, ipc::object_type::via}),
               "GetItems");
  }

  // `prove`: the deletion then read back by id, for a KiCad whose answer to
  // DeleteItems does not say per item what it did (KiCad 9).
  void remove_ids(const std::vector<std::string>& ids, bool prove, const ipc::DocumentSpecifier& on) const {
    must(ipc::delete_items(client, on, ids), "DeleteItems");
    if (prove && !must(ipc::items_held_among(client, on, ids), "GetBoundingBox").empty())
      die("KiCad still holds a deleted item");
  }
  void remove(const std::string& reference, bool prove, const ipc::DocumentSpecifier& on) const {
    auto fp = footprint(on, reference);
    if (!fp) die("no footprint " + reference + " to delete");
    remove_ids({fp->id().value()}, prove, on);
  }
  void remove(const std::string& reference, bool prove = false) const { remove(reference, prove, board); }

  // Until KiCad answers a plain read again, as the zone tools wait after a
  // refill: a board text read every 50 ms while KiCad answers busy.
  void ready(const ipc::DocumentSpecifier& on) const {
    while (true) {
      auto items = ipc::get_items_of_type(client, on, ipc::object_type::text);
      if (items) return;
      const auto* status = items.error().find<ipc::ApiStatusError>();
      if (status == nullptr || status->code != kiapi::common::AS_BUSY) die("readiness: " + items.error().describe());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // The item of KiCad's one-item answer, decoded as `T`.
  template <typename T>
  static T only(const std::vector<ipc::AnyItem>& items, const char* what) {
    T out;
    if (items.size() != 1 || !items[0].UnpackTo(&out)) die(std::string("KiCad's answer holds no ") + what);
    return out;
  }
};

struct Row {
  std::string name;  // as printed; chosen on the command line by `tool`
  std::string tool;
  std::function<json(int)> args;                // of the call with that index
  std::function<void(const Bare&, int)> bare;   // the same work, sent bare
  // Untimed, before the call with that index (tool, bare or stdio): what the
  // call needs that an earlier one used up (a part to delete, a track).
  std::function<void(int)> prepare = nullptr;
};

// Each time runs until KiCad is idle again; `reply` and `bare_reply` to the
// answer alone.
struct Measured {
  std::vector<double> ms, bare_ms, stdio_ms, reply, bare_reply, busy;
  std::vector<double> own, bare_own;  // to the answer, less the time KiCad's replies were awaited
  ipc::RequestTally tool_requests, bare_requests;  // of the last round
  std::uint64_t tool_min = UINT64_MAX, tool_max = 0, bare_min = UINT64_MAX, bare_max = 0;
  std::string first;
};

// "3" or, when the rounds differed, "3-5".
std::string span(std::uint64_t lo, std::uint64_t hi) {
  if (lo == UINT64_MAX) return "-";
  return lo == hi ? std::to_string(lo) : std::to_string(lo) + "-" + std::to_string(hi);
}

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
  const char* chosen = std::getenv("TOLVANE_BENCH_BOARD");
  const std::string demo = chosen && std::string(chosen) == "pic_programmer" ? "pic_programmer" : "video";
  const char* stdio_asked = std::getenv("TOLVANE_BENCH_STDIO");
  const bool with_stdio = !(stdio_asked && std::string(stdio_asked) == "0");
  const kit::Kicad* kicad = kit::find(version);
  if (kicad == nullptr) die(kit::why_missing(version));
  tolvane::test::TempDir dir("live-bench");
  const fs::path project = kit::copy_demo(*kicad, demo, dir.path());
  const auto board = *kit::board_file(project);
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
  // The DRC and export tools run the chosen KiCad's kicad-cli: another
  // version's could not load a board this editor saved.
  ctx->options.kicad_cli = kicad->cli.string();
  std::unique_ptr<StdioServer> stdio;
  if (with_stdio) {
    fs::create_directories(dir.path() / "stdio");
    stdio = StdioServer::start(dir.path() / "stdio", (*editor)->address(), kicad->cli);
  }

  Bare bare{ipc::client_from_env((*editor)->address()), board, {}, {}};
  bare.board = must(ipc::bind_live_board(bare.client, board), "bind");
  for (const auto& n : must(ipc::get_nets(bare.client, bare.board), "GetNets")) bare.nets[n.name] = n.code;
  const std::string power = bare.nets.contains("+5V") ? "+5V" : "VCC";
  if (!bare.nets.contains(power) || !bare.nets.contains("GND")) die("the board has no " + power + " or GND net");
  // Two nets of their own for the differential pair.
  std::string pair_pos, pair_neg;
  for (const auto& [name, code] : bare.nets) {
    if (name.empty() || name == power || name == "GND") continue;
    (pair_pos.empty() ? pair_pos : pair_neg) = name;
    if (!pair_neg.empty()) break;
  }
  const auto kicad_version = must(ipc::get_version(bare.client), "GetVersion");

  // The parts the placement rounds use, apart from R1, C1, C2.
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
  if (spare.size() < 30) die("the board has too few footprints");
  const std::vector<std::string> placed(spare.begin(), spare.begin() + 10);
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

  auto call = [&](const std::string& name, json args) {
    auto r = tolvane::core::serve_tool_call(ctx, tolvane::core::CallToolParams{name, std::move(args)});
    Answer a;
    a.error = r.is_error;
    if (const std::string* text = r.first_text()) a.text = *text;
    return a;
  };
  // Untimed work between the timed calls: a tool call that must succeed.
  auto made = [&](const std::string& name, json args) {
    Answer a = call(name, std::move(args));
    if (a.error) die(name + " for the next round failed: " + a.text.substr(0, 300));
    return a.value();
  };
  auto busy_after = [&] {
    const auto start = Clock::now();
    (void)probe::open_boards((*editor)->address());
    return ms_since(start);
  };

  const std::string board_text = board.string();
  // The tool's arguments on the board.
  auto on_board = [&board_text](json args) {
    args["board"] = board_text;
    return args;
  };
  // Each call of a row has an index of its own (tool 3i, bare 3i+1, stdio
  // 3i+2 in round i), from which it takes its place, so no two calls draw on
  // one spot; each copper row has a lane of its own off the board (x from
  // 420 mm), so the copper of one row never meets another row's.
  auto lane_x = [](int lane) { return 420.0 + 30.0 * lane; };
  auto lane_y = [](int n) { return 10.0 + 0.5 * n; };
  // What a row's preparation made for each call index: a part, a track.
  std::map<int, std::string> prepared;
  const bool kicad9 = version == kit::Version::kicad9;
  const std::string project_name = board.stem().string();
  const std::string project_path = project.string();

  std::vector<Row> rows;
  // A footprint as KiCad sent it, made new: without the identifiers of the
  // footprint and of every item of it (KiCad gives a created item its own),
  // with another reference, moved to (x, y).
  auto fresh_copy = [](bt::FootprintInstance fp, const std::string& reference, double x, double y) {
    fp.clear_id();
    for (auto* field : {fp.mutable_reference_field(), fp.mutable_value_field(), fp.mutable_datasheet_field(),
                        fp.mutable_description_field()})
      field->clear_id();
    fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(reference);
    for (auto& item : *fp.mutable_definition()->mutable_items()) {
      const auto* type = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
          std::string(ipc::any_type_name(item)));
      if (type == nullptr) continue;
      std::unique_ptr<google::protobuf::Message> message(
          google::protobuf::MessageFactory::generated_factory()->GetPrototype(type)->New());
      if (!item.UnpackTo(message.get())) continue;
      if (const auto* id = type->FindFieldByName("id")) message->GetReflection()->ClearField(message.get(), id);
      item.PackFrom(*message);
    }
    const std::int64_t nx = ipc::mm_to_nm(x), ny = ipc::mm_to_nm(y);
    must(ipc::transform_footprint_items(fp, {false, nx - fp.position().x_nm(), ny - fp.position().y_nm(), 0}), "move");
    fp.mutable_position()->set_x_nm(nx);
    fp.mutable_position()->set_y_nm(ny);
    return fp;
  };
  // Footprints KiCad holds as the placing tools make them, for the bare
  // client to send again: a mounting hole and a library resistor, each placed
  // once by the tool before anything is measured.
  (void)made("add_mounting_hole", on_board({{"x", lane_x(23)}, {"y", 10.0}, {"reference", "HT1"}}));
  (void)made("place_component", on_board({{"footprint", "Resistor_SMD:R_0402_1005Metric"}, {"reference", "RT1"},
                                          {"x", lane_x(23)}, {"y", 20.0}}));
  const bt::FootprintInstance hole = *bare.footprint(bare.board, "HT1");
  const bt::FootprintInstance resistor = *bare.footprint(bare.board, "RT1");
  // The new footprint KiCad's answer to CreateItems holds, checked.
  auto created_footprints = [](const std::vector<ipc::AnyItem>& items, const std::vector<std::string>& references) {
    if (items.size() != references.size()) die("KiCad's answer leaves a footprint out");
    for (std::size_t k = 0; k < items.size(); ++k) {
      bt::FootprintInstance fp;
      if (!items[k].UnpackTo(&fp) || ipc::footprint_reference(fp) != references[k])
        die("KiCad's answer holds another footprint");
    }
  };
  // Whether a reference is free on the board, as the placing tools refuse
  // one that is taken.
  auto free_reference = [](const std::vector<bt::FootprintInstance>& fps, const std::string& reference) {
    for (const auto& fp : fps)
      if (ipc::footprint_reference(fp) == reference) die("reference " + reference + " is taken");
  };
  // KiCad 9 answers DeleteItems without a result per item, so only a read of
  // the deleted items by id proves them gone; KiCad 10's answer is the proof.
  auto delete_proven = [kicad9](const Bare& b, const ipc::DocumentSpecifier& on, const std::string& id) {
    b.remove_ids({id}, kicad9, on);
  };
  auto id_among = [](const std::vector<ipc::AnyItem>& items, const std::string& id) {
    return std::any_of(items.begin(), items.end(), [&](const ipc::AnyItem& item) { return item_id(item) == id; });
  };
  auto svg = dir.path() / "logo.svg";
  tolvane::test::write_text(svg, "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\">"
                                 "<rect x=\"0\" y=\"0\" width=\"10\" height=\"10\"/></svg>");
  const std::vector<std::int32_t> extents_classes = {
      ipc::object_type::footprint, ipc::object_type::graphic_shape, ipc::object_type::text,
      ipc::object_type::text_box,  ipc::object_type::track,         ipc::object_type::arc,
      ipc::object_type::via,       ipc::object_type::zone,          ipc::object_type::dimension,
      ipc::object_type::barcode,   ipc::object_type::reference_image};
  // The extents of the board's items: one GetItems for every class, one
  // GetBoundingBox for them all; `refusals`: each class KiCad's answer holds
  // none of asked alone, as only that tells a class KiCad refuses from one
  // the board lacks.
  auto extents = [extents_classes](const Bare& b, bool refusals) {
    const auto on = b.bind();
    auto items = must(ipc::get_items(b.client, on, extents_classes), "GetItems");
    std::vector<std::string> ids;
    std::set<std::string> classes;
    for (const auto& item : items) {
      classes.insert(std::string(ipc::any_type_name(item)));
      if (std::string id = item_id(item); !id.empty()) ids.push_back(std::move(id));
    }
    if (refusals) {
      const std::map<std::int32_t, std::string_view> names = {
          {ipc::object_type::footprint, ipc::message_names::footprint}, {ipc::object_type::graphic_shape, ipc::message_names::shape},
          {ipc::object_type::text, ipc::message_names::text},           {ipc::object_type::text_box, ipc::message_names::text_box},
          {ipc::object_type::track, ipc::message_names::track},         {ipc::object_type::arc, ipc::message_names::arc},
          {ipc::object_type::via, ipc::message_names::via},             {ipc::object_type::zone, ipc::message_names::zone},
          {ipc::object_type::dimension, ipc::message_names::dimension}, {ipc::object_type::barcode, ipc::message_names::barcode},
          {ipc::object_type::reference_image, ipc::message_names::reference_image}};
      for (const auto& [type, name] : names)
        if (!classes.contains(std::string(name))) (void)ipc::get_items_of_type(b.client, on, type);
    }
    (void)must(ipc::get_bounding_box(b.client, on, ids), "GetBoundingBox");
  };
  // The snapshot of the board as KiCad holds it, in its own file format.
  auto snapshot = [](const Bare& b) { (void)must(ipc::capture_board_snapshot(b.client, b.bind()), "SaveDocumentToString"); };

  // ---- reads ----
  rows.push_back({"find_component", "find_component", [&](int) { return on_board({{"reference", "R1"}}); },
                  [](const Bare& b, int) { (void)b.footprint(b.bind(), "R1"); }});
  rows.push_back({"get_component_list", "get_component_list", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) { (void)b.footprints(b.bind()); }});
  // The pads on the board's enabled copper, as the pad reports give them.
  auto pads_read = [](const Bare& b, int) {
    const auto on = b.bind();
    auto fp = b.footprint(on, "R1");
    (void)must(ipc::get_board_enabled_layers(b.client, on), "GetBoardEnabledLayers");
    (void)must(ipc::placed_pad_records(*fp, "R1"), "pads");
  };
  rows.push_back({"get_component_pads", "get_component_pads", [&](int) { return on_board({{"reference", "R1"}}); },
                  pads_read});
  rows.push_back({"get_pad_position", "get_pad_position",
                  [&](int) { return on_board({{"reference", "R1"}, {"pad_number", "1"}}); }, pads_read});
  rows.push_back({"query_traces", "query_traces", [&](int) { return on_board({{"net_name", power}}); },
                  [](const Bare& b, int) { (void)ipc::get_items(b.client, b.bind(), {ipc::object_type::track}); }});
  rows.push_back({"get_nets_list", "get_nets_list", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) { (void)must(ipc::get_nets(b.client, b.bind()), "GetNets"); }});
  rows.push_back({"get_netclasses", "get_netclasses", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) { (void)must(ipc::get_nets(b.client, b.bind()), "GetNets"); }});
  rows.push_back({"get_board_stackup", "get_board_stackup", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) { (void)must(ipc::fetch_board_stackup(b.client, b.bind()), "GetBoardStackup"); }});
  rows.push_back({"get_board_extents", "get_board_extents", [&](int) { return on_board(json::object()); },
                  [extents](const Bare& b, int) { extents(b, false); }});
  rows.push_back({"get_board_extents, refusals told", "get_board_extents", [&](int) { return on_board(json::object()); },
                  [extents](const Bare& b, int) { extents(b, true); }});
  rows.push_back({"get_layer_list", "get_layer_list", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) {
                    // KiCad's own name of each layer, one request a layer:
                    // its API answers a user's layer name no other way.
                    const auto on = b.bind();
                    for (const auto& layer : must(ipc::get_board_enabled_layers(b.client, on), "GetBoardEnabledLayers").layers)
                      (void)ipc::get_board_layer_name(b.client, on, layer.number, std::chrono::seconds(10));
                  }});
  rows.push_back({"get_board_info", "get_board_info", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) {
                    const auto on = b.bind();
                    (void)must(ipc::get_title_block_info(b.client, on), "GetTitleBlockInfo");
                    (void)must(ipc::get_board_enabled_layers(b.client, on), "GetBoardEnabledLayers");
                    (void)must(ipc::get_nets(b.client, on), "GetNets");
                  }});
  rows.push_back({"list_board_footprint_graphics", "list_board_footprint_graphics",
                  [&](int) { return on_board({{"reference", "R1"}}); },
                  [](const Bare& b, int) { (void)b.footprint(b.bind(), "R1"); }});
  rows.push_back({"set_placed_footprint_models, inspect", "set_placed_footprint_models",
                  [&](int) { return on_board({{"reference", "R1"}, {"mode", "inspect"}}); },
                  [](const Bare& b, int) { (void)b.footprint(b.bind(), "R1"); }});
  rows.push_back({"repair_corrupted_footprints, dry run", "repair_corrupted_footprints",
                  [&](int) { return on_board({{"references", {"R1"}}, {"dry_run", true}}); },
                  [](const Bare& b, int) { (void)b.footprints(b.bind()); }});
  rows.push_back({"update_footprints_from_library, dry", "update_footprints_from_library",
                  [&](int) { return on_board({{"references", {"R1"}}, {"dry_run", true}}); },
                  [](const Bare& b, int) {
                    // KiCad's version decides which library format its API takes.
                    const auto on = b.bind();
                    (void)b.footprints(on);
                    (void)must(ipc::get_version(b.client), "GetVersion");
                  }});
  // The update's reading of the board: footprints, copper and zones, the
  // nets and the items' extents; its netlist export and plan, the larger part
  // of its time, have no bare counterpart.
  rows.push_back({"update_pcb_from_schematic, IPC only", "update_pcb_from_schematic",
                  [&](int) { return on_board({{"schematic", (project / (project_name + ".kicad_sch")).string()}}); },
                  [extents_classes](const Bare& b, int) {
                    const auto on = b.bind();
                    (void)must(ipc::get_version(b.client), "GetVersion");
                    auto items = must(ipc::get_items(b.client, on, extents_classes), "GetItems");
                    (void)must(ipc::get_nets(b.client, on), "GetNets");
                    std::vector<std::string> ids;
                    for (const auto& item : items)
                      if (std::string id = item_id(item); !id.empty()) ids.push_back(std::move(id));
                    (void)must(ipc::get_bounding_box(b.client, on, ids), "GetBoundingBox");
                  }});
  rows.push_back({"check_clearance", "check_clearance", [&](int) { return on_board({{"ref1", "C1"}, {"ref2", "C2"}}); },
                  [snapshot](const Bare& b, int) { snapshot(b); }});
  rows.push_back({"score_placement", "score_placement", [&](int) { return on_board(json::object()); },
                  [snapshot](const Bare& b, int) { snapshot(b); }});
  rows.push_back({"place_decoupling_caps, dry run", "place_decoupling_caps",
                  [&](int) { return on_board({{"ic_reference", "R1"}, {"capacitor_references", {"C1", "C2"}}, {"dry_run", true}}); },
                  [](const Bare& b, int) { (void)b.bind(); }});
  rows.push_back({"export_specctra_dsn, IPC only", "export_specctra_dsn",
                  [&](int n) { return on_board({{"output", (dir.path() / ("dsn" + std::to_string(n) + ".dsn")).string()}}); },
                  [](const Bare& b, int) {
                    const auto on = b.bind();
                    (void)must(ipc::capture_board_snapshot(b.client, on), "SaveDocumentToString");
                    (void)must(ipc::get_net_class_for_nets(b.client, on), "GetNetClassForNets");
                  }});
  rows.push_back({"get_editor_state", "get_editor_state", [](int) { return json::object(); },
                  [](const Bare& b, int) {
                    // An editor that refuses the question is reported, not failed.
                    (void)must(ipc::get_version(b.client), "GetVersion");
                    (void)ipc::get_open_documents(b.client, false);
                    (void)ipc::get_open_documents(b.client, true);
                  }});
  const json where{{"editor", "pcb"}, {"project_name", project_name}, {"project_path", project_path},
                   {"document_path", board_text}};
  rows.push_back({"get_editor_selection", "get_editor_selection", [where](int) { return where; },
                  [](const Bare& b, int) {
                    kiapi::common::commands::GetSelection request;
                    *request.mutable_header()->mutable_document() = b.bind();
                    (void)must(ipc::send_command(b.client, request), "GetSelection");
                  }});
  rows.push_back({"resolve_navigation_target", "resolve_navigation_target",
                  [where](int) {
                    json a = where;
                    a["human_reference"] = "R1";
                    return a;
                  },
                  [](const Bare& b, int) { (void)b.bind(); }});
  rows.push_back({"mutate_editor_selection, clear", "mutate_editor_selection",
                  [where](int) {
                    json a = where;
                    a["operation"] = "clear";
                    a["object_kiids"] = json::array();
                    return a;
                  },
                  [](const Bare& b, int) {
                    // The selection before and after, around the command.
                    const auto on = b.bind();
                    kiapi::common::commands::GetSelection read;
                    *read.mutable_header()->mutable_document() = on;
                    (void)must(ipc::send_command(b.client, read), "GetSelection");
                    kiapi::common::commands::ClearSelection clear;
                    *clear.mutable_header()->mutable_document() = on;
                    (void)must(ipc::clear_selection(b.client, clear), "ClearSelection");
                    (void)must(ipc::send_command(b.client, read), "GetSelection");
                  }});
  rows.push_back({"check_kicad_ui", "check_kicad_ui", [](int) { return json::object(); },
                  [](const Bare& b, int) { (void)ipc::ping(b.client); }});
  rows.push_back({"open_project", "open_project",
                  [&](int) { return json{{"path", (project / (project_name + ".kicad_pro")).string()}}; },
                  [](const Bare& b, int) {
                    (void)ipc::ping(b.client);
                    (void)b.bind();
                  }});

  // ---- edits ----
  rows.push_back({"move_component", "move_component",
                  [&](int n) { return on_board({{"reference", "R1"}, {"x", 120.0 + n}, {"y", 80.0}}); },
                  [](const Bare& b, int n) { b.place({{"R1", 120.0 + n, 80.0, std::nullopt}}, false, b.bind()); }});
  rows.push_back({"rotate_component", "rotate_component",
                  [&](int n) { return on_board({{"reference", "R1"}, {"rotation", 90.0 * (n % 4)}}); },
                  [](const Bare& b, int n) { b.place({{"R1", std::nullopt, std::nullopt, 90.0 * (n % 4)}}, false, b.bind()); }});
  rows.push_back({"align_components", "align_components",
                  [&](int n) { return on_board({{"references", {"C1", "C2"}}, {"axis", "x"}, {"value", 150.0 + n}}); },
                  [](const Bare& b, int n) {
                    b.place({{"C1", 150.0 + n, std::nullopt, std::nullopt}, {"C2", 150.0 + n, std::nullopt, std::nullopt}},
                            true, b.bind());
                  }});
  rows.push_back({"set_component_placements", "set_component_placements",
                  [&](int n) {
                    json list = json::array();
                    for (std::size_t k = 0; k < placed.size(); ++k)
                      list.push_back(json{{"reference", placed[k]}, {"x", 200.0 + 5 * k}, {"y", 100.0 + n}, {"rotation", 0.0}});
                    return on_board({{"placements", list}});
                  },
                  [&](const Bare& b, int n) {
                    std::vector<Bare::Place> places;
                    for (std::size_t k = 0; k < placed.size(); ++k) places.push_back({placed[k], 200.0 + 5 * k, 100.0 + n, 0.0});
                    b.place(places, true, b.bind());
                  }});
  // KiCad 9 refuses the flip on its version; on KiCad 10 each call turns R1
  // over to the side it is not on.
  rows.push_back({"flip_component", "flip_component",
                  [&](int n) { return on_board({{"reference", "R1"}, {"layer", n % 2 ? "F.Cu" : "B.Cu"}}); },
                  [kicad9](const Bare& b, int n) {
                    // The refusal needs KiCad to hold the board as well as its
                    // version: a board KiCad does not hold is flipped in its
                    // saved file.
                    const auto on = b.bind();
                    if (kicad9) {
                      (void)ipc::get_version(b.client);
                      return;
                    }
                    auto flipped = ipc::flip_items(b.client, on, "R1", n % 2 ? "F.Cu" : "B.Cu");
                    if (!std::holds_alternative<ipc::FlipOutcome::Completed>(flipped.value))
                      die("the bare flip did not complete");
                  }});
  rows.push_back({"edit_component", "edit_component",
                  [&](int n) { return on_board({{"reference", "R1"}, {"value", "V" + std::to_string(n)}}); },
                  [](const Bare& b, int n) {
                    // KiCad's answer to the update is the footprint as it now
                    // holds it: the read-back.
                    const auto on = b.bind();
                    auto fp = *b.footprint(on, "R1");
                    const std::string value = "V" + std::to_string(n);
                    fp.mutable_value_field()->mutable_text()->mutable_text()->set_text(value);
                    auto back = must(ipc::update_and_return_items(b.client, on, {ipc::pack_any(fp, ipc::message_names::footprint)}),
                                     "UpdateItems");
                    if (ipc::footprint_value(Bare::only<bt::FootprintInstance>(back, "footprint")) != value)
                      die("KiCad's answer holds another value");
                  }});
  rows.push_back({"route_trace", "route_trace",
                  [&](int n) {
                    return on_board({{"net_name", power}, {"layer", "B.Cu"}, {"x1", lane_x(0)}, {"y1", lane_y(n)},
                                     {"x2", lane_x(0) + 4}, {"y2", lane_y(n)}, {"width", 0.3}});
                  },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    b.copper(false, on);
                    b.track(power, "B.Cu", 0.3, lane_x(0), lane_y(n), lane_x(0) + 4, lane_y(n), on);
                  }});
  rows.push_back({"route_pad_to_pad", "route_pad_to_pad",
                  [&](int) {
                    return on_board({{"net_name", pad_net}, {"ref1", pad_a}, {"pad1", "1"}, {"ref2", pad_b}, {"pad2", "1"},
                                     {"layer", "F.Cu"}, {"width", 0.2}});
                  },
                  [&](const Bare& b, int) {
                    const auto on = b.bind();
                    b.copper(true, on);
                    b.track(pad_net, "F.Cu", 0.2, pad_x, pad_ya, pad_x, pad_yb, on);
                  }});
  rows.push_back({"route_copper", "route_copper",
                  [&](int n) {
                    return on_board({{"routes", {{{"net", power}, {"layer", "F.Cu"},
                                                  {"points", {{lane_x(1), lane_y(n)}, {lane_x(1) + 4, lane_y(n)}}}}}}});
                  },
                  [&](const Bare& b, int n) {
                    // The net codes, the layers the board has, the copper the
                    // new tracks must not touch, then every item in one
                    // CreateItems, which KiCad makes one change.
                    const auto on = b.bind();
                    std::int32_t code = -1;
                    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets"))
                      if (net.name == power) code = net.code;
                    (void)must(ipc::get_board_enabled_layers(b.client, on), "GetBoardEnabledLayers");
                    b.copper(false, on);
                    b.create({ipc::pack_track(ipc::track_segment_message(power, code, "F.Cu", 0.25, lane_x(1), lane_y(n),
                                                                         lane_x(1) + 4, lane_y(n)))},
                             on);
                  }});
  rows.push_back({"route_differential_pair", "route_differential_pair",
                  [&](int n) {
                    return on_board({{"net_pos", pair_pos}, {"net_neg", pair_neg}, {"x1", lane_x(2)}, {"y1", 2 * lane_y(n)},
                                     {"x2", lane_x(2) + 4}, {"y2", 2 * lane_y(n)}});
                  },
                  [&](const Bare& b, int n) {
                    // Both tracks, 0.2 mm apart centre to centre, in one
                    // CreateItems, once the copper they must not touch is read.
                    const auto on = b.bind();
                    std::map<std::string, std::int32_t> codes;
                    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets")) codes[net.name] = net.code;
                    b.copper(false, on);
                    const double y = 2 * lane_y(n);
                    b.create({ipc::pack_track(ipc::track_segment_message(pair_pos, codes.at(pair_pos), "F.Cu", 0.1, lane_x(2),
                                                                         y + 0.1, lane_x(2) + 4, y + 0.1)),
                              ipc::pack_track(ipc::track_segment_message(pair_neg, codes.at(pair_neg), "F.Cu", 0.1, lane_x(2),
                                                                         y - 0.1, lane_x(2) + 4, y - 0.1))},
                             on);
                  }});
  rows.push_back({"add_via", "add_via",
                  [&](int n) { return on_board({{"net_name", power}, {"x", lane_x(3)}, {"y", 2 * lane_y(n)}}); },
                  [&](const Bare& b, int n) {
                    // The net's code read from KiCad's net list, as a new via
                    // on a net the board lacks is refused before anything is
                    // made, and the copper of every layer it must not touch.
                    const auto on = b.bind();
                    std::int32_t code = -1;
                    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets"))
                      if (net.name == power) code = net.code;
                    b.copper(false, on);
                    bt::Via via = ipc::via_message(power, code, lane_x(3), 2 * lane_y(n), 0.4, 0.8);
                    via.set_is_free(true);
                    b.create({ipc::pack_via(via)}, on);
                  }});
  // A track of the row's lane for each call to change or delete.
  auto prepare_track = [&](int lane) {
    return [&, lane](int n) {
      prepared[n] = bare.track(power, "F.Cu", 0.25, lane_x(lane), lane_y(n), lane_x(lane) + 4, lane_y(n));
    };
  };
  rows.push_back({"modify_trace", "modify_trace",
                  [&](int n) {
                    return on_board({{"uuid", prepared.at(n)}, {"net_name", power}, {"layer", "F.Cu"}, {"x1", lane_x(4)},
                                     {"y1", lane_y(n)}, {"x2", lane_x(4) + 3}, {"y2", lane_y(n)}, {"width", 0.3}});
                  },
                  [&](const Bare& b, int n) {
                    // The track changed in place, one UpdateItems, as atomic as
                    // any commit, once the copper it must not touch is read;
                    // KiCad's answer is the track as it now holds it.
                    const auto on = b.bind();
                    std::int32_t code = -1;
                    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets"))
                      if (net.name == power) code = net.code;
                    b.copper(false, on);
                    bt::Track track = ipc::track_segment_message(power, code, "F.Cu", 0.3, lane_x(4), lane_y(n), lane_x(4) + 3, lane_y(n));
                    track.mutable_id()->set_value(prepared.at(n));
                    auto back = must(ipc::update_and_return_items(b.client, on, {ipc::pack_track(track)}), "UpdateItems");
                    const auto now = Bare::only<bt::Track>(back, "track");
                    if (now.id().value() != prepared.at(n) || now.end().x_nm() != ipc::mm_to_nm(lane_x(4) + 3) ||
                        now.width().value_nm() != ipc::mm_to_nm(0.3))
                      die("KiCad's answer shows another track");
                  },
                  prepare_track(4)});
  // The same replacement as the tool's steps make it: the new net resolved,
  // the id proven a track of the board, then a creation proven held by its
  // KIID (KiCad's answer alone is no proof) and a proven deletion.
  rows.push_back({"modify_trace, create then delete", "modify_trace",
                  [&](int n) {
                    return on_board({{"uuid", prepared.at(n)}, {"net_name", power}, {"layer", "F.Cu"}, {"x1", lane_x(25)},
                                     {"y1", lane_y(n)}, {"x2", lane_x(25) + 3}, {"y2", lane_y(n)}, {"width", 0.3}});
                  },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    std::int32_t code = -1;
                    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets"))
                      if (net.name == power) code = net.code;
                    if (!id_among(must(ipc::get_items(b.client, on, {ipc::object_type::track}), "GetItems"), prepared.at(n)))
                      die("no such track");
                    b.copper(false, on);
                    const auto made = Bare::only<bt::Track>(
                        b.create({ipc::pack_track(ipc::track_segment_message(power, code, "F.Cu", 0.3, lane_x(25),
                                                                             lane_y(n), lane_x(25) + 3, lane_y(n)))},
                                 on),
                        "track");
                    if (must(ipc::items_held_among(b.client, on, {made.id().value()}), "GetBoundingBox").empty())
                      die("KiCad does not hold the new track");
                    delete_proven(b, on, prepared.at(n));
                  },
                  prepare_track(25)});
  rows.push_back({"delete_trace", "delete_trace", [&](int n) { return on_board({{"uuid", prepared.at(n)}}); },
                  [&](const Bare& b, int n) {
                    // The id proven a track of the board before it is deleted.
                    const auto on = b.bind();
                    if (!id_among(must(ipc::get_items(b.client, on, {ipc::object_type::track}), "GetItems"), prepared.at(n)))
                      die("no such track");
                    delete_proven(b, on, prepared.at(n));
                  },
                  prepare_track(5)});
  rows.push_back({"delete_via", "delete_via", [&](int n) { return on_board({{"uuid", prepared.at(n)}}); },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    if (!id_among(must(ipc::get_items(b.client, on, {ipc::object_type::via}), "GetItems"), prepared.at(n)))
                      die("no such via");
                    delete_proven(b, on, prepared.at(n));
                  },
                  [&](int n) {
                    bt::Via via = ipc::via_message(power, bare.nets.at(power), lane_x(6), 2 * lane_y(n), 0.4, 0.8);
                    via.set_is_free(true);
                    prepared[n] = Bare::only<bt::Via>(bare.create({ipc::pack_via(via)}), "via").id().value();
                  }});
  // A part of the bench's own for each call to delete, so no part of the
  // board runs out.
  rows.push_back({"delete_component", "delete_component",
                  [&](int n) { return on_board({{"reference", "HB" + std::to_string(n)}}); },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    auto fp = b.footprint(on, "HB" + std::to_string(n));
                    if (!fp) die("no part to delete");
                    delete_proven(b, on, fp->id().value());
                  },
                  [&](int n) {
                    bare.create({ipc::pack_any(fresh_copy(hole, "HB" + std::to_string(n), lane_x(7), 5 * lane_y(n)),
                                               ipc::message_names::footprint)});
                  }});
  // The placing tools: the board's footprints read once (the new reference
  // must be free, and a duplicate's source is among them), one CreateItems,
  // KiCad's answer the read-back.
  rows.push_back({"add_mounting_hole", "add_mounting_hole",
                  [&](int n) { return on_board({{"x", lane_x(8)}, {"y", 5 * lane_y(n)}, {"reference", "HM" + std::to_string(n)}}); },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    const std::string ref = "HM" + std::to_string(n);
                    free_reference(b.footprints(on), ref);
                    created_footprints(b.create({ipc::pack_any(fresh_copy(hole, ref, lane_x(8), 5 * lane_y(n)),
                                                               ipc::message_names::footprint)},
                                                on),
                                       {ref});
                  }});
  rows.push_back({"duplicate_component", "duplicate_component",
                  [&](int n) {
                    return on_board({{"reference", "R1"}, {"new_reference", "RD" + std::to_string(n)}, {"x", lane_x(9)},
                                     {"y", 5 * lane_y(n)}});
                  },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    const std::string ref = "RD" + std::to_string(n);
                    auto fps = b.footprints(on);
                    free_reference(fps, ref);
                    auto source = std::find_if(fps.begin(), fps.end(), [](const auto& fp) { return ipc::footprint_reference(fp) == "R1"; });
                    if (source == fps.end()) die("no R1");
                    created_footprints(b.create({ipc::pack_any(fresh_copy(*source, ref, lane_x(9), 5 * lane_y(n)),
                                                               ipc::message_names::footprint)},
                                                on),
                                       {ref});
                  }});
  rows.push_back({"place_component", "place_component",
                  [&](int n) {
                    return on_board({{"footprint", "Resistor_SMD:R_0402_1005Metric"}, {"reference", "RP" + std::to_string(n)},
                                     {"x", lane_x(10)}, {"y", 5 * lane_y(n)}});
                  },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    const std::string ref = "RP" + std::to_string(n);
                    free_reference(b.footprints(on), ref);
                    created_footprints(b.create({ipc::pack_any(fresh_copy(resistor, ref, lane_x(10), 5 * lane_y(n)),
                                                               ipc::message_names::footprint)},
                                                on),
                                       {ref});
                  }});
  rows.push_back({"place_component_array", "place_component_array",
                  [&](int n) {
                    return on_board({{"footprint", "Resistor_SMD:R_0402_1005Metric"}, {"start_x", lane_x(11)},
                                     {"start_y", 5 * lane_y(n)}, {"count_x", 2}, {"spacing_x", 2.0},
                                     {"ref_prefix", "RA" + std::to_string(n) + "_"}});
                  },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    const std::vector<std::string> refs = {"RA" + std::to_string(n) + "_1", "RA" + std::to_string(n) + "_2"};
                    auto fps = b.footprints(on);
                    for (const auto& ref : refs) free_reference(fps, ref);
                    created_footprints(
                        b.create({ipc::pack_any(fresh_copy(resistor, refs[0], lane_x(11), 5 * lane_y(n)), ipc::message_names::footprint),
                                  ipc::pack_any(fresh_copy(resistor, refs[1], lane_x(11) + 2, 5 * lane_y(n)), ipc::message_names::footprint)},
                                 on),
                        refs);
                  }});
  rows.push_back({"add_board_text", "add_board_text",
                  [&](int n) { return on_board({{"text", "T" + std::to_string(n)}, {"x", lane_x(12)}, {"y", lane_y(n)}}); },
                  [&](const Bare& b, int n) {
                    b.create({ipc::pack_any(ipc::board_text_message("F.SilkS", "T" + std::to_string(n), lane_x(12), lane_y(n),
                                                                    1.0, 0.15, 0, false),
                                            ipc::message_names::text)},
                             b.bind());
                  }});
  rows.push_back({"set_board_size", "set_board_size",
                  [&](int n) { return on_board({{"width", 100.0 + n}, {"height", 80.0}, {"origin_x", lane_x(18)}, {"origin_y", 0.0}}); },
                  [&](const Bare& b, int n) {
                    // The outline read first: one drawn with anything but
                    // lines is refused, as a rectangle cannot replace it.
                    const auto on = b.bind();
                    std::vector<std::string> old;
                    for (const auto& item : must(ipc::get_items(b.client, on, {ipc::object_type::graphic_shape}), "GetItems")) {
                      bt::BoardGraphicShape shape;
                      if (!item.UnpackTo(&shape) || shape.layer() != bt::BL_Edge_Cuts) continue;
                      if (!shape.shape().has_segment()) return;
                      old.push_back(shape.id().value());
                    }
                    const double x1 = lane_x(18), y1 = 0, x2 = x1 + 100 + n, y2 = 80;
                    std::vector<ipc::AnyItem> sides;
                    for (auto [ax, ay, bx, by] : {std::array{x1, y1, x2, y1}, std::array{x2, y1, x2, y2}, std::array{x2, y2, x1, y2},
                                                  std::array{x1, y2, x1, y1}})
                      sides.push_back(ipc::pack_any(ipc::graphic_shape_message("Edge.Cuts", 0.05, ax, ay, bx, by),
                                                    ipc::message_names::shape));
                    const std::string id = must(ipc::begin_commit(b.client), "BeginCommit");
                    if (!old.empty()) must(ipc::delete_items(b.client, on, old), "DeleteItems");
                    b.create(std::move(sides), on);
                    must(ipc::publish_commit(b.client, id, "Bench"), "EndCommit");
                  }});
  rows.push_back({"add_board_outline", "add_board_outline",
                  [&](int n) {
                    return on_board({{"x1", lane_x(13)}, {"y1", 5 * lane_y(n)}, {"x2", lane_x(13) + 10}, {"y2", 5 * lane_y(n) + 2}});
                  },
                  [&](const Bare& b, int n) {
                    const double x1 = lane_x(13), y1 = 5 * lane_y(n), x2 = x1 + 10, y2 = y1 + 2;
                    std::vector<ipc::AnyItem> sides;
                    for (auto [ax, ay, bx, by] : {std::array{x1, y1, x2, y1}, std::array{x2, y1, x2, y2}, std::array{x2, y2, x1, y2},
                                                  std::array{x1, y2, x1, y1}})
                      sides.push_back(ipc::pack_any(ipc::graphic_shape_message("Edge.Cuts", 0.05, ax, ay, bx, by),
                                                    ipc::message_names::shape));
                    b.create(std::move(sides), b.bind());
                  }});
  // A zone: its net's code, one CreateItems, KiCad's refill of every zone,
  // then the wait until KiCad answers again, as the zone tools do.
  auto zone_points = [](double x, double y) {
    return json{{{"x", x}, {"y", y}}, {{"x", x + 5}, {"y", y}}, {{"x", x + 5}, {"y", y + 2}}, {{"x", x}, {"y", y + 2}}};
  };
  auto bare_zone = [](const Bare& b, double x, double y) {
    const auto on = b.bind();
    std::int32_t code = -1;
    for (const auto& net : must(ipc::get_nets(b.client, on), "GetNets"))
      if (net.name == "GND") code = net.code;
    ipc::ZoneRequest zone;
    zone.layer = "B.Cu";
    zone.net = "GND";
    zone.outline = {{x, y}, {x + 5, y}, {x + 5, y + 2}, {x, y + 2}};
    zone.clearance = 0.2;
    zone.min_thickness = 0.2;
    zone.pad_connection = bt::ZCS_THERMAL;
    (void)Bare::only<bt::Zone>(b.create({ipc::pack_zone(ipc::copper_zone_message(zone, code))}, on), "zone");
    kiapi::board::commands::RefillZones refill;
    *refill.mutable_board() = on;
    (void)must(ipc::send_command(b.client, refill), "RefillZones");
    b.ready(on);
  };
  rows.push_back({"add_zone", "add_zone",
                  [&](int n) { return on_board({{"net_name", "GND"}, {"layer", "B.Cu"}, {"points", zone_points(lane_x(14), 5 * lane_y(n))}}); },
                  [&](const Bare& b, int n) { bare_zone(b, lane_x(14), 5 * lane_y(n)); }});
  rows.push_back({"add_copper_pour", "add_copper_pour",
                  [&](int n) { return on_board({{"net_name", "GND"}, {"layer", "B.Cu"}, {"points", zone_points(lane_x(15), 5 * lane_y(n))}}); },
                  [&](const Bare& b, int n) { bare_zone(b, lane_x(15), 5 * lane_y(n)); }});
  rows.push_back({"refill_zones", "refill_zones", [&](int) { return on_board(json::object()); },
                  [](const Bare& b, int) {
                    const auto on = b.bind();
                    kiapi::board::commands::RefillZones refill;
                    *refill.mutable_board() = on;
                    (void)must(ipc::send_command(b.client, refill), "RefillZones");
                    b.ready(on);
                  }});
  rows.push_back({"delete_graphics", "delete_graphics", [&](int n) { return on_board({{"uuids", {prepared.at(n)}}}); },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    auto graphics = must(ipc::get_items(b.client, on, {ipc::object_type::graphic_shape, ipc::object_type::text,
                                                                       ipc::object_type::text_box, ipc::object_type::dimension}),
                                         "GetItems");
                    if (!id_among(graphics, prepared.at(n))) die("no such text");
                    delete_proven(b, on, prepared.at(n));
                  },
                  [&](int n) {
                    prepared[n] = Bare::only<bt::BoardText>(
                                      bare.create({ipc::pack_any(ipc::board_text_message("F.SilkS", "D" + std::to_string(n),
                                                                                         lane_x(16), lane_y(n), 1.0, 0.15, 0, false),
                                                                 ipc::message_names::text)}),
                                      "text")
                                      .id()
                                      .value();
                  }});
  rows.push_back({"delete_zones", "delete_zones", [&](int n) { return on_board({{"uuids", {prepared.at(n)}}}); },
                  [&](const Bare& b, int n) {
                    const auto on = b.bind();
                    if (!id_among(must(ipc::get_items(b.client, on, {ipc::object_type::zone}), "GetItems"), prepared.at(n)))
                      die("no such zone");
                    delete_proven(b, on, prepared.at(n));
                  },
                  [&](int n) {
                    ipc::ZoneRequest zone;
                    zone.layer = "B.Cu";
                    zone.net = "GND";
                    const double x = lane_x(17), y = 5 * lane_y(n);
                    zone.outline = {{x, y}, {x + 5, y}, {x + 5, y + 2}, {x, y + 2}};
                    zone.clearance = 0.2;
                    zone.min_thickness = 0.2;
                    zone.pad_connection = bt::ZCS_THERMAL;
                    prepared[n] = Bare::only<bt::Zone>(bare.create({ipc::pack_zone(ipc::copper_zone_message(zone, bare.nets.at("GND")))}),
                                                       "zone")
                                      .id()
                                      .value();
                  }});
  rows.push_back({"import_svg_logo", "import_svg_logo",
                  [&](int n) { return on_board({{"svg", svg.string()}, {"width_mm", 3.0}, {"x", lane_x(19)}, {"y", 5 * lane_y(n)}}); },
                  [&](const Bare& b, int n) {
                    const double x = lane_x(19), y = 5 * lane_y(n);
                    b.create({ipc::pack_any(ipc::graphic_polygon_message("F.SilkS", 0, true, {{{x, y}, {x + 3, y}, {x + 3, y + 3}, {x, y + 3}}}),
                                            ipc::message_names::shape)},
                             b.bind());
                  }});
  // The saved-file writers that refuse while KiCad holds the board: the
  // binding is what tells them.
  auto refused = [](const Bare& b, int) { (void)b.bind(); };
  rows.push_back({"add_net", "add_net", [&](int n) { return on_board({{"net_name", "BENCH" + std::to_string(n)}}); }, refused});
  rows.push_back({"create_netclass", "create_netclass", [&](int n) { return on_board({{"name", "B" + std::to_string(n)}}); },
                  refused});
  rows.push_back({"assign_net_to_class", "assign_net_to_class",
                  [&](int) { return on_board({{"net_name", "GND"}, {"netclass", "Default"}}); }, refused});
  rows.push_back({"set_design_rules", "set_design_rules", [&](int) { return on_board({{"min_clearance", 0.2}}); }, refused});
  rows.push_back({"set_predefined_sizes", "set_predefined_sizes", [&](int) { return on_board({{"track_widths", {0.25}}}); },
                  refused});
  rows.push_back({"copy_routing_pattern", "copy_routing_pattern",
                  [&](int n) {
                    return on_board({{"src_x1", lane_x(0)}, {"src_y1", 0.0}, {"src_x2", lane_x(0) + 5}, {"src_y2", 8.0},
                                     {"dest_x", lane_x(20)}, {"dest_y", 5 * lane_y(n)}});
                  },
                  refused});
  rows.push_back({"auto_place_from_schematic", "auto_place_from_schematic",
                  [&](int) { return on_board({{"dry_run", false}}); }, refused});
  rows.push_back({"refine_placement_force_directed", "refine_placement_force_directed",
                  [&](int) { return on_board({{"dry_run", false}, {"iterations", 10}}); }, refused});
  rows.push_back({"add_layer", "add_layer", [&](int) { return on_board({{"layer_name", "In1.Cu"}}); }, refused});
  rows.push_back({"plan_bga_fanout, refused", "plan_bga_fanout", [&](int) { return on_board({{"reference", "R1"}}); },
                  refused});
  // The session tools with a session file that is not there: refused before
  // the board's copper is read, which a DSN of these boards (they hold
  // zones) could not be made for.
  rows.push_back({"plan_specctra_ses_import, refused", "plan_specctra_ses_import",
                  [&](int) {
                    return on_board({{"ses_path", (dir.path() / "none.ses").string()},
                                     {"manifest_path", (dir.path() / "none.json").string()}});
                  },
                  refused});
  rows.push_back({"apply_specctra_ses, refused", "apply_specctra_ses",
                  [&](int n) {
                    return on_board({{"ses_path", (dir.path() / "none.ses").string()},
                                     {"manifest_path", (dir.path() / "none.json").string()},
                                     {"candidate_output_path", (dir.path() / ("cand" + std::to_string(n) + ".kicad_pcb")).string()}});
                  },
                  refused});
  // A graphic R1 does not hold: refused once its footprint is read.
  rows.push_back({"edit_board_footprint_graphic, refused", "edit_board_footprint_graphic",
                  [&](int) {
                    return on_board({{"reference", "R1"},
                                     {"uuid", "00000000-0000-0000-0000-000000000000"},
                                     {"points", {{{"x", 0.0}, {"y", 0.0}}, {{"x", 1.0}, {"y", 0.0}}, {{"x", 0.0}, {"y", 1.0}}}}});
                  },
                  [](const Bare& b, int) { (void)b.footprint(b.bind(), "R1"); }});
  // DRC of the board KiCad holds: saved, KiCad idle again, its snapshot
  // taken; kicad-cli's check of it, the larger part of the time, has no bare
  // counterpart.
  auto drc_sync = [](const Bare& b, int) {
    const auto on = b.bind();
    b.ready(on);
    kiapi::common::commands::SaveDocument save;
    *save.mutable_document() = on;
    (void)must(ipc::send_command(b.client, save), "SaveDocument");
    b.ready(on);
    (void)must(ipc::capture_board_snapshot(b.client, on), "SaveDocumentToString");
  };
  rows.push_back({"run_drc, synced, IPC only", "run_drc", [&](int) { return on_board({{"sync_live_board", true}}); }, drc_sync});
  rows.push_back({"get_drc_violations, synced, IPC only", "get_drc_violations",
                  [&](int) { return on_board({{"sync_live_board", true}}); }, drc_sync});
  // The package's reading of the board: its snapshot, the footprints, the
  // boxes of every footprint's pads in one GetBoundingBox, and the snapshot
  // again, which proves the board unchanged meanwhile; its kicad-cli exports
  // have no bare counterpart.
  rows.push_back({"export_manufacturing_package, IPC only", "export_manufacturing_package",
                  [&](int n) { return on_board({{"output_dir", (dir.path() / ("mfg" + std::to_string(n))).string()}}); },
                  [](const Bare& b, int) {
                    const auto on = b.bind();
                    const std::string before = must(ipc::capture_board_snapshot(b.client, on), "SaveDocumentToString");
                    std::vector<std::string> ids;
                    for (const auto& fp : b.footprints(on))
                      for (const auto& item : fp.definition().items()) {
                        bt::Pad pad;
                        if (ipc::any_type_is(item, ipc::message_names::pad) && item.UnpackTo(&pad)) ids.push_back(pad.id().value());
                      }
                    (void)must(ipc::get_bounding_box(b.client, on, ids), "GetBoundingBox");
                    if (must(ipc::capture_board_snapshot(b.client, on), "SaveDocumentToString") != before)
                      die("the board changed meanwhile");
                  }});
  rows.push_back({"save_project", "save_project", [](int) { return json::object(); },
                  [](const Bare& b, int) { (void)ipc::save_document(b.client); }});
  std::printf("KiCad %s, %s, %d rounds%s\n", kicad_version.full_version.c_str(), demo.c_str(), rounds,
              with_stdio ? ", with stdio" : "");
  std::printf("%-38s %10s %10s %7s %10s %7s %6s %6s %8s %8s %8s %8s  %s\n", "row", "tolvane ms", "bare ms", "ratio",
              "stdio ms", "ratio", "req", "bare", "to reply", "busy ms", "own ms", "bare own", "answer");
  std::vector<std::pair<std::string, Measured>> results;
  // The median of the paired ratios of two series.
  auto paired = [](const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> ratios;
    for (std::size_t k = 0; k < a.size() && k < b.size(); ++k) ratios.push_back(a[k] / b[k]);
    return median(ratios);
  };
  auto report = [&](const std::string& name, const Measured& m) {
    std::printf("%-38s %10.1f %10.1f %7.2f %10.1f %7.2f %6s %6s %8.2f %8.1f %8.1f %8.1f  %s\n", name.c_str(),
                median(m.ms), median(m.bare_ms), paired(m.ms, m.bare_ms), median(m.stdio_ms),
                paired(m.stdio_ms, m.bare_ms), span(m.tool_min, m.tool_max).c_str(),
                span(m.bare_min, m.bare_max).c_str(), paired(m.reply, m.bare_reply), median(m.busy), median(m.own),
                median(m.bare_own), m.first.c_str());
    std::fflush(stdout);
    results.emplace_back(name, m);
  };
  // One side's call: its time to the answer and until KiCad is idle again.
  struct Timed {
    double reply = 0, idle = 0, own = 0;
  };
  auto timed = [&](const std::function<void()>& fn) {
    const auto awaited = ipc::replies_awaited_for_testing();
    const auto start = Clock::now();
    fn();
    Timed t;
    t.reply = ms_since(start);
    t.own = t.reply - std::chrono::duration<double, std::milli>(ipc::replies_awaited_for_testing() - awaited).count();
    (void)busy_after();
    t.idle = ms_since(start);
    return t;
  };
  for (const Row& row : rows) {
    if (!measured(row.tool)) continue;
    Measured m;
    int last = rounds;  // a quick row's warm-up raises it, a slow one's lowers it
    // What a preparation made, KiCad has finished with before a timed call.
    auto prepare = [&](int n) {
      if (!row.prepare) return;
      row.prepare(n);
      (void)busy_after();
    };
    for (int i = 0; i <= last; ++i) {
      prepare(3 * i);
      json args = row.args(3 * i);
      Answer answer;
      ipc::RequestTally tool_requests, bare_requests;
      const Timed tool = timed([&] { tool_requests = counted([&] { answer = call(row.tool, std::move(args)); }); });
      prepare(3 * i + 1);
      const Timed bare_side = timed([&] { bare_requests = counted([&] { row.bare(bare, 3 * i + 1); }); });
      Timed over_stdio;
      if (stdio) {
        prepare(3 * i + 2);
        json stdio_args = row.args(3 * i + 2);
        Answer stdio_answer;
        over_stdio = timed([&] { stdio_answer = stdio->call(row.tool, std::move(stdio_args)); });
        if (i == 0 && stdio_answer.error != answer.error)
          std::fprintf(stderr, "%s: over stdio %s\n", row.name.c_str(), stdio_answer.brief().c_str());
      }
      if (i == 0) {
        m.first = answer.brief();
        if (tool.reply < kQuickMs && bare_side.reply < kQuickMs) last = std::max(rounds, kQuickRounds);
        if (tool.reply > kSlowMs) last = std::min(rounds, kSlowRounds);
        continue;  // the warm-up round
      }
      m.ms.push_back(tool.idle);
      m.reply.push_back(tool.reply);
      m.busy.push_back(tool.idle - tool.reply);
      m.bare_ms.push_back(bare_side.idle);
      m.bare_reply.push_back(bare_side.reply);
      m.own.push_back(tool.own);
      m.bare_own.push_back(bare_side.own);
      if (stdio) m.stdio_ms.push_back(over_stdio.idle);
      m.tool_requests = tool_requests;
      m.bare_requests = bare_requests;
      m.tool_min = std::min(m.tool_min, total(tool_requests));
      m.tool_max = std::max(m.tool_max, total(tool_requests));
      m.bare_min = std::min(m.bare_min, total(bare_requests));
      m.bare_max = std::max(m.bare_max, total(bare_requests));
    }
    report(row.name, m);
  }

  // 20 moves, 10 tracks (each with the copper read of the routing check in
  // the bare client), a save: back to back, as an assistant sends them.
  if (measured("sequence")) {
    Measured m;
    const int runs = std::max(1, rounds / 2);
    auto tool_session = [&](int n, const std::function<Answer(const std::string&, json)>& send) {
      std::string failed;
      for (int k = 0; k < 20; ++k)
        if (auto a = send("move_component", on_board({{"reference", movers[k]}, {"x", 220.0 + k}, {"y", 250.0 + n}})); a.error)
          failed = a.brief();
      for (int k = 0; k < 10; ++k)
        if (auto a = send("route_trace", on_board({{"net_name", power}, {"layer", "F.Cu"}, {"x1", lane_x(21)},
                                                   {"y1", 60.0 + 2 * k + 0.5 * n}, {"x2", lane_x(21) + 4},
                                                   {"y2", 60.0 + 2 * k + 0.5 * n}, {"width", 0.25}}));
            a.error)
          failed = a.brief();
      if (auto a = send("save_project", json::object()); a.error) failed = a.brief();
      (void)busy_after();
      return failed;
    };
    for (int i = 0; i <= runs; ++i) {
      std::string failed;
      auto start = Clock::now();
      const auto tool_requests = counted([&] { failed = tool_session(3 * i, call); });
      const double took = ms_since(start);
      start = Clock::now();
      const auto bare_requests = counted([&] {
        for (int k = 0; k < 20; ++k) bare.place({{movers[k], 220.0 + k, 250.0 + 3 * i + 1, std::nullopt}}, false, bare.bind());
        for (int k = 0; k < 10; ++k) {
          const auto on = bare.bind();
          bare.copper(false, on);
          const double y = 60.0 + 2 * k + 0.5 * (3 * i + 1);
          bare.track(power, "F.Cu", 0.25, lane_x(22), y, lane_x(22) + 4, y, on);
        }
        must(ipc::save_document(bare.client), "SaveDocument");
        (void)busy_after();
      });
      const double bare_took = ms_since(start);
      double stdio_took = NAN;
      if (stdio) {
        start = Clock::now();
        const std::string stdio_failed =
            tool_session(3 * i + 2, [&](const std::string& name, json args) { return stdio->call(name, std::move(args)); });
        stdio_took = ms_since(start);
        if (failed.empty()) failed = stdio_failed;
      }
      if (i == 0) {
        m.first = failed.empty() ? "ok" : failed;
        continue;
      }
      m.ms.push_back(took);
      m.bare_ms.push_back(bare_took);
      if (stdio) m.stdio_ms.push_back(stdio_took);
      m.tool_requests = tool_requests;
      m.bare_requests = bare_requests;
      m.tool_min = std::min(m.tool_min, total(tool_requests));
      m.tool_max = std::max(m.tool_max, total(tool_requests));
      m.bare_min = std::min(m.bare_min, total(bare_requests));
      m.bare_max = std::max(m.bare_max, total(bare_requests));
    }
    report("sequence (20+10+save)", m);
  }

  // What every call pays before its own requests, each part alone, medians
  // of kQuickRounds: the pipeline (schema check, dispatch, the answer) of a
  // call refused before anything is sent, in process and over stdio (the
  // framing and the pipes on top), and the binding as a live tool's frame
  // makes it (client, GetOpenDocuments, the board-session note) beside the
  // bare client's.
  if (measured("fixed")) {
    std::vector<double> pipeline, framed, frame, bound;
    const tolvane::core::LiveBoardContext live = tolvane::core::live_board_context(*ctx);
    for (int i = 0; i <= kQuickRounds; ++i) {
      auto start = Clock::now();
      (void)call("get_nets_list", json::object());
      const double p = ms_since(start);
      double f = NAN;
      if (stdio) {
        start = Clock::now();
        (void)stdio->call("get_nets_list", json::object());
        f = ms_since(start);
      }
      start = Clock::now();
      const auto outcome = tolvane::core::attempt_live_board(
          live, board, [](const ipc::IpcClient&, const ipc::DocumentSpecifier&) -> tolvane::Status { return tolvane::ok(); });
      const double t = ms_since(start);
      if (outcome.kind != tolvane::core::LiveBoardOutcome::Kind::Live) die("the frame's binding failed: " + outcome.text);
      start = Clock::now();
      (void)bare.bind();
      const double b = ms_since(start);
      if (i == 0) continue;
      pipeline.push_back(p);
      framed.push_back(f);
      frame.push_back(t);
      bound.push_back(b);
    }
    std::printf("\nfixed cost of one call, ms (median of %d)\n", kQuickRounds);
    std::printf("%-38s %10.3f\n", "pipeline, in process", median(pipeline));
    if (stdio) std::printf("%-38s %10.3f\n", "pipeline, over stdio", median(framed));
    std::printf("%-38s %10.3f\n", "binding, a live tool's frame", median(frame));
    std::printf("%-38s %10.3f\n", "binding, bare client", median(bound));
    std::fflush(stdout);
  }

  std::printf("\nrequests of one call (the last round), by command\n");
  for (const auto& [name, m] : results)
    std::printf("%-38s tolvane: %s\n%-38s bare:    %s\n", name.c_str(), describe(m.tool_requests).c_str(), "",
                describe(m.bare_requests).c_str());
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
