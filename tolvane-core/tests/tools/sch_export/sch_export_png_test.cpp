// PNG renders of sheets and visual baselines against the kicad-cli stand-in:
// the arguments kicad-cli gets, the written file and the inline image, the
// width argument, the refusal of visible text, the baseline store and its
// record, PASS/DRIFT at the threshold, the stale-renderer warning, unusable
// records, and failed writes that leave the earlier PNG and baseline pair.
#include <gtest/gtest.h>

#include <cerrno>

#include "../../../src/tools/sch_export/export_tools.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/sch_sheet_support.hpp"
#include "../../support/tool_call.hpp"
#include "tolvane_platform/fileio.hpp"
#include "tolvane_render/png.hpp"
#include "tolvane_render/raster.hpp"
#include "tolvane_sexp/digest.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace cli_test;
namespace sch = tolvane::test::sch;

namespace {

// A null pointer gives a null json and malformed text gives a discarded value instead of an
// exception, so a bad reply shows up as a failed comparison in the calling test.
json parse(const std::string* text) { return text ? json::parse(*text, nullptr, false) : json(); }

// Collects six bits per character in acc and emits a byte whenever eight or more are waiting; bits
// counts those not yet emitted. For "TWE=", T (19) and W (22) give acc 1238 with 12 bits, so 1238
// >> 4 is 77, 'M'. E (4) then makes 79236 with 10 bits, and the low byte of 79236 >> 2 is 97, 'a'.
std::string base64_decode(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  int bits = 0, acc = 0;
  for (char c : in) {
    // Decoding ends at the first '=', so missing or extra padding goes unnoticed here. The inline
    // test therefore checks separately that the length is a multiple of four.
    if (c == '=') break;
    int v = value(c);
    // The URL-safe characters '-' and '_' fail here too. This has to be an EXPECT, because a fatal
    // ASSERT cannot be used in a function that returns a value.
    EXPECT_GE(v, 0) << "not standard Base64: " << c;
    acc = acc << 6 | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

// A 100 × 50 drawing: the black rectangles, then the white ones over them,
// each (x, y, width, height) in whole pixels so every pixel is exactly
// black or white at width 100.
std::string blocks(const std::vector<std::array<int, 4>>& black, const std::vector<std::array<int, 4>>& white = {}) {
  // The text element is fully transparent, so each drawing also shows that hidden text is
  // accepted, unlike the visible text refused in VisibleTextIsRefusedAndNothingIsWritten.
  std::string out =
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"50\" viewBox=\"0 0 100 50\">"
      "<text opacity=\"0\" x=\"1\" y=\"1\">R1</text>";
  auto rect = [&](const std::array<int, 4>& r, const char* fill) {
    out += "<rect x=\"" + std::to_string(r[0]) + "\" y=\"" + std::to_string(r[1]) + "\" width=\"" +
           std::to_string(r[2]) + "\" height=\"" + std::to_string(r[3]) + "\" fill=\"" + fill + "\"/>";
  };
  for (const auto& r : black) rect(r, "#000");
  // SVG paints in document order, so the white rectangles must come last to erase parts of the
  // black ones.
  for (const auto& r : white) rect(r, "#fff");
  return out + "</svg>";
}

// Describes a Scenario with a single exported file holding this SVG. The result is an ordinary
// json object, so a test can add further keys before building the Scenario, as the link test does.
json svg_files(const std::string& svg) { return json{{"files", {{"{stem}.svg", svg}}}}; }

class SheetPng : public ::testing::Test {
 protected:
  void SetUp() override {
    tools_.context().options.kicad_cli = standin();
    write_file(sheet, sch::sheet_text({}));
  }
  // googletest calls this after the test body even when an ASSERT ended it early, and before the
  // members are destroyed, so tmp still exists and each test of the fixture also checks for
  // leftovers.
  void TearDown() override {
    // Every call's temporary folder and kicad-cli's staging folder are gone.
    EXPECT_EQ(entries(tmp.path()), std::vector<std::string>{});
  }
  // A refusal's text, which is its only item: no image comes with it.
  std::string error_text(const std::string& name, json args) {
    CallToolResult r = tools_.call(name, args);
    EXPECT_TRUE(r.is_error) << name << " " << args.dump() << " -> " << *r.first_text();
    EXPECT_EQ(r.content.size(), 1u);
    // The text is returned unparsed because some refusals are plain sentences and others are JSON;
    // callers that expect JSON parse it themselves or use refusal_message.
    return r.first_text() ? *r.first_text() : std::string();
  }
  // The message of a tool error (handler failures included).
  std::string refusal_message(const std::string& name, json args) {
    // Text that is not a JSON object with a message falls through to dump(), so the caller's
    // comparison fails and shows a value instead of throwing. Plain-text refusals have to be read
    // with error_text.
    json e = json::parse(error_text(name, std::move(args)), nullptr, false);
    return e.is_object() && e.contains("message") ? e["message"].get<std::string>() : e.dump();
  }

  // Declaration order matters from here on. The folders must exist before the environment guards
  // and the paths that are built from them, and tools_ comes after both guards so that it is
  // constructed with the variables already set. Destruction runs in reverse, so the variables are
  // released before the folders go.
  TempFolder t;
  TempFolder tmp;
  EnvGuard tmpdir{tolvane::test::kTempDirVariable, tmp.path().c_str()};
  tolvane::test::ScopedEnv state_{"TOLVANE_STATE_DIR", (t / "state").string()};
  tolvane::test::ToolCall tools_{{"sch_export"}};
  const fs::path sheet = t / "project/sheets/power.kicad_sch";
  // Always the .tolvane/baselines folder beside the sheet; the picture and its record in it share
  // the sheet's stem, here power.png and power.json.
  const fs::path store = t / "project/sheets/.tolvane/baselines";
};

// Fails every write and every rename through the platform file system.
class FailingFiles : public platform::FileSystem {
 public:
  // Reports EIO without passing any byte on, which is how a test makes an output fail part way
  // through a call that has otherwise succeeded.
  platform::SysResult<std::size_t> write(platform::FileHandle, const char*, std::size_t) override {
    return std::unexpected(EIO);
  }
};

// ---- render_schematic_png ----

TEST_F(SheetPng, RendersBesideTheSchematicThroughKicadCliSvg) {
  Scenario s;  // the stand-in draws the sheet: A4 paper
  CallToolResult r = tools_.call("render_schematic_png", {{"schematic", sheet.string()}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  ASSERT_EQ(r.content.size(), 1u) << "no image item unless asked";
  const fs::path png = t / "project/sheets/power.png";
  const std::string bytes = read_file(png);
  // Whole objects are compared, so an extra or renamed key fails as well. The height follows from
  // landscape A4, 297 by 210 mm: 1600 * 210 / 297 is 1131.3, giving 1131.
  EXPECT_EQ(parse(r.first_text()), (json{{"height_px", 1131},
                                         {"monochrome", false},
                                         {"png_bytes", bytes.size()},
                                         {"rendered", png.string()},
                                         {"width_px", 1600}}));
  auto image = render::decode_png(bytes);
  ASSERT_TRUE(image) << image.error().describe();
  EXPECT_EQ(image->width, 1600u);
  EXPECT_EQ(image->height, 1131u);
  ASSERT_EQ(s.runs().size(), 1u);
  const std::vector<std::string> run = s.runs()[0];
  ASSERT_EQ(run.size(), 6u);
  // Argument 4 is left out because the staging folder's name is not fixed; only its leading part
  // is checked below.
  EXPECT_EQ((std::vector<std::string>{run[0], run[1], run[2], run[3], run[5]}),
            (std::vector<std::string>{"sch", "export", "svg", "--output", sheet.string()}));
  EXPECT_TRUE(run[4].starts_with((tmp.path() / ".tolvane-export-").string()))
      << "staged in the system temporary folder: " << run[4];
  // Only the PNG has joined the schematic, so the intermediate SVG was never left in the project
  // folder.
  EXPECT_EQ(entries(t / "project/sheets"), (std::vector<std::string>{"power.kicad_sch", "power.png"}));
}

TEST_F(SheetPng, InlineReturnsTheWrittenBytesAsBase64) {
  Scenario s(json{{"files", {{"{stem}.svg", {{"fixture", "sch_root.svg"}}}}}});  // kicad-cli's own form
  const fs::path out = t / "renders/new/p.png";
  // The smallest width, 1, still has to give a height of 1 and not 0. The output folder does not
  // exist beforehand, so the call must create it.
  CallToolResult r = tools_.call("render_schematic_png", {{"schematic", sheet.string()},
                                                   {"output", out.string()},
                                                   {"inline", true},
                                                   {"monochrome", true},
                                                   {"width_px", 1}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(parse(r.first_text()), (json{{"height_px", 1},
                                         {"monochrome", true},
                                         {"png_bytes", read_file(out).size()},
                                         {"rendered", out.string()},
                                         {"width_px", 1}}));
  const Content& image = r.content[1];
  EXPECT_EQ(image.type, Content::Type::Image);
  EXPECT_EQ(image.mime_type, "image/png");
  // Comparing with the file on disk, rather than decoding the picture, shows that the inline image
  // and the written PNG are the same bytes.
  EXPECT_EQ(base64_decode(image.data), read_file(out));
  EXPECT_EQ(image.data.size() % 4, 0u) << "padded";
  ASSERT_EQ(s.runs().size(), 1u);
  // Without the flag this position holds the schematic path, as the first test checks, so the flag
  // goes in before it.
  EXPECT_EQ(s.runs()[0].at(5), "--black-and-white") << "after the staged --output folder";
}

TEST_F(SheetPng, WidthIsAnIntegerFromOneTo4096) {
  // These are integers below the range, and the complete reply is pinned for them: field, kind,
  // reason and message.
  for (int width : {0, -1}) {
    Scenario s;
    json e = json::parse(error_text("render_schematic_png", {{"schematic", sheet.string()}, {"width_px", width}}));
    EXPECT_EQ(e, (json{{"error", {{"field", "width_px"}, {"kind", "invalid_argument"}, {"reason", "must be an integer in 1..=4096"}}},
                       {"message", "Argument 'width_px' must be an integer between 1 and 4096"}}))
        << width;
    // No recorded run means the width was refused before kicad-cli was started, not after an
    // export that was then thrown away.
    EXPECT_TRUE(s.runs().empty());
  }
  // Refused by the schema or by the handler, never rendered.
  for (const json& width : {json(1600.5), json("800"), json(4097)}) {
    Scenario s;
    json e = json::parse(error_text("render_schematic_png", {{"schematic", sheet.string()}, {"width_px", width}}));
    // Only the kind and the field are compared, since the wording may depend on whether the schema
    // or the handler refused the value.
    EXPECT_EQ(e["error"]["kind"], "invalid_argument") << width;
    EXPECT_EQ(e["error"]["field"], "width_px") << width;
    EXPECT_TRUE(s.runs().empty());
  }
  Scenario s;
  json r = tools_.ok("render_schematic_png", {{"schematic", sheet.string()}, {"width_px", 4096}});
  // The upper bound is inclusive. On A4 it gives 4096 * 210 / 297 = 2896.2, so 2896 rows.
  EXPECT_EQ(r["width_px"], 4096);
  EXPECT_EQ(r["height_px"], 2896);
}

// The default output is the schematic's path with its extension replaced by .png. When there is no
// extension to replace, .png has to be added, or the output would be the schematic itself.
TEST_F(SheetPng, AnOutputWithoutAnExtensionGetsPng) {
  Scenario s;
  const fs::path bare = t / "project/power";
  write_file(bare, sch::sheet_text({}));
  EXPECT_EQ(tools_.ok("render_schematic_png", {{"schematic", bare.string()}, {"width_px", 10}})["rendered"],
            (t / "project/power.png").string());
}

TEST_F(SheetPng, VisibleTextIsRefusedAndNothingIsWritten) {
  const fs::path png = t / "project/sheets/power.png";
  // A marker that is not a PNG, so any write to the output would be visible in the comparison at
  // the end.
  write_file(png, "earlier");
  Scenario s(svg_files("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"10\" height=\"10\"><text>R1</text></svg>"));
  // This refusal is plain text, hence error_text. The runs of spaces inside it belong to the
  // message and are compared byte for byte.
  EXPECT_EQ(error_text("render_schematic_png", {{"schematic", sheet.string()}}),
            "kicad-cli exported the sheet but rasterization refused it: SVG contains visible <text> elements; "
            "rendering them requires              fonts and is not deterministic. KiCad schematic exports draw   "
            "           text as stroke-font paths.");
  EXPECT_EQ(read_file(png), "earlier");
}

TEST_F(SheetPng, ExportFailuresAreHandlerErrorsAndWriteNothing) {
  Scenario s;
  EXPECT_EQ(refusal_message("render_schematic_png", {{"schematic", (t / "missing.kicad_sch").string()}}),
            "Tool error: kicad-cli exited with 3:\nstderr:\nFailed to load schematic file");
  EXPECT_FALSE(fs::exists(t / "missing.png"));
}

TEST_F(SheetPng, AFailedWriteKeepsTheEarlierPng) {
  const fs::path png = t / "project/sheets/power.png";
  write_file(png, "earlier");
  Scenario s;
  FailingFiles failing;
  {
    // The failing file system is installed for this block only, so the earlier PNG is written
    // before it and the checks below run after it has been removed.
    platform::ScopedFileSystem scope(failing);
    std::string m = refusal_message("render_schematic_png", {{"schematic", sheet.string()}});
    // Only the prefix is compared because the rest of the message is not pinned by this test.
    EXPECT_TRUE(m.starts_with("Tool error: ")) << m;
  }
  EXPECT_EQ(read_file(png), "earlier");
  EXPECT_EQ(entries(t / "project/sheets"), (std::vector<std::string>{"power.kicad_sch", "power.png"}))
      << "no scratch file left";
}

// ---- baselines ----

TEST(BaselinePaths, StoreBesideTheSchematicUnderItsStem) {
  struct Case {
    const char* schematic;
    const char* png;  // or the failure
    bool ok;
  };
  // The stem loses only its last extension, so a.b.kicad_sch gives a.b. A leading dot starts a
  // name and not an extension, so .hidden stays whole, and a trailing slash is ignored. An empty
  // path and the root have no parent, while a path ending in ".." has a parent but no usable file
  // name.
  for (const Case& c : std::vector<Case>{
           {"project/sheets/power.kicad_sch", "project/sheets/.tolvane/baselines/power.png", true},
           {"power.kicad_sch", ".tolvane/baselines/power.png", true},
           {"/abs/a.b.kicad_sch", "/abs/.tolvane/baselines/a.b.png", true},
           {"x/.hidden", "x/.tolvane/baselines/.hidden.png", true},
           {"x/power.kicad_sch/", "x/.tolvane/baselines/power.png", true},
           {"", "schematic path has no parent directory", false},
           {"/", "schematic path has no parent directory", false},
           {"x/..", "schematic path has no file name", false},
       }) {
    auto p = sch_export::baseline_paths(c.schematic);
    ASSERT_EQ(bool(p), c.ok) << c.schematic;
    if (p) {
      EXPECT_EQ(p->png.generic_string(), c.png) << c.schematic;  // Windows joins with '\'
      // The record differs from the picture only in its extension: a.b.png becomes a.b.json, with
      // the inner dot kept.
      EXPECT_EQ(p->meta, fs::path(c.png).replace_extension("json")) << c.schematic;
    } else {
      EXPECT_EQ(p.error().message(), c.png) << c.schematic;
    }
  }
}

TEST_F(SheetPng, SetStoresThePictureAndItsRecordAndSetAgainReplacesBoth) {
  const std::string arg = sheet.string();
  // Declared outside the block so the reply outlives the first Scenario, which must end before the
  // second one is made further down.
  json r;
  {
    Scenario s;
    r = tools_.ok("set_visual_baseline", {{"schematic", arg}, {"width_px", 800}});
  }
  const std::string digest = sexp::sha256_hex(read_file(sheet));
  // The height is rounded, not cut off: 800 * 210 / 297 is 565.7 and the reply says 566. The
  // digest is taken over the schematic's file bytes, not over the picture.
  EXPECT_EQ(r, (json{{"baseline_meta", (store / "power.json").string()},
                     {"baseline_png", (store / "power.png").string()},
                     {"height_px", 566},
                     {"png_bytes", read_file(store / "power.png").size()},
                     {"renderer", render::renderer_id()},
                     {"source_sha256", digest},
                     {"width_px", 800}}));
  // The record is compared as text, which fixes the key order, the two-space indent and the final
  // newline.
  EXPECT_EQ(read_file(store / "power.json"), "{\n  \"height_px\": 566,\n  \"renderer\": \"" + render::renderer_id() +
                                                 "\",\n  \"sheet\": \"" + arg + "\",\n  \"source_sha256\": \"" +
                                                 digest + "\",\n  \"width_px\": 800\n}\n");
  EXPECT_EQ(entries(store), (std::vector<std::string>{"power.json", "power.png"}));

  // The extra newline gives the sheet a new digest, so a record kept from the first call would be
  // noticed. The new drawing is 100 by 50, so the default width of 1600 gives a height of 800.
  write_file(sheet, sch::sheet_text({}) + "\n");
  Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
  json again = tools_.ok("set_visual_baseline", {{"schematic", arg}});
  EXPECT_EQ(again["width_px"], 1600);
  EXPECT_EQ(again["height_px"], 800);
  EXPECT_EQ(again["png_bytes"], read_file(store / "power.png").size());
  EXPECT_EQ(json::parse(read_file(store / "power.json"))["source_sha256"], sexp::sha256_hex(read_file(sheet)));
  EXPECT_EQ(json::parse(read_file(store / "power.json"))["width_px"], 1600);
  EXPECT_EQ(entries(store), (std::vector<std::string>{"power.json", "power.png"}));
}

// The sheet's .tolvane folder, or its baselines folder, swapped for a link
// to another folder over and over while baselines are set: each call stores
// its pair in the sheet's own folder or refuses, and nothing is ever written
// into the other folder.
TEST_F(SheetPng, ABaselineFolderSwappedForALinkMidCallIsNeverWrittenThrough) {
  Scenario s;
  const fs::path dot_tolvane = store.parent_path();
  // This first call creates both folders, so the swapper has a real folder to replace from its
  // first step.
  tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 40}});
  for (const fs::path& swapped : {dot_tolvane, store}) {
    SCOPED_TRACE(swapped.filename().string());
    TempFolder other;
    int stored = 0, refused = 0;
    {
      // The inner block ends the swapping before the folders are inspected, while the other folder
      // still exists.
      FolderSwapper swapper(swapped, other.path());
      for (int run = 0; run < 30; ++run) {
        CallToolResult r = tools_.call("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 40}});
        // Either outcome is allowed, because timing decides it. The counts appear only in the
        // failure message; what must hold on each run is that the other folder stays empty.
        ++(r.is_error ? refused : stored);
      }
    }
    EXPECT_EQ(entries_below(other.path()), std::vector<std::string>{}) << stored << " stored, " << refused << " refused";
    EXPECT_EQ(entries(store), (std::vector<std::string>{"power.json", "power.png"}));
  }
}

TEST_F(SheetPng, NoBaselineIsAnOrdinaryResult) {
  Scenario s;
  const json none{{"detail", "No stored baseline for this sheet; call set_visual_baseline first."},
                  {"status", "no_baseline"}};
  EXPECT_EQ(tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}}), none);
  // A picture without a record, and then a record without a picture, both count as no baseline.
  // Neither is an error, even though the contents here are unusable.
  write_file(store / "power.png", "x");
  EXPECT_EQ(tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}}), none);
  fs::remove(store / "power.png");
  write_file(store / "power.json", "{}");
  EXPECT_EQ(tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}}), none);
  // The missing baseline is found before any export, so kicad-cli is never started.
  EXPECT_TRUE(s.runs().empty());
}

