// Every stock footprint of KiCad 9 and of KiCad 10 through the tools that put
// a library footprint on a board, counted by verdict: placed, or refused and
// why (a pad's number and the ways on left out, so that one reason is one
// row).
//
//   saved          place_component on a saved board no KiCad holds (a fresh
//                  copy of a small board for each footprint), called as a
//                  client calls it
//   live           the footprint as place_component sends it to a live KiCad
//                  9.0.8 and 10.0.7: the build of the item, which refuses what
//                  that KiCad's API cannot carry before anything is sent
//   update         the same for update_pcb_from_schematic's added footprints
//   live before    what place_component sent before it built footprints as the
//                  update does: the typed builder of tolvane-ipc, which refused
//                  F&B.Cu and custom pads and sent every other pad without its
//                  zone, thermal, margin and fabrication settings; "placed,
//                  dropping X" counts a footprint it answered placed while a
//                  pad lost X
//   update before  the update before it read its pads from its own
//                  definition: custom pads refused
//
// With TOLVANE_BENCH_LIVE=N, every Nth footprint is also placed on the board
// each KiCad's PCB editor holds open, through place_component, and its verdict
// counted beside the one `live` gives it for that KiCad. Starts its own
// editors, on the X display DISPLAY names or on an Xvfb of its own. Run by
// hand:
//   build/bin/stock-footprint-bench
// TOLVANE_BENCH_ONLY=Library,Library limits the run to those libraries;
// TOLVANE_BENCH_OFFLINE=0 leaves out every count but the live editor's.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tolvane_core/footprint/footprint_readers.hpp"
#include "tolvane_core/footprint/library_footprint.hpp"
#include "tolvane_core/footprint/placed/footprint_metadata.hpp"
#include "tolvane_core/footprint/refresh/library_loading.hpp"
#include "tolvane_core/footprint/sync/library_items.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_platform/text.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/query.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
namespace core = tolvane::core;
namespace fp = tolvane::core::footprint;
using core::json;

const char* const kBoard =
    "(kicad_pcb\n\t(version 20241229)\n\t(generator \"pcbnew\")\n\t(generator_version \"9.0\")\n"
    "\t(general\n\t\t(thickness 1.6)\n\t\t(legacy_teardrops no)\n\t)\n\t(paper \"A4\")\n"
    "\t(layers\n\t\t(0 \"F.Cu\" signal)\n\t\t(2 \"B.Cu\" signal)\n\t\t(13 \"F.Paste\" user)\n\t\t(15 \"B.Paste\" user)\n"
    "\t\t(5 \"F.SilkS\" user \"F.Silkscreen\")\n\t\t(7 \"B.SilkS\" user \"B.Silkscreen\")\n\t\t(1 \"F.Mask\" user)\n"
    "\t\t(3 \"B.Mask\" user)\n\t\t(25 \"Edge.Cuts\" user)\n\t\t(31 \"F.CrtYd\" user \"F.Courtyard\")\n"
    "\t\t(29 \"B.CrtYd\" user \"B.Courtyard\")\n\t\t(35 \"F.Fab\" user)\n\t\t(33 \"B.Fab\" user)\n\t)\n"
    "\t(setup\n\t\t(pad_to_mask_clearance 0)\n\t)\n\t(net 0 \"\")\n)\n";

