// sch-bench FILE...: the schematic paths that grow with a design's size, on
// each .kicad_sch given (make_schematic.py writes large ones). One JSON line
// per measurement, times the median of several runs:
//
//   {"file":…,"bytes":…,"symbols":…,"step":"model_load","ms":…}
//   {"file":…,"step":"model_memory","bytes":…,"per_file_byte":…,"with_allocator_per_file_byte":…,
//    "peak_per_file_byte":…}
//   {"file":…,"step":"model_save_unchanged","ms":…}       compare-and-swap write and read-back
//   {"file":…,"step":"model_move_symbol","ms":…}          move one symbol, save
//   {"file":…,"step":"command_move_symbol","ms":…}        the same as a byte-range command on the file
//   {"file":…,"step":"property_command","changes":k,"build_ms":…,"apply_ms":…,"run_ms":…}
//   {"file":…,"step":"working_copy_values","assignments":…,"ms":…}
//   {"peak_heap_bytes":…}
//
// k is 1, 100, 1000 and every symbol: build_ms makes the command through the
// sheet working copy, apply_ms applies it to the text in memory, run_ms
// applies it to the file under the document lock with the read-back. The
// working-copy line sets the Value of 4,000 symbols one assignment at a time.
// Memory is the heap the program holds, counted by its own allocator: the
// model's bytes are what a loaded model holds, its peak what loading took.
// Files are copied to a scratch folder first; the originals are not written.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <unordered_map>
#include <vector>

#include "tolvane_schematic_editor/schematic.hpp"
#include "tolvane_sexp/command_builders.hpp"
#include "tolvane_sexp/schematic_command.hpp"
#include "tolvane_sexp/sheet_working_copy.hpp"

namespace {

std::atomic<std::size_t> g_live{0};
// The same with what glibc's allocator adds: an 8-byte header, 16-byte steps, 32 bytes at least.
std::atomic<std::size_t> g_live_chunks{0};
std::atomic<std::size_t> g_peak{0};
constexpr std::size_t kHeader = alignof(std::max_align_t);

std::size_t chunk_of(std::size_t n) { return std::max<std::size_t>(32, (n + 8 + 15) / 16 * 16); }

void* counted_alloc(std::size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  g_live_chunks.fetch_add(chunk_of(n));
  std::size_t now = g_live.fetch_add(n) + n;
  std::size_t peak = g_peak.load();
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void counted_free(void* p) noexcept {
  if (!p) return;
  void* base = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<std::size_t*>(base));
  g_live_chunks.fetch_sub(chunk_of(*static_cast<std::size_t*>(base)));
  std::free(base);
}

}  // namespace