TEST_F(SheetPng, AnUnchangedSheetPassesAndAnInvisibleEditIsReportedAsASourceChange) {
  // The black bar covers 100 * 20 = 2000 pixels of a 100 * 50 = 5000 pixel page, which gives
  // content_pixels and total_pixels below.
  Scenario s(svg_files(blocks({{0, 0, 100, 20}})));
  tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 100}});
  // No width is passed: the comparison takes it from the stored record, here 100, so both pictures
  // have the same size.
  json r = tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}});
  EXPECT_EQ(r, (json{{"baseline_renderer", render::renderer_id()},
                     {"changed_bbox_px", nullptr},
                     {"changed_pct_of_content", 0.0},
                     {"changed_pct_of_page", 0.0},
                     {"changed_pixels", 0},
                     {"content_pixels", 2000},
                     {"source_changed_since_baseline", false},
                     {"status", "PASS"},
                     {"threshold_pct", 2.0},
                     {"total_pixels", 5000},
                     {"warnings", json::array()}}));
  write_file(sheet, sch::sheet_text({}) + "\n");  // draws the same
  r = tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}});
  // The source flag compares digests and the status compares pixels, so one can change without the
  // other.
  EXPECT_EQ(r["source_changed_since_baseline"], true);
  EXPECT_EQ(r["status"], "PASS");
}

