// rename_project on a large project: a generated 17 MB root sheet whose 9,000
// placed symbols each record the project name in their instance data. Prints
// the time of the one-pass text rewrite alone and of the whole journaled
// rename (reads, rewrite, journal, new files, removals). Run by hand:
//   build/bin/rename-bench [symbols] [sheet-megabytes]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../src/tools/project/project_tools.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

std::string sheet_text(int symbols, std::size_t target_bytes) {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(uuid \"0b1d2c3e-0000-4000-8000-000000000000\")\n";
  // Filler in each symbol brings the sheet to the asked size.
  std::size_t per_symbol = target_bytes / static_cast<std::size_t>(symbols);
  for (int i = 0; i < symbols; ++i) {
    std::string sym = "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at " + std::to_string(i % 300) + " " +
                      std::to_string(i / 300) + " 0)\n\t\t(unit 1)\n\t\t(uuid \"00000000-0000-4000-8000-" +
                      std::to_string(100000000000 + i) + "\")\n\t\t(property \"Reference\" \"R" + std::to_string(i) +
                      "\"\n\t\t\t(at 0 0 0)\n\t\t)\n";
    while (sym.size() + 200 < per_symbol) sym += "\t\t(property \"Note\" \"lorem ipsum dolor sit amet\" (at 0 0 0) (hide yes))\n";
    sym += "\t\t(instances\n\t\t\t(project \"bench\"\n\t\t\t\t(path \"/0b1d2c3e-0000-4000-8000-000000000000\"\n\t\t\t\t\t(reference \"R" +
           std::to_string(i) + "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
    out += sym;
  }
  out += ")\n";
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  int symbols = argc > 1 ? std::atoi(argv[1]) : 9000;
  std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 17;
  // The document locks go to the usual state folder (or TOLVANE_STATE_DIR).
  fs::path dir = fs::temp_directory_path() / ("tolvane-rename-bench-" + std::to_string(platform::process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string sheet = sheet_text(symbols, megabytes * 1000 * 1000);
  std::ofstream(dir / "bench.kicad_sch", std::ios::binary) << sheet;
  std::ofstream(dir / "bench.kicad_pro", std::ios::binary) << "{\n  \"meta\": {\n    \"filename\": \"bench.kicad_pro\",\n    \"version\": 3\n  }\n}\n";

  // The floor under any rewrite: a fresh buffer of the sheet's size, written
  // once (on a busy virtual machine its page faults cost more than the scan).
  auto t0 = std::chrono::steady_clock::now();
  {
    std::string fresh(sheet.size(), 'x');
    if (fresh[fresh.size() / 2] != 'x') return 1;
  }
  double floor_s = seconds_since(t0);

  t0 = std::chrono::steady_clock::now();
  auto rewrite = core::project::rewrite_project_name("bench.kicad_sch", sheet, "bench", "renamed_bench");
  double rewrite_s = seconds_since(t0);
  if (!rewrite) return std::fprintf(stderr, "rewrite failed\n"), 1;

  core::ServerContext ctx;
  core::project::RenameProjectRequest request;
  request.project = (dir / "bench.kicad_pro").string();
  request.new_name = "renamed_bench";
  t0 = std::chrono::steady_clock::now();
  auto result = core::project::rename_project(request, ctx);
  double call_s = seconds_since(t0);
  bool ok = result && !result->is_error && fs::exists(dir / "renamed_bench.kicad_sch");
  std::printf("sheet %.1f MB, %d instance entries: %zu replaced\n", static_cast<double>(sheet.size()) / 1e6, symbols,
              rewrite->count);
  std::printf("one-pass rewrite: %.3f s (a fresh %.1f MB buffer alone: %.3f s)\n", rewrite_s,
              static_cast<double>(sheet.size()) / 1e6, floor_s);
  std::printf("whole rename_project (journaled): %.3f s%s\n", call_s, ok ? "" : "  [FAILED]");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
