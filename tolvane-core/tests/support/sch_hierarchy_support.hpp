// Small hierarchical designs for the sheet-tool tests, written as KiCad 9
// writes them (tab-indented, one item per block), so that each test states
// only the sheets, pins and labels it is about.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tolvane_core/mcp/pipeline.hpp"
#include "tolvane_core/graph/design_graph_cache.hpp"
#include "tolvane_core/router/router.hpp"
#include "tolvane_core/tool/server_context.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tool_call.hpp"
#include "tolvane_testing/support.hpp"
#include "tolvane_testing/path_file_system.hpp"

namespace tolvane::test::hierarchy {

struct Pin {
  std::string name;
  double x = 0;
  double y = 0;
  std::string angle = "0";  // written as given; "" leaves the angle out
  std::string shape = "input";
};

struct Instance {
  std::string project;
  std::string path;
  std::string page;
};

struct SheetSpec {
  std::string name;
  std::string file;
  std::string uuid;
  double x = 50;
  double y = 50;
  double width = 80;
  double height = 50;
  std::vector<Pin> pins;
  std::vector<Instance> instances;
};

inline std::string n(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

inline std::string font_effects(const std::string& indent, const char* justify) {
  return indent + "(effects\n" + indent + "\t(font\n" + indent + "\t\t(size 1.27 1.27)\n" + indent + "\t)\n" +
         indent + "\t(justify " + justify + ")\n" + indent + ")\n";
}

inline std::string sheet(const SheetSpec& s) {
  std::string out = "\t(sheet\n\t\t(at " + n(s.x) + " " + n(s.y) + ")\n\t\t(size " + n(s.width) + " " +
                    n(s.height) +
                    ")\n\t\t(exclude_from_sim no)\n\t\t(in_bom yes)\n\t\t(on_board yes)\n\t\t(dnp no)\n"
                    "\t\t(fields_autoplaced yes)\n\t\t(stroke\n\t\t\t(width 0.1524)\n\t\t\t(type solid)\n\t\t)\n"
                    "\t\t(fill\n\t\t\t(color 0 0 0 0.0000)\n\t\t)\n\t\t(uuid \"" +
                    s.uuid + "\")\n";
  out += "\t\t(property \"Sheetname\" \"" + s.name + "\"\n\t\t\t(at " + n(s.x) + " " + n(s.y - 0.7116) + " 0)\n" +
         font_effects("\t\t\t", "left bottom") + "\t\t)\n";
  out += "\t\t(property \"Sheetfile\" \"" + s.file + "\"\n\t\t\t(at " + n(s.x) + " " + n(s.y + s.height + 0.5884) +
         " 0)\n" + font_effects("\t\t\t", "left top") + "\t\t)\n";
  int k = 0;
  for (const Pin& p : s.pins) {
    std::string at = "(at " + n(p.x) + " " + n(p.y) + (p.angle.empty() ? "" : " " + p.angle) + ")";
    out += "\t\t(pin \"" + p.name + "\" " + p.shape + "\n\t\t\t" + at + "\n\t\t\t(uuid \"" + s.uuid.substr(0, 24) +
           std::to_string(900000000000LL + ++k) + "\")\n" + font_effects("\t\t\t", "right") + "\t\t)\n";
  }
  if (!s.instances.empty()) {
    out += "\t\t(instances\n";
    for (const Instance& i : s.instances) {
      out += "\t\t\t(project \"" + i.project + "\"\n\t\t\t\t(path \"" + i.path + "\"\n\t\t\t\t\t(page \"" + i.page +
             "\")\n\t\t\t\t)\n\t\t\t)\n";
    }
    out += "\t\t)\n";
  }
  return out + "\t)\n";
}

inline std::string hierarchical_label(const std::string& text, double x, double y) {
  static int counter = 0;
  char uuid[48];
  std::snprintf(uuid, sizeof uuid, "7a5e0000-0000-4000-8000-%012x", ++counter);
  return "\t(hierarchical_label \"" + text + "\"\n\t\t(shape input)\n\t\t(at " + n(x) + " " + n(y) +
         " 180)\n\t\t(fields_autoplaced yes)\n" + font_effects("\t\t", "right") + "\t\t(uuid \"" + uuid +
         "\")\n\t)\n";
}

// A whole file: the KiCad 9 header with the root UUID (none when empty), the
// items, and the root's own page block.
inline std::string schematic(const std::string& root_uuid, const std::vector<std::string>& items,
                             bool with_paper = true) {
  std::string out = "(kicad_sch\n\t(version 20250114)\n\t(generator \"eeschema\")\n\t(generator_version \"9.0\")\n";
  if (!root_uuid.empty()) out += "\t(uuid \"" + root_uuid + "\")\n";
  if (with_paper) out += "\t(paper \"A4\")\n";
  out += "\t(lib_symbols)\n";
  for (const std::string& item : items) out += item;
  out += "\t(sheet_instances\n\t\t(path \"/\"\n\t\t\t(page \"1\")\n\t\t)\n\t)\n\t(embedded_fonts no)\n)\n";
  return out;
}

inline std::string uuid_of(int k) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "5bee0000-0000-4000-8000-%012d", k);
  return buf;
}