TEST_F(SheetPng, DriftStartsAboveTwoPercentOfContent) {
  // black is drawn for the baseline; the second rendering adds white_later on top, so the pixels
  // it covers are exactly the changed ones.
  struct Case {
    std::vector<std::array<int, 4>> black, white_later;
    double pct;
    const char* status;
    json box;
  };
  // Both cases change 40 pixels and differ only in content. The first has 40 / 2000 = 2.0 percent,
  // which still passes because the limit itself is allowed. The second has 1900 + 99 = 1999
  // content pixels, so 40 / 1999 is 2.0010005 percent, reported as 2.001, and drifts. The box
  // limits are inclusive: a white block at x 10 with width 20 ends at 29.
  for (const Case& c : std::vector<Case>{
           // 40 of 2000 content pixels.
           {{{0, 0, 100, 20}}, {{0, 0, 40, 1}}, 2.0, "PASS", {{"x_max", 39}, {"x_min", 0}, {"y_max", 0}, {"y_min", 0}}},
           // 40 of 1999.
           {{{0, 0, 100, 19}, {0, 19, 99, 1}},
            {{10, 5, 20, 2}},
            2.001,
            "DRIFT",
            {{"x_max", 29}, {"x_min", 10}, {"y_max", 6}, {"y_min", 5}}},
       }) {
    {
      Scenario s(svg_files(blocks(c.black)));
      tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 100}});
    }
    Scenario s(svg_files(blocks(c.black, c.white_later)));
    json r = tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}});
    EXPECT_EQ(r["changed_pixels"], 40);
    EXPECT_EQ(r["changed_pct_of_content"], c.pct);
    // The share of the page is 40 / 5000 in both cases and does not decide the status; only the
    // share of the content does.
    EXPECT_EQ(r["changed_pct_of_page"], 0.8);
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["changed_bbox_px"], c.box);
  }
}

