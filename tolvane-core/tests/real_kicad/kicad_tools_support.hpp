// The server, its tools and a real KiCad: the shared tool-call frame whose
// kicad-cli is the KiCad under test, with private temporary and state folders, and small
// readers of what KiCad's own exports hold (a PDF's pages, a Gerber file's
// attributes, a CSV's rows) that do not use tolvane's code.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../support/tool_call.hpp"
#include "tolvane_core/kicad/chosen_kicad.hpp"
#include "tolvane_core/kicad/cli/runner.hpp"
#include "tolvane_core/tool/json.hpp"
#include "tolvane_core/router/meta_tools.hpp"
#include "tolvane_testing/kicad.hpp"
#include "tolvane_testing/support.hpp"

namespace kicad_tools {

namespace fs = std::filesystem;
namespace kit = tolvane::test::kicad;
using tolvane::core::json;

// The private temporary and state folders of a rig, set before its server
// is made and put back after it is gone.
class RigFolders {
 protected:
  RigFolders() : tmpdir_("TMPDIR", tmp_.path().c_str()), state_("TOLVANE_STATE_DIR", (tmp_ / "state").string()) {}

 private:
  tolvane::test::TempDir tmp_;
  tolvane::test::ScopedEnv tmpdir_;
  tolvane::test::ScopedEnv state_;
};

// One server whose kicad-cli is `kicad`'s, with the toolsets named loaded,
// called as tests/support/tool_call.hpp calls. That KiCad is the one chosen,
// as start-up chooses the configured one, with its stock libraries (the
// chroot's for KiCad 10, which sit beside no `bin` folder of its wrappers).
class ToolRig : private RigFolders, public tolvane::test::ToolCall {
 public:
  ToolRig(const kit::Kicad& kicad, std::initializer_list<const char*> toolsets) : ToolCall({}) {
    tolvane::core::cli::forget_kicad_cli_versions_for_testing();
    context().options.kicad_cli = kicad.cli.string();
    tolvane::core::ChosenKicad chosen;
    chosen.program = kicad.cli;
    chosen.major = kicad.major;
    chosen.version_text = kicad.version_text;
    chosen.stock_roots = {kicad.share};
    tolvane::core::set_chosen_kicad_for_testing(chosen);
    context().meta_tool_validators = tolvane::core::compile_meta_tool_validators();
    for (const char* name : toolsets)
      EXPECT_TRUE(tolvane::core::call_meta_tool("load_toolset", json{{"name", name}}, shared())) << name;
  }
  ~ToolRig() { tolvane::core::set_chosen_kicad_for_testing(std::nullopt); }
  ToolRig(const ToolRig&) = delete;
  ToolRig& operator=(const ToolRig&) = delete;
};

// One call of a tool: its name and its arguments (the sheet's path added by
// the case).
struct ToolStep {
  const char* tool;
  json args;
};

inline std::string read_bytes(const fs::path& p) {
  return tolvane::test::read_text(p);
}

// KiCad's net of every pin of a design ("R1.2" -> "/A"); the test fails
// where kicad-cli does.
inline std::map<std::string, std::string> pin_nets(const kit::Kicad& kicad, const fs::path& sch) {
  auto n = kit::netlist(kicad, sch);
  EXPECT_TRUE(n) << (n ? std::string() : n.error());
  return n ? n->pin_net() : std::map<std::string, std::string>{};
}

// The page count a PDF's page tree declares: the largest /Count of its
// /Type /Pages objects (the root's counts every page); 0 when none is found.
inline int pdf_page_count(const fs::path& pdf) {
  const std::string bytes = read_bytes(pdf);
  if (!bytes.starts_with("%PDF-")) return 0;
  int pages = 0;
  static const std::regex kCount(R"(/Type\s*/Pages[^>]*?/Count\s+(\d+)|/Count\s+(\d+)[^>]*?/Type\s*/Pages)");
  for (std::sregex_iterator it(bytes.begin(), bytes.end(), kCount), end; it != end; ++it) {
    const std::string n = (*it)[1].matched ? (*it)[1].str() : (*it)[2].str();
    pages = std::max(pages, std::stoi(n));
  }
  return pages;
}

// The X2 file attributes (%TF.<name>,<value>*%) of a Gerber file.
inline std::map<std::string, std::string> gerber_attributes(const fs::path& gerber) {
  std::map<std::string, std::string> out;
  std::istringstream lines(read_bytes(gerber));
  static const std::regex kAttribute(R"(^%TF\.([A-Za-z]+),(.*)\*%\s*$)");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (std::regex_match(line, m, kAttribute)) out[m[1]] = m[2];
  }
  return out;
}

// Whether a Gerber file is complete: it ends with M02 (end of file).
inline bool gerber_complete(const fs::path& gerber) {
  std::string bytes = read_bytes(gerber);
  while (!bytes.empty() && (bytes.back() == '\n' || bytes.back() == '\r')) bytes.pop_back();
  return bytes.ends_with("M02*");
}

// CSV rows split at commas outside quotes; quotes removed.
inline std::vector<std::vector<std::string>> csv_rows(const fs::path& csv) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream lines(read_bytes(csv));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    std::vector<std::string> cells(1);
    bool quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      else if (c == ',' && !quoted) cells.emplace_back();
      else cells.back().push_back(c);
    }
    rows.push_back(std::move(cells));
  }
  return rows;
}

// KiCad's ERC errors of a design by kind ("label_dangling": 2).
inline std::map<std::string, int> erc_error_kinds(const kit::Kicad& kicad, const fs::path& root) {
  std::map<std::string, int> kinds;
  auto report = kit::erc_report(kicad, root);
  EXPECT_TRUE(report) << report.error();
  if (!report) return kinds;
  for (const json& sheet : report->value("sheets", json::array()))
    for (const json& v : sheet.value("violations", json::array()))
      if (v.value("severity", "") == "error") ++kinds[v.value("type", "")];
  return kinds;
}

// A case judged by each KiCad on copies of fixture folders, made in a
// temporary folder of its own.
class FixtureCopies : public ::testing::TestWithParam<kit::Version> {
 protected:
  // A copy of the folder `from` as the folder `as`.
  fs::path copy(const fs::path& from, const std::string& as) {
    const fs::path into = dir_.path() / as;
    fs::create_directories(into);
    fs::copy(from, into, fs::copy_options::recursive);
    return into;
  }
  tolvane::test::TempDir dir_;
};

}  // namespace kicad_tools
