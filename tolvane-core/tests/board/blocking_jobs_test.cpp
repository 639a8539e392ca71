// The blocking jobs of the live-board and report tools: the reachability
// probe, the placed-footprint 3D-model job against the KiCad stand-in (its
// revision guard, the board session, KiCad's refusals) and the report write.
#include <gtest/gtest.h>

#include <fstream>

#include "../support/test_support.hpp"
#include "tolvane_core/board/blocking_jobs.hpp"
#include "tolvane_ipc/any.hpp"
#include "tolvane_ipc/blocking_job.hpp"
#include "tolvane_ipc/builders.hpp"
#include "tolvane_ipc_testing/kicad_standin.hpp"
#include "tolvane_sexp/digest.hpp"

using namespace tolvane;
using namespace tolvane::core;
using ipc::testing::Fault;
using ipc::testing::KiCadStandIn;
namespace fs = std::filesystem;
namespace bt = kiapi::board::types;

namespace {

// The live board's path as KiCad reports it: absolute, so on Windows with a drive.
#ifdef _WIN32
constexpr const char* kBoard = "C:/w/jobs.kicad_pcb";
constexpr const char* kOtherBoard = "C:/w/other.kicad_pcb";
#else
constexpr const char* kBoard = "/w/jobs.kicad_pcb";
constexpr const char* kOtherBoard = "/w/other.kicad_pcb";
#endif

// Gives the footprint one model entry, so an inspection finds 1 model and a successful append
// leaves 2. The tests below count on both numbers.
bt::FootprintInstance footprint_with_one_model(const std::string& ref) {
  bt::FootprintInstance fp;
  fp.mutable_reference_field()->mutable_text()->mutable_text()->set_text(ref);
  fp.mutable_position()->set_x_nm(1'000'000);
  fp.mutable_position()->set_y_nm(1'000'000);
  fp.mutable_orientation()->set_value_degrees(0);
  fp.set_layer(bt::BL_F_Cu);
  *fp.mutable_definition()->add_items() = ipc::model_entry_message({"m.step", {}, {}, {1, 1, 1}, 1, true});
  return fp;
}

Fault status(int code) {
  Fault f;
  f.status = code;
  return f;
}

class PlacedModelsJob : public ::testing::Test {
 protected:
  void SetUp() override { standin.add_item(board, footprint_with_one_model("U1")); }

  // An empty edit asks for an inspection, a set one for a change guarded by the revision. The
  // lambda is mutable because the job takes the request by value and it is moved out of the
  // closure, so each closure can run only once.
  PlacedModelsJobResult run(std::optional<ipc::ModelEdit> edit, std::optional<std::string> revision,
                            std::string board_text = kBoard) {
    PlacedModelsRequest request{standin.address(), std::move(board_text), &session, "U1", std::move(edit),
                                std::move(revision)};
    return ipc::run_blocking_job([request = std::move(request)]() mutable {
      return edit_placed_models_job(std::move(request));
    });
  }
  std::size_t commits() const { return standin.count("kiapi.common.commands.BeginCommit"); }