TEST_F(SheetPng, InlineDiffReturnsTheCurrentRenderingAtTheStoredWidth) {
  {
    Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
    tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 50}});
  }
  // The square moves from the left edge to the middle, so it is changed both where it was and
  // where it is now, far above the threshold.
  Scenario s(svg_files(blocks({{50, 0, 10, 10}})));
  CallToolResult r = tools_.call("compare_visual_baseline", {{"schematic", sheet.string()}, {"inline_diff", true}});
  ASSERT_FALSE(r.is_error) << *r.first_text();
  ASSERT_EQ(r.content.size(), 2u);
  EXPECT_EQ(parse(r.first_text())["total_pixels"], 50 * 25) << "compared at the stored width";
  EXPECT_EQ(parse(r.first_text())["status"], "DRIFT");
  EXPECT_EQ(r.content[1].mime_type, "image/png");
  const std::string current = base64_decode(r.content[1].data);
  EXPECT_NE(current, read_file(store / "power.png")) << "the new rendering, not the stored one";
  // Rendering the same drawing separately at width 50 must give identical bytes. The inline image
  // is therefore the plain current rendering without any marking of differences, and rendering is
  // repeatable.
  tools_.ok("render_schematic_png", {{"schematic", sheet.string()}, {"width_px", 50}, {"output", (t / "now.png").string()}});
  EXPECT_EQ(current, read_file(t / "now.png"));
}

