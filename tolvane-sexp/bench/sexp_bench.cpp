// sexp-bench FILE...: parses each file with the engine's parser and prints
// one JSON line per file, then the process's peak resident memory.
//
//   {"file":"board.kicad_pcb","bytes":7340032,"nodes":1234567,"parse_ms":21.4}
//   {"peak_rss_kb":30120}
//
// The parse time is the median of several runs. A file that cannot be read or
// parsed is named on standard error and makes the exit status non-zero.
//
// With --queries first, each file also gets one line per board reader,
// {"file":…,"query":"footprint_pad_nets","ms":…}, the median of several runs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tolvane_sexp/board_geometry.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/board_tables.hpp"
#include "tolvane_sexp/parser.hpp"
#include "tolvane_sexp/query.hpp"

namespace {

constexpr int kRuns = 7;

template <typename F>
double median_ms(F&& f) {
  std::vector<double> times;
  for (int r = 0; r < kRuns; ++r) {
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
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", u);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

bool read_file(const char* path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  auto size = in.tellg();
  if (size < 0) return false;
  out.resize(static_cast<std::size_t>(size));
  in.seekg(0);
  in.read(out.data(), size);
  return static_cast<bool>(in);
}

volatile std::size_t g_sink = 0;

void run_queries(const char* file, tolvane::sexp::SexpNode root) {
  using namespace tolvane::sexp;
  std::string name = json_string(file);
  auto line = [&](const char* query, double ms) {
    std::printf("{\"file\":%s,\"query\":\"%s\",\"ms\":%.3f}\n", name.c_str(), query, ms);
  };
  line("footprint_pad_nets", median_ms([&] { g_sink = g_sink + footprint_pad_nets(root).pads_by_net.size(); }));
  line("board_item_uuid_index", median_ms([&] { g_sink = g_sink + board_item_uuid_index(root).size(); }));
  line("board_inventory", median_ms([&] { g_sink = g_sink + board_inventory(root).items.size(); }));
  line("footprint_outline", median_ms([&] { g_sink = g_sink + footprint_outline(root).boxes.size(); }));
  line("board_net_table", median_ms([&] { g_sink = g_sink + board_net_table(root).size(); }));
  line("board_uses_net_names", median_ms([&] { g_sink = g_sink + board_uses_net_names(root); }));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: sexp-bench FILE...\n");
    return 2;
  }
  int status = 0;
  bool queries = false;
  int first = 1;
  if (std::string(argv[1]) == "--queries") {
    queries = true;
    first = 2;
  }
  for (int a = first; a < argc; ++a) {
    std::vector<double> times;
    std::size_t nodes = 0;
    std::size_t bytes = 0;
    bool ok = true;
    for (int r = 0; r < kRuns && ok; ++r) {
      // Each run reads the file afresh outside the timed region and hands the
      // text to the parser, as a caller that read the file does; so the peak
      // memory is one text and one tree, not a spare copy of the text.
      std::string text;
      if (!read_file(argv[a], text)) {
        std::fprintf(stderr, "sexp-bench: cannot read %s\n", argv[a]);
        ok = false;
        break;
      }
      bytes = text.size();
      auto t0 = std::chrono::steady_clock::now();
      auto tree = tolvane::sexp::sexp_parse_owned(std::move(text));
      auto t1 = std::chrono::steady_clock::now();
      if (!tree) {
        std::string msg = tree.error().message();
        std::fprintf(stderr, "sexp-bench: %s does not parse: %s\n", argv[a], msg.c_str());
        ok = false;
        break;
      }
      nodes = tree->node_count();
      times.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      if (queries && r == kRuns - 1) run_queries(argv[a], tree->root());
    }
    if (!ok) {
      status = 1;
      continue;
    }
    std::sort(times.begin(), times.end());
    double median = times[times.size() / 2];
    std::printf("{\"file\":%s,\"bytes\":%zu,\"nodes\":%zu,\"parse_ms\":%.3f}\n", json_string(argv[a]).c_str(), bytes,
                nodes, median);
  }
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("{\"peak_rss_kb\":%ld}\n", ru.ru_maxrss);
  return status;
}
