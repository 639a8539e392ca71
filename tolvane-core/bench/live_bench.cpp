// The live-board tools against KiCad 9's PCB editor on a copy of KiCad's
// `video` demo (189 footprints, 7932 tracks): the median time of one call of
// each tool, over `rounds` calls after one warm-up call, and how long KiCad
// then stays busy with the change (its redraw and connectivity: the time one
// plain request waits after the call; a next call waits as long). Needs KiCad 9
// installed; starts its own editor under Xvfb. Run by hand:
//   build/bin/live-bench [rounds [tool,tool...]]
// TOLVANE_LOG is read as the server reads it: with
// TOLVANE_LOG=warn,tolvane_ipc::client=debug each request to KiCad is logged
// with its time, which shows where a call's time goes.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "tolvane_core/tool/handler.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/log.hpp"
#include "tolvane_ipc_testing/kicad_probe.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kit = tolvane::test::kicad;
namespace probe = tolvane::ipc::testing;
using tolvane::core::json;

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string only = argc > 2 ? "," + std::string(argv[2]) + "," : "";
  if (const char* filter = std::getenv("TOLVANE_LOG")) tolvane::log::init(tolvane::log::parse_filter_lenient(filter), false);
  const kit::Kicad* kicad = kit::find(kit::Version::kicad9);
  if (kicad == nullptr) {
    std::fprintf(stderr, "KiCad 9 is not installed\n");
    return 1;
  }
  tolvane::test::TempDir dir("live-bench");
  const auto board = *kit::board_file(kit::copy_demo(*kicad, "video", dir.path()));
  auto editor = kit::LiveEditor::start(*kicad, board, &probe::board_is_open);
  if (!editor) {
    std::fprintf(stderr, "KiCad did not start: %s\n", editor.error().c_str());
    return 1;
  }
  auto ctx = std::make_shared<tolvane::core::ServerContext>();
  ctx->router = std::make_shared<tolvane::core::ToolsetRouter>();
  ctx->router->load_all();
  ctx->observability = std::make_shared<tolvane::core::Observability>(std::nullopt);
  ctx->meta_tool_validators = tolvane::core::compile_meta_tool_validators();
  ctx->options.ipc_address = (*editor)->address();

  struct Tool {
    const char* name;
    std::function<json(int)> args;  // of the i-th call
  };
  const std::vector<Tool> tools = {
      {"find_component", [](int) { return json{{"reference", "R1"}}; }},
      {"get_component_list", [](int) { return json::object(); }},
      {"get_component_pads", [](int) { return json{{"reference", "R1"}}; }},
      {"move_component", [](int i) { return json{{"reference", "R1"}, {"x", 120.0 + i}, {"y", 80.0}}; }},
      {"rotate_component", [](int i) { return json{{"reference", "R1"}, {"rotation", 90.0 * (i % 4)}}; }},
      {"align_components",
       [](int i) { return json{{"references", {"C1", "C2"}}, {"axis", "x"}, {"value", 150.0 + i}}; }},
      {"route_trace",
       [](int i) {
         const double y = 5.0 + i;
         return json{{"net_name", "+5V"}, {"layer", "B.Cu"}, {"x1", 5.0}, {"y1", y}, {"x2", 9.0}, {"y2", y},
                     {"width", 0.3}};
       }},
      {"flip_component", [](int) { return json{{"reference", "R1"}, {"layer", "B.Cu"}}; }},
      {"query_traces", [](int) { return json{{"net_name", "+5V"}}; }},
      {"get_board_stackup", [](int) { return json::object(); }},
      {"save_project", [](int) { return json::object(); }},
  };
  std::printf("%-20s %10s %10s %10s %10s  %s\n", "tool", "median ms", "min ms", "max ms", "busy ms", "answer");
  for (const Tool& tool : tools) {
    if (!only.empty() && only.find("," + std::string(tool.name) + ",") == std::string::npos) continue;
    std::vector<double> ms, busy;
    std::string first;
    for (int i = 0; i <= rounds; ++i) {
      json args = tool.args(i);
      if (std::string_view(tool.name) != "save_project") args["board"] = board.string();
      const auto start = std::chrono::steady_clock::now();
      auto r = tolvane::core::serve_tool_call(ctx, tolvane::core::CallToolParams{tool.name, std::move(args)});
      const auto end = std::chrono::steady_clock::now();
      const double took = std::chrono::duration<double, std::milli>(end - start).count();
      (void)probe::open_boards((*editor)->address());
      busy.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - end).count());
      if (i == 0) {
        first = r.is_error ? "error" : "ok";
        continue;  // the warm-up call
      }
      ms.push_back(took);
    }
    std::sort(ms.begin(), ms.end());
    std::sort(busy.begin(), busy.end());
    std::printf("%-20s %10.1f %10.1f %10.1f %10.1f  %s\n", tool.name, ms[ms.size() / 2], ms.front(), ms.back(),
                busy[busy.size() / 2], first.c_str());
  }
  return 0;
}