#ifndef _WIN32
// A link put at the output while kicad-cli runs (the stand-in puts it there
// itself, after it wrote its pictures) never gets the picture: the file it
// names is left byte for byte, the link stays, and the call names the
// output. Repeated, since a race that wins once in a while is still a race.
TEST_F(SheetPng, ALinkPutAtTheOutputDuringTheRunIsNeverWrittenThrough) {
  const fs::path out = t / "renders/power.png", victim = t / "elsewhere/victim.txt";
  write_file(victim, "the file the link names\n");
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE(run);
    // Removes the link left by the previous round, not the file it names, so each round starts
    // without a link.
    fs::remove(out);
    // Even rounds begin with no output and odd rounds with an empty file, so both creating and
    // replacing the output are covered.
    if (run % 2 == 1) write_file(out, "");  // an empty earlier output there first
    json scenario = svg_files(blocks({{0, 0, 10, 10}}));
    scenario["link"] = json{{"path", out.string()}, {"target", victim.string()}};
    Scenario s(scenario);
    const std::string m = refusal_message("render_schematic_png", {{"schematic", sheet.string()}, {"width_px", 40}, {"output", out.string()}});
    EXPECT_NE(m.find(out.string()), std::string::npos) << m;
    EXPECT_EQ(read_file(victim), "the file the link names\n");
    // The refusal must leave the link as it was, neither removed nor replaced by the picture, and
    // the folder check below finds no scratch file beside it.
    EXPECT_TRUE(fs::is_symlink(out));
    EXPECT_EQ(fs::read_symlink(out), victim);
    EXPECT_EQ(entries(out.parent_path()), std::vector<std::string>{"power.png"});
  }
}
#endif