inline SheetSpec spec(std::string name, std::string file, int uuid) {
  SheetSpec s;
  s.name = std::move(name);
  s.file = std::move(file);
  s.uuid = uuid_of(uuid);
  return s;
}

inline const std::string kRoot = "5bee0000-0000-4000-8000-00000000aaaa";

// The toolset loaded into a server of its own, in a state folder and a
// design folder of the test's own.
class ToolTest : public ::testing::Test {
 protected:
  using json = core::json;
  void SetUp() override {
    // No kicad-cli: new files get the fallback format, KiCad 9's.
    core::ServerOptions options;
    options.kicad_cli = (dir_ / "no-kicad-cli").string();
    tools_.emplace(std::initializer_list<std::string_view>{"sch_hierarchy"}, std::move(options));
  }
  // The structured error of a refused call (discarded JSON for a plain-text refusal).
  json refused(const std::string& name, json args) {
    core::CallToolResult r = tools_->call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    return json::parse(*r.first_text(), nullptr, false);
  }
  std::string write(const std::string& name, const std::string& text) {
    std::filesystem::path p = dir_ / name;
    std::filesystem::create_directories(p.parent_path());
    write_text(p, text);
    return p.string();
  }
  std::string read(const std::string& path) { return read_text(path); }

  IsolatedState state_;
  TempDir dir_{"tolvane-hierarchy"};
  std::optional<ToolCall> tools_;
};

}  // namespace tolvane::test::hierarchy

namespace tolvane::test::hierarchy {

// Another writer puts `text` into `file` just before the n-th lock of the
// given mode (counted from 1) that is taken while this file system is in use.
class WriterAtLock : public tolvane::test::PathFileSystem {
 public:
  WriterAtLock(std::filesystem::path file, std::string text, bool exclusive, int nth = 1)
      : file_(std::move(file)), text_(std::move(text)), exclusive_(exclusive), nth_(nth) {}
  platform::SysResult<void> lock(platform::FileHandle handle, bool exclusive) override {
    if (exclusive == exclusive_ && ++seen_ == nth_) write_text(file_, text_);
    return platform::FileSystem::lock(handle, exclusive);
  }
  bool fired() const { return seen_ >= nth_; }

 private:
  std::filesystem::path file_;
  std::string text_;
  bool exclusive_;
  int nth_;
  int seen_ = 0;
};

// Another writer puts `text` into `file` just after a writer of this system
// has let go of it: when the file's lock file loses its name, which its last
// holder takes away as it releases the lock (removing the file, or on
// Windows renaming it aside first).
class WriterAfterRelease : public tolvane::test::PathFileSystem {
 public:
  WriterAfterRelease(std::filesystem::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}
  platform::SysResult<void> remove_file(const std::filesystem::path& p) override {
    auto removed = platform::FileSystem::remove_file(p);
    if (removed) released(p);
    return removed;
  }
  platform::SysResult<void> rename_noreplace(const std::filesystem::path& from,
                                             const std::filesystem::path& to) override {
    auto renamed = platform::FileSystem::rename_noreplace(from, to);
    if (renamed) released(from);
    return renamed;
  }
  bool fired() const { return fired_; }

 private:
  void released(const std::filesystem::path& p) {
    if (fired_ || p.filename() != "~" + file_.filename().string() + ".tolvane.lck") return;
    fired_ = true;
    write_text(file_, text_);
  }
  std::filesystem::path file_;
  std::string text_;
  bool fired_ = false;
};

}  // namespace tolvane::test::hierarchy