struct Stock {
  std::string label;  // "KiCad 9"
  fs::path root;      // its footprints folder
  std::vector<std::string> ids;  // every "Library:Name"
};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "stock-footprint-bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::string> stock_ids(const fs::path& root, const std::set<std::string>& only) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& library : fs::directory_iterator(root, ec)) {
    const std::string folder = library.path().filename().string();
    if (!folder.ends_with(".pretty")) continue;
    const std::string nickname = folder.substr(0, folder.size() - 7);
    if (!only.empty() && !only.contains(nickname)) continue;
    for (const auto& file : fs::directory_iterator(library.path(), ec))
      if (file.path().extension() == ".kicad_mod") out.push_back(nickname + ":" + file.path().stem().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A project folder whose footprint table names every library of the root.
void write_table(const fs::path& project, const fs::path& root) {
  std::string table = "(fp_lib_table\n  (version 7)\n";
  std::error_code ec;
  for (const auto& library : fs::directory_iterator(root, ec)) {
    const std::string folder = library.path().filename().string();
    if (!folder.ends_with(".pretty")) continue;
    table += "  (lib (name \"" + folder.substr(0, folder.size() - 7) + "\")(type \"KiCad\")(uri \"" +
             library.path().string() + "\")(options \"\")(descr \"\"))\n";
  }
  tolvane::test::write_text(project / "fp-lib-table", table + ")\n");
}

// One refusal as one row: a pad's number, a footprint's name and the ways on
// left out.
std::string reason_of(std::string text, const std::string& id) {
  for (const char* cut : {". To go on", ". Nothing was sent to KiCad", ". Nothing was changed on the board",
                          ". The board file"})
    if (auto at = text.find(cut); at != std::string::npos) text.erase(at);
  // What place_component says before the reason the update gives alone.
  text = std::regex_replace(text, std::regex("^.* cannot go over the API of .* as the library holds it: "), "");
  for (std::size_t at; (at = text.find(id)) != std::string::npos;) text.replace(at, id.size(), "<footprint>");
  text = std::regex_replace(text, std::regex("pad '[^']*'"), "pad '…'");
  text = std::regex_replace(text, std::regex("/[^ :]*\\.kicad_mod"), "<file>");
  text = std::regex_replace(text, std::regex("the (text|option) '[^']*'"), "the $1 '…'");
  if (text.size() > 150) text = text.substr(0, 150) + "…";
  return text;
}

using Counts = std::map<std::string, std::size_t>;

// The pad items the typed builder of tolvane-ipc sends; a pad's every other
// child was left behind.
const std::set<std::string> kTypedPadItems = {"at", "size", "drill", "layers", "roundrect_rratio",
                                              "uuid", "tstamp", "net", "pinfunction", "pintype"};

std::string typed_builder_verdict(const std::string& text, const std::string& id) {
  auto prepared = fp::prepare_footprint_for_board(text, id, "REF1", std::nullopt, 10, 10, 0, "F.Cu");
  if (!prepared) return "refused: " + reason_of(prepared.error().describe(": "), id);
  auto pads = fp::parse_footprint_pads(*prepared);
  if (!pads) return "refused: " + reason_of(pads.error().describe(": "), id);
  auto drawings = fp::parse_footprint_drawings(*prepared);
  if (!drawings) return "refused: " + reason_of(drawings.error().describe(": "), id);
  const fp::FootprintFields fields = fp::parse_footprint_fields(*prepared);
  auto metadata = fp::parse_footprint_sexpr_metadata(*prepared);
  if (!metadata) return "refused: " + reason_of(metadata.error().describe(": "), id);
  auto built = tolvane::ipc::footprint_instance_from_library(id, "REF1", "V", *pads, *drawings, fields.reference_at,
                                                             fields.value_at, {10, 10, 0}, "F.Cu");
  if (!built) return "refused: " + reason_of(built.error().describe(": "), id);
  auto tree = tolvane::sexp::parse_board_item_text(*prepared);
  std::set<std::string> dropped;
  if (tree)
    for (auto pad : tolvane::sexp::sexp_children_named(tree->root(), "pad"))
      for (auto child : pad) {
        if (!child.is_list() || !child.head() || kTypedPadItems.contains(std::string(*child.head()))) continue;
        // KiCad's own default, which a pad sent without it gets anyway.
        const std::string head(*child.head());
        auto value = child.element(1);
        if ((head == "remove_unused_layers" || head == "keep_end_layers") && value && !value->is_list() &&
            value->text() == "no")
          continue;
        dropped.insert(head);
      }
  if (dropped.empty()) return "placed";
  return "placed, dropping " + tolvane::text::joined(std::vector<std::string>(dropped.begin(), dropped.end()), ", ");
}

std::string live_verdict(const std::string& id, const fs::path& board, const tolvane::ipc::KiCadVersion& version) {
  auto library = fp::library_footprint_for_live_placement(id, board, version);
  if (!library) return "refused: " + reason_of(library.error().describe(": "), id);
  auto item = fp::live_placement_item(*library, id, "REF1", "V", {10, 10}, 0);
  if (!item) return "refused: " + reason_of(item.error().describe(": "), id);
  return "placed";
}

std::string update_verdict(const std::string& id, const fs::path& board, bool carries, bool before) {
  auto entry = fp::load_library_footprint_entry(id, board, carries);
  if (const auto* failure = entry.failure()) return "refused: " + reason_of(failure->message, id);
  if (before && entry.text) {
    if (auto pads = fp::parse_footprint_pads(*entry.text); !pads)
      return "refused: " + reason_of(pads.error().describe(": "), id);
  }
  return "placed";
}

std::shared_ptr<core::ServerContext> server(const std::string& ipc_address, const fs::path& cli) {
  auto ctx = std::make_shared<core::ServerContext>();
  ctx->router = std::make_shared<core::ToolsetRouter>();
  ctx->design_graphs = core::make_design_graph_cache();
  ctx->router->load_all();
  ctx->observability = std::make_shared<core::Observability>(std::nullopt);
  ctx->meta_tool_validators = core::compile_meta_tool_validators();
  ctx->options.ipc_address = ipc_address;
  ctx->options.kicad_cli = cli.string();
  return ctx;
}

std::string tool_verdict(const std::shared_ptr<core::ServerContext>& ctx, const std::string& id, const fs::path& board,
                         const std::string& reference, double x, double y) {
  auto r = core::serve_tool_call(ctx, core::CallToolParams{"place_component", json{{"board", board.string()},
                                                                                    {"footprint", id},
                                                                                    {"reference", reference},
                                                                                    {"x", x},
                                                                                    {"y", y}}});
  const std::string* text = r.first_text();
  if (!r.is_error) return "placed";
  return "refused: " + reason_of(text ? *text : std::string(), id);
}

void print(const std::string& title, const Counts& counts, std::size_t total) {
  std::printf("\n%s (%zu footprints)\n", title.c_str(), total);
  std::vector<std::pair<std::string, std::size_t>> rows(counts.begin(), counts.end());
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (const auto& [verdict, n] : rows) std::printf("  %6zu  %s\n", n, verdict.c_str());
}

}  // namespace

