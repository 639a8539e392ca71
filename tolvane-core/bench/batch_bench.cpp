// The batch tools on a large sheet: a generated root sheet of 9,000 placed
// resistors (16 MB by default), each with its instance data. Prints the time
// of one batch_edit_schematic_components call that sets the Value of 4,000
// of them, and of one bulk_move_schematic_components call that moves those
// 4,000, each call reading, planning, writing and reading back the file.
// Run by hand:
//   build/bin/batch-bench [symbols] [sheet-megabytes] [edits]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "../src/tools/sch_batch/batch_tools.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/paths.hpp"

namespace fs = std::filesystem;
using namespace tolvane;

namespace {

// Builds the whole sheet in memory, symbol by symbol. Symbol i gets the reference R plus i, the
// names main later asks the tools to edit and move. `symbols` must be at least 1, since the byte
// budget is divided by it.
std::string sheet_text(int symbols, std::size_t target_bytes) {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n"
                    "\t(uuid \"0b1d2c3e-0000-4000-8000-000000000000\")\n\t(paper \"A4\")\n\t(lib_symbols\n\t)\n";
  // With the defaults, 16,000,000 / 9,000 gives each symbol 1,777 bytes.
  std::size_t per_symbol = target_bytes / static_cast<std::size_t>(symbols);
  for (int i = 0; i < symbols; ++i) {
    // Rows of 300 on a 2.54 mm grid: symbol 301 sits at x 2.54, y 2.54.
    const std::string x = std::to_string(2.54 * (i % 300)), y = std::to_string(2.54 * (i / 300));
    // Adding i to a twelve-digit base keeps the last UUID group at twelve digits and unique per
    // symbol.
    std::string sym = "\t(symbol\n\t\t(lib_id \"Device:R\")\n\t\t(at " + x + " " + y +
                      " 0)\n\t\t(unit 1)\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n"
                      "\t\t(dnp no)\n\t\t(uuid \"00000000-0000-4000-8000-" +
                      std::to_string(100000000000 + i) + "\")\n\t\t(property \"Reference\" \"R" + std::to_string(i) +
                      "\"\n\t\t\t(at " + x + " " + y + " 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n"
                      "\t\t\t\t)\n\t\t\t)\n\t\t)\n\t\t(property \"Value\" \"10k\"\n\t\t\t(at " + x + " " + y +
                      " 0)\n\t\t\t(effects\n\t\t\t\t(font\n\t\t\t\t\t(size 1.27 1.27)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n";
    // Pads with whole notes of 80 bytes. The 200 held back leave room for the instances block,
    // about 140 bytes, appended below. A budget smaller than the bare symbol adds no note, so the
    // sheet then comes out larger than asked.
    while (sym.size() + 200 < per_symbol)
      sym += "\t\t(property \"Note\" \"lorem ipsum dolor sit amet\"\n\t\t\t(at 0 0 0)\n\t\t\t(hide yes)\n\t\t)\n";
    // The path repeats the root sheet's uuid from the header, and the reference repeats the
    // Reference property; keep each pair equal.
    sym += "\t\t(instances\n\t\t\t(project \"bench\"\n\t\t\t\t(path \"/0b1d2c3e-0000-4000-8000-000000000000\"\n"
           "\t\t\t\t\t(reference \"R" +
           std::to_string(i) + "\")\n\t\t\t\t\t(unit 1)\n\t\t\t\t)\n\t\t\t)\n\t\t)\n\t)\n";
    out += sym;
  }
  return out + "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The median of three runs, each on a fresh copy of the sheet.
template <typename Call>
double median_s(const fs::path& sheet, const std::string& text, Call call, bool& ok) {
  std::vector<double> runs;
  for (int i = 0; i < 3; ++i) {
    // The temporary stream is closed at the end of this statement, so the sheet is fully written
    // before the clock starts.
    std::ofstream(sheet, std::ios::binary | std::ios::trunc) << text;
    auto t0 = std::chrono::steady_clock::now();
    // The call stands first so that it runs even after an earlier failure; the other order would
    // skip it and time nothing.
    ok = call() && ok;
    runs.push_back(seconds_since(t0));
  }
  std::sort(runs.begin(), runs.end());
  // The middle of exactly three sorted runs; another run count needs another index.
  return runs[1];
}

}  // namespace

int main(int argc, char** argv) {
  const int symbols = argc > 1 ? std::atoi(argv[1]) : 9000;
  const std::size_t megabytes = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 16;
  // Only R0 to R(symbols - 1) exist, so 1,000 symbols cut the default 4,000 edits to 1,000.
  const int edits = std::min(argc > 3 ? std::atoi(argv[3]) : 4000, symbols);
  // The process id keeps benches running at the same time out of each other's folder.
  fs::path dir = fs::temp_directory_path() / ("tolvane-batch-bench-" + std::to_string(platform::process_id()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path sheet = dir / "bench.kicad_sch";
  const std::string text = sheet_text(symbols, megabytes * 1000 * 1000);

  core::ServerContext ctx;
  core::json edit_list = core::json::array();
  core::json references = core::json::array();
  for (int i = 0; i < edits; ++i) {
    // The new value differs from the generated 10k, so each edit really changes the sheet.
    edit_list.push_back({{"reference", "R" + std::to_string(i)}, {"value", "4k7"}});
    references.push_back("R" + std::to_string(i));
  }
  bool ok = true;
  const double edit_s = median_s(sheet, text, [&] {
    // Parsing the request happens inside the timed call, so it counts towards the result.
    auto request = core::sch_batch::read_field_edits({{"schematic", sheet.string()}, {"edits", edit_list}});
    if (!request) return false;
    auto r = core::sch_batch::batch_edit_schematic_components(*request, ctx);
    // An answer without an error is not enough: the reported count must match the edits asked for.
    return r && !r->is_error && r->first_text()->find("\"updated_count\":" + std::to_string(edits)) != std::string::npos;
  }, ok);
  const double move_s = median_s(sheet, text, [&] {
    auto request = core::sch_batch::read_bulk_move(
        {{"schematic", sheet.string()}, {"references", references}, {"dx", 2.54}, {"dy", 0}});
    if (!request) return false;
    auto r = core::sch_batch::bulk_move_schematic_components(*request, ctx);
    return r && !r->is_error && r->first_text()->find("\"moved_count\":" + std::to_string(edits)) != std::string::npos;
  }, ok);
  std::printf("sheet %.1f MB, %d placed symbols\n", static_cast<double>(text.size()) / 1e6, symbols);
  std::printf("batch_edit_schematic_components, %d Value edits: %.3f s (median of 3)\n", edits, edit_s);
  // `ok` is shared by both measurements, so the mark here can also mean that an edit run failed.
  std::printf("bulk_move_schematic_components, %d references: %.3f s (median of 3)%s\n", edits, move_s,
              ok ? "" : "  [FAILED]");
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