  KiCadStandIn standin;
  ipc::DocumentSpecifier board = standin.add_board(kBoard);
  // The session gets an inspector that returns a default lock state for every path, so no test
  // here depends on a lock file on disk.
  BoardSession session{[](const fs::path&) { return sexp::KicadLockState{}; }};
  const ipc::ModelEdit append{ipc::ModelEdit::Kind::Append, 0, {"b.step", {0, 0, 1}, {}, {1, 1, 1}, 1, true}};
};

TEST_F(PlacedModelsJob, InspectionReadsAndChangesNothingWhateverRevisionIsGiven) {
  auto r = run(std::nullopt, "anything");
  auto* read = std::get_if<PlacedModelsJobResult::ReadResult>(&r.value);
  ASSERT_NE(read, nullptr);
  ASSERT_TRUE(read->read) << read->read.error().describe();
  EXPECT_EQ(read->read->models.size(), 1u);
  EXPECT_EQ(commits(), 0u);
  EXPECT_TRUE(session.contains(kBoard)) << "the bound board is remembered";
}

TEST_F(PlacedModelsJob, AChangeNeedsTheCurrentRevisionByteForByte) {
  auto first = run(std::nullopt, std::nullopt);
  const auto& snapshot = *std::get<PlacedModelsJobResult::ReadResult>(first.value).read;
  const std::string revision = placed_models_revision(kBoard, snapshot);

  // Two ways to lack the revision: none at all, and one of the right length whose characters are
  // shifted by one place with a 0 at the end. Both must be turned down in the same way.
  for (std::optional<std::string> wrong : {std::optional<std::string>(), std::optional(revision.substr(1) + "0")}) {
    auto r = run(append, wrong);
    auto* changed = std::get_if<PlacedModelsJobResult::RevisionChanged>(&r.value);
    ASSERT_NE(changed, nullptr);
    // The refusal carries the current revision and models, so a caller can look at the new state
    // and try again without a separate inspection.
    EXPECT_EQ(changed->revision, revision);
    EXPECT_EQ(changed->current.models.size(), 1u);
  }
  EXPECT_EQ(commits(), 0u) << "no edit without the current revision";

  auto r = run(append, revision);
  auto* edited = std::get_if<PlacedModelsJobResult::Edited>(&r.value);
  ASSERT_NE(edited, nullptr);
  auto* done = std::get_if<ipc::ModelEditOutcome::Done>(&edited->outcome.value);
  ASSERT_NE(done, nullptr);
  EXPECT_TRUE(done->changed);
  EXPECT_EQ(done->after.models.size(), 2u);
  EXPECT_EQ(commits(), 1u);
  // The edit makes the old revision stale, so the same request sent twice cannot append the model
  // twice.
  EXPECT_NE(placed_models_revision(kBoard, done->after), revision);
}

TEST_F(PlacedModelsJob, KiCadThatCannotServeTheBindingIsUnsupportedOrUnavailable) {
  struct Case {
    int code;
    bool unimplemented;
  };
  for (const Case& c : {Case{kiapi::common::AS_UNIMPLEMENTED, true}, Case{kiapi::common::AS_UNHANDLED, false}}) {
    // Each fault serves one run: the second pass must see its own status code, and the run after
    // the loop must get a real list of open documents.
    standin.add_fault("kiapi.common.commands.GetOpenDocuments", status(c.code));
    auto r = run(std::nullopt, std::nullopt);
    auto* unsupported = std::get_if<PlacedModelsJobResult::Unsupported>(&r.value);
    ASSERT_NE(unsupported, nullptr) << c.code;
    EXPECT_EQ(unsupported->unimplemented, c.unimplemented);
    EXPECT_FALSE(unsupported->message.empty());
  }
  EXPECT_FALSE(session.contains(kBoard));

  auto r = run(std::nullopt, std::nullopt, kOtherBoard);
  auto* unavailable = std::get_if<PlacedModelsJobResult::IpcUnavailable>(&r.value);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->failure.kind, ipc::IpcFailureClass::Kind::DocumentBinding);
  EXPECT_FALSE(session.contains(kOtherBoard));
}