void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
void operator delete(void* p) noexcept { counted_free(p); }
void operator delete[](void* p) noexcept { counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { counted_free(p); }

namespace {

namespace fs = std::filesystem;
namespace sch = tolvane::schematic;
namespace sexp = tolvane::sexp;

constexpr int kRuns = 5;

template <typename F>
double median_ms(F&& f, int runs = kRuns) {
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    auto t1 = std::chrono::steady_clock::now();
    times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
  }
  std::sort(times.begin(), times.end());
  return times[times.size() / 2];
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (static_cast<unsigned char>(c) >= 0x20) out += c;
  }
  return out + "\"";
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

// The item text with its Value field set; the generated fields hold no escapes.
std::string with_value(std::string_view item, std::string_view value) {
  static constexpr std::string_view kField = "(property \"Value\" \"";
  std::string out(item);
  std::size_t at = out.find(kField);
  if (at == std::string::npos) return out;
  std::size_t start = at + kField.size();
  std::size_t end = out.find('"', start);
  out.replace(start, end - start, value);
  return out;
}

// The item text with its own position moved right by dx.
std::string moved(std::string_view item, double dx) {
  std::string out(item);
  std::size_t at = out.find("(at ");
  if (at == std::string::npos) return out;
  std::size_t x_start = at + 4;
  std::size_t x_end = out.find(' ', x_start);
  double x = std::strtod(out.c_str() + x_start, nullptr) + dx;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.4f", x);
  out.replace(x_start, x_end - x_start, buf);
  return out;
}

volatile std::size_t g_sink = 0;

int bench_file(const fs::path& original, const fs::path& scratch) {
  std::string name = json_string(original.string());
  std::string text;
  if (!read_file(original, text)) {
    std::fprintf(stderr, "sch-bench: cannot read %s\n", original.string().c_str());
    return 1;
  }
  fs::path path = scratch / original.filename();
  fs::copy_file(original, path, fs::copy_options::overwrite_existing);

  auto copy = sexp::SheetWorkingCopy::open(text);
  if (!copy) {
    std::fprintf(stderr, "sch-bench: %s: %s\n", original.string().c_str(), copy.error().message().c_str());
    return 1;
  }
  // The working copy numbers items as the listing does, so the listing gives
  // each numbered item its kind and UUID.
  auto listed = sexp::schematic_top_level_items(text);
  if (!listed) {
    std::fprintf(stderr, "sch-bench: %s: %s\n", original.string().c_str(), listed.error().message().c_str());
    return 1;
  }
  std::vector<std::size_t> symbols;
  std::unordered_map<std::string, std::size_t> by_uuid;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& item = (*listed)[i];
    if (item.uuid) by_uuid.try_emplace(*item.uuid, i);
    if (item.kind == "symbol" && item.uuid) symbols.push_back(i);
  }
  if (symbols.empty()) {
    std::fprintf(stderr, "sch-bench: %s holds no placed symbol\n", original.string().c_str());
    return 1;
  }

  // Model: load time, memory held, memory at the peak of loading.
  double load_ms = median_ms([&] {
    auto m = sch::parse_schematic_document(path, text);
    g_sink = g_sink + (m ? m->symbols.size() : 0);
  });
  std::printf("{\"file\":%s,\"bytes\":%zu,\"symbols\":%zu,\"step\":\"model_load\",\"ms\":%.2f}\n", name.c_str(),
              text.size(), symbols.size(), load_ms);
  {
    std::string input = text;
    std::size_t before = g_live.load();
    std::size_t chunks_before = g_live_chunks.load();
    g_peak.store(before);
    auto m = sch::parse_schematic_document(path, std::move(input));
    std::size_t held = g_live.load() - before;
    std::size_t chunks = g_live_chunks.load() - chunks_before;
    std::size_t peak = g_peak.load() - before;
    std::printf(
        "{\"file\":%s,\"step\":\"model_memory\",\"bytes\":%zu,\"per_file_byte\":%.2f,"
        "\"with_allocator_per_file_byte\":%.2f,\"peak_per_file_byte\":%.2f}\n",
        name.c_str(), held, double(held) / double(text.size()), double(chunks) / double(text.size()),
        double(peak) / double(text.size()));
  }

  {
    auto m = sch::read_schematic_document(path);
    if (!m || !sch::save_schematic(*m)) {
      std::fprintf(stderr, "sch-bench: %s: the model cannot save\n", original.string().c_str());
      return 1;
    }
    double save_ms = median_ms([&] { g_sink = g_sink + sch::save_schematic(*m).has_value(); });
    std::printf("{\"file\":%s,\"step\":\"model_save_unchanged\",\"ms\":%.2f}\n", name.c_str(), save_ms);
    double move_ms = median_ms([&] {
      sch::translate_symbol(m->symbols.front(), 1.27, 0);
      g_sink = g_sink + sch::save_schematic(*m).has_value();
    });
    std::printf("{\"file\":%s,\"step\":\"model_move_symbol\",\"ms\":%.2f}\n", name.c_str(), move_ms);
  }

  // The document layer works on the text as KiCad wrote it.
  fs::copy_file(original, path, fs::copy_options::overwrite_existing);
  std::string uuid(*(*listed)[symbols.front()].uuid);
  double command_move_ms = median_ms([&] {
    std::string now;
    read_file(path, now);
    auto items = sexp::schematic_top_level_items(now);
    auto item = sexp::find_item_by_uuid(*items, uuid);
    auto cmd = sexp::replace_item_command(now, uuid, moved(item->text, 1.27), "Move");
    g_sink = g_sink + (cmd && sexp::run_schematic_command(path, *cmd).has_value());
  });
  std::printf("{\"file\":%s,\"step\":\"command_move_symbol\",\"ms\":%.2f}\n", name.c_str(), command_move_ms);

  fs::copy_file(original, path, fs::copy_options::overwrite_existing);
  for (std::size_t k : {std::size_t{1}, std::size_t{100}, std::size_t{1000}, symbols.size()}) {
    if (k > symbols.size()) continue;
    std::optional<sexp::SchematicCommand> cmd;
    double build_ms = median_ms([&] {
      auto c = sexp::SheetWorkingCopy::open(text);
      for (std::size_t n = 0; n < k; ++n) {
        std::size_t item = symbols[n];
        c->set_item_text(item, with_value(c->item_text(item), "4k7"));
      }
      std::vector<sexp::SchematicItemChange> changes;
      for (std::size_t n = 0; n < k; ++n) {
        const auto& item = (*listed)[symbols[n]];
        changes.push_back({*item.uuid, std::string(item.text), std::string(c->item_text(symbols[n])),
                           sexp::ItemPlacement::at_end()});
      }
      auto built = sexp::command_from_changes(text, *listed, "Set values", std::move(changes));
      if (!built) std::fprintf(stderr, "sch-bench: %s\n", built.error().message().c_str());
      cmd = built ? std::optional(std::move(*built)) : std::nullopt;
    });
    if (!cmd) return 1;
    double apply_ms = median_ms([&] {
      auto applied = sexp::apply_schematic_command(path.string(), text, *cmd);
      g_sink = g_sink + (applied ? applied->new_text.size() : 0);
    });
    double run_ms = median_ms(
        [&] {
          fs::copy_file(original, path, fs::copy_options::overwrite_existing);
          auto ran = sexp::run_schematic_command(path, *cmd);
          if (!ran) std::fprintf(stderr, "sch-bench: %s\n", ran.error().message().c_str());
        },
        3);
    std::printf(
        "{\"file\":%s,\"step\":\"property_command\",\"changes\":%zu,\"build_ms\":%.2f,\"apply_ms\":%.2f,"
        "\"run_ms\":%.2f}\n",
        name.c_str(), k, build_ms, apply_ms, run_ms);
  }

  std::size_t assignments = std::min<std::size_t>(4000, symbols.size());
  double values_ms = median_ms([&] {
    auto c = sexp::SheetWorkingCopy::open(text);
    for (std::size_t n = 0; n < assignments; ++n) {
      std::size_t item = by_uuid.at(*(*listed)[symbols[n]].uuid);
      c->set_item_text(item, with_value(c->item_text(item), "R" + std::to_string(n)));
    }
    g_sink = g_sink + c->text().size();
  });
  std::printf("{\"file\":%s,\"step\":\"working_copy_values\",\"assignments\":%zu,\"ms\":%.2f}\n", name.c_str(),
              assignments, values_ms);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sch-bench FILE.kicad_sch...\n");
    return 2;
  }
  fs::path scratch = fs::temp_directory_path() / ("sch-bench-" + std::to_string(std::random_device{}()));
  fs::create_directories(scratch);
  int status = 0;
  for (int i = 1; i < argc; ++i) status |= bench_file(argv[i], scratch);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  std::printf("{\"peak_heap_bytes\":%zu}\n", g_peak.load());
  return status;
}