TEST_F(SheetPng, ARecordFromAnotherRendererIsFlagged) {
  Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
  tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 100}});
  json meta = json::parse(read_file(store / "power.json"));
  const std::string tail = " but this binary renders with " + render::renderer_id() +
                           " — pixel drift may be renderer drift; re-set the baseline to clear";
  meta["renderer"] = "librsvg-2.40.1";
  // Only the record is rewritten. The picture is unchanged, so the warning comes from the stored
  // renderer name alone.
  write_file(store / "power.json", meta.dump());
  json r = tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}});
  EXPECT_EQ(r["warnings"], json::array({"baseline_stale_renderer: baseline was rendered by \"librsvg-2.40.1\"" + tail}));
  EXPECT_EQ(r["baseline_renderer"], "librsvg-2.40.1");
  // A missing renderer counts as a different one and is shown as null without quotes, and a
  // missing digest counts as a changed source. Neither stops the comparison, which still passes on
  // the pixels.
  meta.erase("renderer");
  meta.erase("source_sha256");
  write_file(store / "power.json", meta.dump());
  r = tools_.ok("compare_visual_baseline", {{"schematic", sheet.string()}});
  EXPECT_EQ(r["warnings"], json::array({"baseline_stale_renderer: baseline was rendered by null" + tail}));
  EXPECT_EQ(r["baseline_renderer"], nullptr);
  EXPECT_EQ(r["source_changed_since_baseline"], true) << "no digest stored";
  EXPECT_EQ(r["status"], "PASS");
}