int main() {
  std::set<std::string> only;
  if (const char* names = std::getenv("TOLVANE_BENCH_ONLY")) {
    std::string all = names;
    for (std::size_t start = 0; start <= all.size();) {
      const std::size_t comma = std::min(all.find(',', start), all.size());
      if (comma > start) only.insert(all.substr(start, comma - start));
      start = comma + 1;
    }
  }
  std::size_t live_every = 0;
  if (const char* n = std::getenv("TOLVANE_BENCH_LIVE")) live_every = static_cast<std::size_t>(std::atoi(n));
  const char* offline_asked = std::getenv("TOLVANE_BENCH_OFFLINE");
  const bool offline = !(offline_asked && std::string(offline_asked) == "0");

  tolvane::test::TempDir dir("stock-footprint-bench");
  for (kit::Version version : kit::all_versions()) {
    const kit::Kicad* kicad = kit::find(version);
    if (kicad == nullptr) {
      std::printf("%s: %s\n", kit::name_of(version).c_str(), kit::why_missing(version).c_str());
      continue;
    }
    Stock stock{kit::name_of(version) + " " + kicad->version_text, kicad->footprints(),
                stock_ids(kicad->footprints(), only)};
    const fs::path project = dir.path() / kit::tag_of(version);
    fs::create_directories(project);
    write_table(project, stock.root);
    const fs::path board = project / "bench.kicad_pcb";
    tolvane::test::write_text(board, kBoard);

    Counts saved, before_live, before_update, update_9, update_10, live_9, live_10;
    const tolvane::ipc::KiCadVersion k9{9, 0, 8, "9.0.8"}, k10{10, 0, 7, "10.0.7"};
    auto closed = server("ipc://" + (project / "no-kicad.sock").string(), kicad->cli);
    const auto started = std::chrono::steady_clock::now();
    for (const std::string& id : offline ? stock.ids : std::vector<std::string>{}) {
      auto text = fp::load_library_footprint_text(id, board);
      if (!text) {
        ++saved["unreadable: " + reason_of(text.error().describe(": "), id)];
        continue;
      }
      tolvane::test::write_text(board, kBoard);
      ++saved[tool_verdict(closed, id, board, "REF1", 10, 10)];
      ++before_live[typed_builder_verdict(*text, id)];
      ++before_update[update_verdict(id, board, version == kit::Version::kicad10, true)];
      ++update_9[update_verdict(id, board, false, false)];
      ++update_10[update_verdict(id, board, true, false)];
      const std::string l9 = live_verdict(id, board, k9), l10 = live_verdict(id, board, k10);
      ++live_9[l9];
      ++live_10[l10];
    }
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("\n==== %s stock library: %zu footprints (%.0f s) ====\n", stock.label.c_str(), stock.ids.size(),
                seconds);
    if (offline) {
      print("saved board: place_component", saved, stock.ids.size());
      print("live KiCad 9.0.8: place_component, before", before_live, stock.ids.size());
      print("live KiCad 9.0.8: place_component", live_9, stock.ids.size());
      print("live KiCad 9.0.8: update_pcb_from_schematic", update_9, stock.ids.size());
      print("live KiCad 10.0.7: place_component", live_10, stock.ids.size());
      print("live KiCad 10.0.7: update_pcb_from_schematic", update_10, stock.ids.size());
      print(std::string("live ") + (version == kit::Version::kicad10 ? "KiCad 10.0.7" : "KiCad 9.0.8") +
                ": update_pcb_from_schematic, before",
            before_update, stock.ids.size());
    }

    if (live_every == 0) continue;
    const fs::path live_project = dir.path() / (kit::tag_of(version) + "-live");
    fs::create_directories(live_project);
    write_table(live_project, stock.root);
    const fs::path live_board = live_project / "live.kicad_pcb";
    auto made = kit::run_python(*kicad, "import sys, pcbnew\nb = pcbnew.NewBoard(sys.argv[1])\npcbnew.SaveBoard(sys.argv[1], b)\n",
                                {live_board.string()});
    if (!made.ok()) die(made.describe());
    kit::LiveEditor::Options options;
    if (const char* display = std::getenv("DISPLAY"); display != nullptr) options.display = display;
    auto editor = kit::LiveEditor::start(*kicad, live_board, &tolvane::ipc::testing::board_is_open,
                                         kit::LiveEditor::start_limit, options);
    if (!editor) die("KiCad did not start: " + editor.error());
    auto ctx = server((*editor)->address(), kicad->cli);
    Counts live, agreement;
    std::size_t sampled = 0;
    const auto live_started = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < stock.ids.size(); i += live_every, ++sampled) {
      const std::string& id = stock.ids[i];
      const std::string verdict = tool_verdict(ctx, id, live_board, "L" + std::to_string(sampled + 1),
                                               static_cast<double>(sampled % 40) * 50.0,
                                               static_cast<double>(sampled / 40) * 50.0);
      ++live[verdict];
      const std::string predicted = live_verdict(id, board, version == kit::Version::kicad10 ? k10 : k9);
      ++agreement[(verdict == "placed") == (predicted == "placed")
                      ? "same verdict as `live`"
                      : "differs from `live`: " + id + ": " + verdict + " / " + predicted];
    }
    const double live_seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - live_started).count();
    print("live " + stock.label + " editor: place_component, every " + std::to_string(live_every) + "th (" +
              std::to_string(static_cast<int>(live_seconds)) + " s)",
          live, sampled);
    print("live " + stock.label + " editor against `live`", agreement, sampled);
  }
  return 0;
}