TEST(PlacedModelsRevision, DigestOfTheBoardTextTheFootprintAndTheEntries) {
  ipc::PlacedFootprintModels snapshot{"U1", "kiid-1", {{"m.step", {}, {}, {1, 1, 1}, 1, true}}};
  // Spells out the exact bytes that are hashed: board text, reference and kiid, each closed by a
  // NUL, then the entries as compact JSON. The NUL is appended as a char because a C string
  // literal would end there. Key order and the form 1.0 count too, as any other spelling gives
  // another digest.
  std::string bytes = std::string("b.kicad_pcb") + '\0' + "U1" + '\0' + "kiid-1" + '\0' +
                      R"([{"filename":"m.step","offset_mm":{"x":0.0,"y":0.0,"z":0.0},)"
                      R"("rotation_degrees":{"x":0.0,"y":0.0,"z":0.0},"scale":{"x":1.0,"y":1.0,"z":1.0},)"
                      R"("visible":true,"opacity":1.0}])";
  const std::string revision = placed_models_revision("b.kicad_pcb", snapshot);
  EXPECT_EQ(revision, sexp::sha256_hex(bytes));
  EXPECT_EQ(revision.size(), 64u);
  auto changed = snapshot;
  changed.models[0].rotation_degrees.z = 90;
  EXPECT_NE(placed_models_revision("b.kicad_pcb", changed), revision);
  changed = snapshot;
  changed.kiid = "kiid-2";
  EXPECT_NE(placed_models_revision("b.kicad_pcb", changed), revision);
  // The board text is hashed as given, not as a resolved path, so two spellings of one file have
  // different revisions.
  EXPECT_NE(placed_models_revision("./b.kicad_pcb", snapshot), revision);
  EXPECT_EQ(placed_models_revision("b.kicad_pcb", {"U1", "kiid-1", {}}),
            sexp::sha256_hex(std::string("b.kicad_pcb") + '\0' + "U1" + '\0' + "kiid-1" + '\0' + "[]"));
}

TEST(ProbeJob, TrueOnlyWhenKiCadAnswers) {
  KiCadStandIn standin;
  EXPECT_TRUE(ipc::run_blocking_job([a = standin.address()] { return probe_ipc_reachable_job(a); }));
  auto folder = ipc::testing::make_temp_folder("tvj");
  // The new folder is empty, so the address names a socket that does not exist and the probe has
  // nothing to connect to.
  EXPECT_FALSE(probe_ipc_reachable_job("ipc://" + (folder / "api.sock").string()));
  fs::remove_all(folder);
}

// A report is staged beside its file, the folder made and held before the
// run, and published by the output rule.
TEST(ReportJob, CreatesTheFolderOrSaysWhichStepFailed) {
  test::TempDir dir;
  test::ScopedEnv state{"TOLVANE_STATE_DIR", (dir.path() / "state").string()};
  // Staging comes first, and its error is returned before any report is written. The staging
  // object lives until the lambda returns, so it covers the whole write.
  auto job = [](const fs::path& report, const std::string& text) -> Status {
    auto staging = cli::create_export_staging_dir(report);
    if (!staging) return std::unexpected(std::move(staging).error());
    return write_report_job(*staging, report, text);
  };
  const fs::path report = dir.path() / "out" / "deep" / "drc.json";
  ASSERT_TRUE(job(report, "{\"violations\":[]}"));
  EXPECT_EQ(test::read_text(report), "{\"violations\":[]}");
  ASSERT_TRUE(job(report, "{\"violations\":[1]}")) << "an existing report is replaced";
  EXPECT_EQ(test::read_text(report), "{\"violations\":[1]}");
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path() / "out" / "deep")) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"drc.json"}) << "no staging folder is left";

  // A file stands where the folder should be: nothing is written.
  test::write_text(dir.path() / "blocked", "a file");
  auto blocked = job(dir.path() / "blocked" / "drc.json", "{}");
  ASSERT_FALSE(blocked);
  // The error names the folder that could not be made, not the report.
  EXPECT_TRUE(blocked.error().message().starts_with("cannot create " + (dir.path() / "blocked").string()))
      << blocked.error().message();
  EXPECT_EQ(test::read_text(dir.path() / "blocked"), "a file");

  // A folder stands at the report's own path.
  fs::create_directories(dir.path() / "taken.json");
  auto taken = job(dir.path() / "taken.json", "{}");
  ASSERT_FALSE(taken);
  // Here the folder is fine and the last step fails, so the message names the report path and the
  // underlying error is kept as the cause. The folder in the way must survive.
  EXPECT_EQ(taken.error().message(), "could not write report to " + (dir.path() / "taken.json").string());
  EXPECT_NE(taken.error().cause(), nullptr);
  EXPECT_TRUE(fs::is_directory(dir.path() / "taken.json"));
}

}  // namespace