TEST_F(SheetPng, AnUnusableRecordOrPictureIsAnError) {
  Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
  tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 100}});
  const json good = json::parse(read_file(store / "power.json"));
  const std::string missing =
      "baseline metadata at " + (store / "power.json").string() + " is missing width_px — re-set the baseline";
  // None of these can be read as an unsigned 32-bit integer: a string, a negative number, a
  // fraction and 4294967296, one past the largest value, which would become 0 if it were cut to 32
  // bits. All are reported as a missing width.
  for (const json& width : {json("1600"), json(-5), json(1600.5), json(4294967296ull)}) {
    json meta = good;
    meta["width_px"] = width;
    write_file(store / "power.json", meta.dump());
    EXPECT_EQ(error_text("compare_visual_baseline", {{"schematic", sheet.string()}}), missing) << width;
  }
  // Valid JSON that is not an object, and an object without the key, must give the same message as
  // an unusable width.
  for (const std::string& text : {std::string("[1600]"), std::string("{\"height_px\": 50}")}) {
    write_file(store / "power.json", text);
    EXPECT_EQ(error_text("compare_visual_baseline", {{"schematic", sheet.string()}}), missing) << text;
  }
  // These are readable integers, so they get past the check for a missing width and are refused by
  // the rendering limit of 8192, which is wider than the 4096 allowed for the tool's argument.
  for (int width : {0, 9000}) {
    json meta = good;
    meta["width_px"] = width;
    write_file(store / "power.json", meta.dump());
    EXPECT_EQ(refusal_message("compare_visual_baseline", {{"schematic", sheet.string()}}),
              "Tool error: width_px must be 1..=8192, got " + std::to_string(width));
  }
  write_file(store / "power.json", "{not json");
  EXPECT_TRUE(refusal_message("compare_visual_baseline", {{"schematic", sheet.string()}}).starts_with("Tool error: "));
  // Puts the good record back, so the broken picture is the only thing left that can fail.
  write_file(store / "power.json", good.dump());
  write_file(store / "power.png", "not a png");
  EXPECT_EQ(error_text("compare_visual_baseline", {{"schematic", sheet.string()}}),
            "diff failed: before image did not decode");
}

TEST_F(SheetPng, ARelativeSchematicKeepsARelativeStore) {
  write_file(t / "work/power.kicad_sch", sch::sheet_text({}));
  // Restores the working directory when the test body ends, also after an exception. That happens
  // before the fixture's folders are removed, so the process is not left inside a deleted folder.
  // It must be created before the directory is changed, since it saves the current one.
  struct Cwd {
    fs::path previous = fs::current_path();
    ~Cwd() { fs::current_path(previous); }
  } cwd;
  fs::current_path(t / "work");
  Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
  json r = tools_.ok("set_visual_baseline", {{"schematic", "power.kicad_sch"}, {"width_px", 20}});
  // The reply and the record keep the path as the caller gave it and do not turn it into an
  // absolute one.
  EXPECT_EQ(r["baseline_png"], ".tolvane/baselines/power.png");
  EXPECT_EQ(r["baseline_meta"], ".tolvane/baselines/power.json");
  EXPECT_EQ(json::parse(read_file(t / "work/.tolvane/baselines/power.json"))["sheet"], "power.kicad_sch");
  EXPECT_EQ(tools_.ok("compare_visual_baseline", {{"schematic", "power.kicad_sch"}})["status"], "PASS");
}

// A failed move leaves the earlier pair, or none: never a new picture beside
// an old record.
TEST_F(SheetPng, AFailedPublishLeavesTheEarlierPairOrNone) {
  struct Case {
    const char* failing_from;  // the file name whose move fails
    bool into_target;          // the move into the store (else setting the earlier file aside)
    bool earlier;
  };
  for (const Case& c : std::vector<Case>{{"power.json", true, true},
                                         {"power.png", true, true},
                                         {"power.json", false, true},
                                         {"power.json", true, false}}) {
    // Each case starts without a store, so nothing from the previous case can pass for the earlier
    // pair.
    fs::remove_all(store);
    std::string earlier_png, earlier_meta;
    if (c.earlier) {
      Scenario s(svg_files(blocks({{0, 0, 10, 10}})));
      tools_.ok("set_visual_baseline", {{"schematic", sheet.string()}, {"width_px", 100}});
      earlier_png = read_file(store / "power.png");
      earlier_meta = read_file(store / "power.json");
    }
    const cli::PublishFileOps& real = cli::real_publish_file_ops();
    // Passes each move on to the real operation except the chosen one, which reports permission
    // denied. The target folder tells the two kinds apart: a move into the store publishes a new
    // file, while a move to another folder sets the earlier one aside.
    cli::PublishFileOps ops{[&](const tolvane::platform::HeldFolder& from_folder, const fs::path& from,
                                const tolvane::platform::HeldFolder& to_folder, const fs::path& to) {
                              const bool into = to_folder.path() == store;
                              if (from == c.failing_from && into == c.into_target)
                                return std::make_error_code(std::errc::permission_denied);
                              return real.move(from_folder, from, to_folder, to);
                            },
                            real.remove_file};
    // The new drawing and the new width both differ from the baseline's, so a new file left in the
    // store could not be mistaken for the earlier one.
    Scenario s(svg_files(blocks({{50, 0, 10, 10}})));
    // Calls the function beneath the tool directly, because that is where the file operations can
    // be replaced.
    auto r = sch_export::set_visual_baseline_with({.schematic = sheet.string(), .width_px = 60}, tools_.context(), ops);
    ASSERT_FALSE(r) << c.failing_from << " " << c.into_target;
    const std::string prefix = c.into_target ? "failed to publish verified artifact " : "cannot preserve the previous artifact";
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
    if (c.earlier) {
      EXPECT_EQ(read_file(store / "power.png"), earlier_png) << c.failing_from;
      EXPECT_EQ(read_file(store / "power.json"), earlier_meta) << c.failing_from;
      // Checking the folder's listing as well as the contents shows that files set aside were put
      // back under their own names and that nothing else stayed behind.
      EXPECT_EQ(entries(store), (std::vector<std::string>{"power.json", "power.png"}));
    } else {
      EXPECT_EQ(entries(store), std::vector<std::string>{}) << "no half pair";
    }
  }
}

}  // namespace
