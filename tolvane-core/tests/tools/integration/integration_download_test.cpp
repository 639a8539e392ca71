// The download of the parts feed against the parts-web stand-in on loopback
// HTTPS: the manifest, the chunks with retries and scripted faults, the
// archive limits and entry checks, and the installation that keeps the old
// cache until the new one is in (with renames and deletions made to fail).
#include <gtest/gtest.h>

#include "../../../src/tools/integration/feed_download.hpp"
#include "../../../src/tools/integration/integration_tools.hpp"
#include "../../support/cli_support.hpp"
#include "../../support/integration_support.hpp"
#include "../../support/tool_call.hpp"
#include "parts_web_standin/parts_web.hpp"
#include "../../support/test_support.hpp"
#include "tolvane_platform/fileio.hpp"

using namespace tolvane;
using namespace tolvane::core;
using namespace integration_test;
namespace fs = std::filesystem;
namespace integration = tolvane::core::integration;

namespace {

// The file system with renames onto one path, or deletions of one path,
// refused as a full or locked disk would.
class FaultyFiles : public platform::FileSystem {
 public:
  // Compared with the whole target path, so it has to be spelled just as the code under test
  // builds it. Only the replacing rename looks at it; a move through rename_noreplace onto the
  // same path still goes through.
  std::optional<fs::path> refuse_rename_to;
  // Holds a bare file name, since it is compared with the last component of the path alone. A test
  // can thus refuse a file in a download folder whose generated name it cannot know beforehand.
  std::optional<fs::path> refuse_remove_of;
  bool refuse_moves_that_never_replace = false;
  // EROFS is the error that a test later finds in the message as "Read-only file system (os error
  // 30)", so changing the code here changes that expected text too.
  platform::SysResult<void> rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (refuse_moves_that_never_replace) return std::unexpected(EROFS);
    return FileSystem::rename_noreplace(from, to);
  }
  // With no path set, or another target, the call goes on to the real file system. EACCES turns up
  // in the expected messages as "Permission denied (os error 13)".
  platform::SysResult<void> rename(const fs::path& from, const fs::path& to) override {
    if (refuse_rename_to && to == *refuse_rename_to) return std::unexpected(EACCES);
    return FileSystem::rename(from, to);
  }
  platform::SysResult<void> remove_file(const fs::path& path) override {
    if (refuse_remove_of && path.filename() == *refuse_remove_of) return std::unexpected(EBUSY);
    return FileSystem::remove_file(path);
  }
};

class FeedDownload : public ::testing::Test {
 protected:
  FeedDownload() : web_(dir_.path()) {
    settings_.base_address = web_.feed_address();
    settings_.extra_ca_file = web_.certificate_file();
    // Records the wait between attempts instead of sleeping, so retry tests finish at once and can
    // compare the exact back-off, such as 300 and then 600 milliseconds.
    settings_.retry.pause = [this](std::chrono::milliseconds ms) { pauses_.push_back(ms.count()); };
    ctx_.options.jlcpcb_db_path = cache();
  }

  // Only names the path. The "cache" folder does not exist until a test writes an old cache there
  // or a download creates it.
  fs::path cache() const { return dir_ / "cache" / "jlcpcb.db"; }

  // A feed database of `parts` rows in a one-entry archive.
  std::string feed_archive(int parts) {
    // The running number gives each database its own file. Some tests read the first one back as
    // feed-0.db, so the count has to start at 0 and the name pattern has to stay.
    fs::path db = dir_ / ("feed-" + std::to_string(feed_count_++) + ".db");
    std::vector<FeedRow> rows;
    for (int i = 1; i <= parts; ++i) rows.push_back(part("C" + std::to_string(i)));
    write_feed(db, rows);
    return make_zip({{"current-parts-fts5.db", test::read_text(db)}});
  }

  void serve(const std::string& manifest, const std::string& archive, std::size_t chunks) {
    web_.set_feed(manifest, tolvane::testing::split_into_chunks(archive, chunks));
  }

  // Takes the same two steps as the tool, reading the arguments and then running the request, but
  // with the fixture's settings in place of those from the environment. An argument error comes
  // back in the same form as a download error.
  Result<CallToolResult> download(json args = json::object()) {
    auto request = integration::read_download(args);
    if (!request) return std::unexpected(std::move(request).error());
    return integration::download_jlcpcb_database_with(*request, ctx_, settings_);
  }
  // An unexpected success is turned into text beginning with "succeeded: ", so a comparison with
  // the expected message fails and shows the result instead of reading an error that is not there.
  std::string failure(json args = json::object()) {
    auto r = download(std::move(args));
    return r ? "succeeded: " + *r->first_text() : r.error().message();
  }
  // On failure the test is marked as failed and a null value is returned. Indexing that value by
  // key yields null again, so the caller's later comparisons fail without ending the test program.
  json result(json args = json::object()) {
    auto r = download(std::move(args));
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return json();
    }
    EXPECT_FALSE(r->is_error);
    return json::parse(*r->first_text());
  }

  // No folder of a call is left anywhere the download works.
  void expect_no_download_folders() {
    // Looks in the folder of the cache and in the temporary root, one level deep each. The cache
    // folder may be absent after a refused download, and iterating over a missing folder would
    // throw, hence the check before the loop.
    for (const fs::path& folder : {cache().parent_path(), dir_.path()}) {
      if (!fs::exists(folder)) continue;
      for (const auto& entry : fs::directory_iterator(folder))
        EXPECT_FALSE(entry.path().filename().string().starts_with("tolvane-jlcpcb-")) << entry.path();
    }
  }

  std::string manifest_address() const { return web_.feed_address() + "/chunk_num_current_parts_fts5.txt"; }

  // Members are built in the order they are declared: dir_ has to come before web_, which takes
  // its path, and tools_ before ctx_, which refers to the context inside it.
  test::TempDir dir_;
  tolvane::testing::PartsWebStandin web_;
  integration::FeedSettings settings_;
  tolvane::test::ToolCall tools_{std::initializer_list<std::string_view>{}};
  ServerContext& ctx_ = tools_.context();
  std::vector<long> pauses_;
  int feed_count_ = 0;
};

}  // namespace

// The archive is cut into three pieces and must arrive whole: the reported byte count equals the
// archive size, and the installed database answers a query. The manifest ends in a line feed,
// which the count parser accepts.
TEST_F(FeedDownload, FetchesEveryChunkInOrderAndInstallsTheCache) {
  const std::string archive = feed_archive(4);
  serve("3\n", archive, 3);
  json r = result();
  EXPECT_EQ(r, (json{{"success", true},
                     {"path", cache().string()},
                     {"size_bytes", fs::file_size(cache())},
                     {"part_count", 4},
                     {"source", web_.feed_address()},
                     {"downloaded_chunks", 3},
                     {"downloaded_bytes", archive.size()}}));
  // The manifest is asked for first, then the chunks from 001 upwards. Their order matters because
  // the pieces only form an archive when joined in sequence.
  EXPECT_EQ(web_.requests(),
            (std::vector<std::string>{"chunk_num_current_parts_fts5.txt", "current-parts-fts5.db.zip.001",
                                      "current-parts-fts5.db.zip.002", "current-parts-fts5.db.zip.003"}));
  EXPECT_EQ(query_column(cache(), "SELECT COUNT(*) FROM components"), std::vector<std::string>{"4"});
  EXPECT_TRUE(pauses_.empty());
  expect_no_download_folders();
}

// "+5" is read as 5, and the last request shows the chunk number padded to three digits.
TEST_F(FeedDownload, ManifestWithAPlusSign) {
  serve("+5", feed_archive(2), 5);
  EXPECT_EQ(result()["downloaded_chunks"], 5);
  EXPECT_EQ(web_.requests().back(), "current-parts-fts5.db.zip.005");
}

// "0" and "65" are numbers just outside 1 to 64 and get the range message. The other texts do not
// parse: 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The message
// repeats the text untrimmed, as the blank and line feed around -1 show.
TEST_F(FeedDownload, ManifestsThatAreNoCountAreRefusedWithTheTextAsReceived) {
  const std::pair<const char*, const char*> cases[] = {
      {"0", "JLCPCB feed chunk count 0 is outside the supported range 1..=64"},
      {"65", "JLCPCB feed chunk count 65 is outside the supported range 1..=64"},
      {"", "Invalid JLCPCB feed chunk count: "},
      {"abc", "Invalid JLCPCB feed chunk count: abc"},
      {" -1\n", "Invalid JLCPCB feed chunk count:  -1\n"},
      {"+", "Invalid JLCPCB feed chunk count: +"},
      {"18446744073709551616", "Invalid JLCPCB feed chunk count: 18446744073709551616"},
  };
  for (const auto& [manifest, message] : cases) {
    serve(manifest, "", 1);
    EXPECT_EQ(failure(), message) << "manifest '" << manifest << "'";
  }
  EXPECT_EQ(web_.requests().size(), std::size(cases));  // no chunk was asked for
  EXPECT_FALSE(fs::exists(cache()));
  expect_no_download_folders();
}

// The body is six bytes long: the digit, four blanks and a line feed. Trimmed it would be a valid
// 3, so the test shows that the cap of 4 counts the bytes received and not the parsed text.
TEST_F(FeedDownload, ManifestBodyIsCapped) {
  settings_.limits.max_manifest_bytes = 4;
  serve("3    \n", feed_archive(1), 3);
  EXPECT_EQ(failure(), "JLCPCB feed manifest exceeds the 4 byte limit");
  expect_no_download_folders();
}

// A 404 is taken as final. The request list ends at chunk 2, so chunk 3 is not asked for once its
// predecessor has failed, and the empty pause list shows there was no second attempt.
TEST_F(FeedDownload, ChunkAnsweredNotFoundIsNotRetried) {
  serve("3", feed_archive(3), 3);
  web_.script_statuses("current-parts-fts5.db.zip.002", {404});
  EXPECT_EQ(failure(), "Failed to download JLCPCB database chunk 2/3: HTTP 404 Not Found");
  EXPECT_EQ(web_.requests(), (std::vector<std::string>{"chunk_num_current_parts_fts5.txt",
                                                       "current-parts-fts5.db.zip.001",
                                                       "current-parts-fts5.db.zip.002"}));
  EXPECT_TRUE(pauses_.empty());
  EXPECT_FALSE(fs::exists(cache()));
  expect_no_download_folders();
}

// Two scripted answers use up attempts 1 and 2, and the third gets the real chunk. Each retry
// waits twice as long as the one before and logs one warning with the address, the status and the
// attempt number.
TEST_F(FeedDownload, ServiceUnavailableTwiceThenServed) {
  cli_test::LogCapture log;
  serve("1", feed_archive(2), 1);
  const std::string chunk = web_.feed_address() + "/current-parts-fts5.db.zip.001";
  web_.script_statuses("current-parts-fts5.db.zip.001", {503, 503});
  EXPECT_EQ(result()["part_count"], 2);
  EXPECT_EQ(pauses_, (std::vector<long>{300, 600}));
  auto warnings = log.lines_with("[BETA]");
  ASSERT_EQ(warnings.size(), 2u) << log.sink;
  EXPECT_NE(warnings[0].find(" WARN "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("[BETA] " + chunk + " returned 503 Service Unavailable (attempt 1/3), retrying"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("[BETA] " + chunk + " returned 503 Service Unavailable (attempt 2/3), retrying"),
            std::string::npos)
      << warnings[1];
}

// Three attempts are the limit, with pauses only between them, so three requests go with two
// waits. The manifest request follows the same retry rule as a chunk, and the last status ends up
// in the error.
TEST_F(FeedDownload, ThreeTimesUnavailableGivesTheLastAnswer) {
  serve("1", feed_archive(1), 1);
  web_.script_statuses("chunk_num_current_parts_fts5.txt", {503, 503, 503});
  EXPECT_EQ(failure(), "Failed to read JLCPCB feed manifest: HTTP 503 Service Unavailable");
  EXPECT_EQ(web_.requests().size(), 3u);
  EXPECT_EQ(pauses_, (std::vector<long>{300, 600}));
  expect_no_download_folders();
}

TEST_F(FeedDownload, TooManyRequestsIsRetriedAndUnknownCodesNamed) {
  EXPECT_EQ(integration::status_text(429), "429 Too Many Requests");
  // A code without a known reason phrase still yields text, with a placeholder after the number.
  EXPECT_EQ(integration::status_text(599), "599 <unknown status code>");
  serve("1", feed_archive(1), 1);
  web_.script_statuses("chunk_num_current_parts_fts5.txt", {429});
  EXPECT_EQ(result()["downloaded_chunks"], 1);
  EXPECT_EQ(pauses_, (std::vector<long>{300}));
}

// The limit is inclusive: an archive of exactly that many bytes passes, and lowering the limit by
// one byte refuses the same archive. Two chunks are used, so the sum over the chunks is what
// counts.
TEST_F(FeedDownload, ArchiveLimitTakesExactlyTheLimit) {
  const std::string archive = feed_archive(1);
  serve("2", archive, 2);
  settings_.limits.max_archive_bytes = archive.size();
  EXPECT_EQ(result()["downloaded_bytes"], archive.size());
  // The first download left a cache. Without force the second call would report it as already
  // there and fetch nothing, so the limit would not be tested.
  fs::remove(cache());
  settings_.limits.max_archive_bytes = archive.size() - 1;
  EXPECT_EQ(failure(), "JLCPCB archive exceeds the " + std::to_string(archive.size() - 1) + " byte safety limit");
  EXPECT_FALSE(fs::exists(cache()));
  expect_no_download_folders();
}

TEST_F(FeedDownload, ArchivesThatAreNoSingleSafeDatabaseAreRefused) {
  // An old cache that no refused archive may touch.
  serve("1", feed_archive(2), 1);
  ASSERT_TRUE(download());
  const std::string old_cache = test::read_text(cache());
  // These are the bytes of the database behind the first feed_archive() call. The cases pack this
  // valid database, apart from the empty and folder archives, so a refusal comes from the archive
  // and not from its content.
  const std::string db = test::read_text(dir_ / "feed-0.db");
  struct Case {
    const char* what;
    std::string archive;
    std::string message;
  };
  // Optional third and fourth values override the size and the CRC that the entry declares.
  // 8589934593 is 8 GiB plus one byte, declared for a small database, so the declared size alone
  // is enough for refusal. A size one byte too small is noticed while inflating, and flipping the
  // lowest CRC bit makes the checksum differ.
  const Case cases[] = {
      {"two entries", make_zip({{"a.db", db}, {"b.db", db}}),
       "JLCPCB archive must contain exactly one database file; found 2 entries"},
      {"no entry", make_zip({}), "JLCPCB archive must contain exactly one database file; found 0 entries"},
      {"climbing name", make_zip({{"../x.db", db}}), "JLCPCB archive does not contain a safe database file"},
      {"climbing after a folder", make_zip({{"a/../../x.db", db}}), "JLCPCB archive does not contain a safe database file"},
      {"backslash climb", make_zip({{"..\\x.db", db}}), "JLCPCB archive does not contain a safe database file"},
      {"folder", make_zip({{"parts/", ""}}), "JLCPCB archive does not contain a safe database file"},
      {"above 8 GiB", make_zip({{"p.db", db, 8589934593ull}}),
       "JLCPCB database exceeds the 8589934592 byte safety limit"},
      {"inflates past its size", make_zip({{"p.db", db, db.size() - 1}}),
       "JLCPCB database inflates beyond the " + std::to_string(db.size() - 1) + " bytes its archive entry declares"},
      {"bad CRC", make_zip({{"p.db", db, std::nullopt, crc32_of(db) ^ 1u}}), "CRC"},
  };
  for (const auto& c : cases) {
    serve("1", c.archive, 1);
    // Force is needed because a cache is already installed; without it no archive would be fetched
    // and each case would end in the already_exists report.
    const std::string message = failure({{"force", true}});
    EXPECT_NE(message.find(c.message), std::string::npos) << c.what << ": " << message;
    EXPECT_EQ(test::read_text(cache()), old_cache) << c.what;
  }
  expect_no_download_folders();
}

TEST_F(FeedDownload, EntryNamesInsideTheirFolderAreTaken) {
  // The first operand of the comma is run only for writing feed-0.db; the archive it returns is
  // dropped, as the loop packs the database under its own names.
  const std::string db = (feed_archive(1), test::read_text(dir_ / "feed-0.db"));
  // What counts is where the name leads, not whether it holds "..": a/b/../c.db ends up as a/c.db,
  // still inside, while a/../../x.db in the test above climbs out and is refused.
  for (const char* name : {"parts.db", "a/b/../c.db", "/abs.db", "./x.db"}) {
    // On the first round there is nothing to remove, which fs::remove reports by returning false
    // and not by throwing. On later rounds the cache of the previous name would stop the download.
    fs::remove(cache());
    serve("1", make_zip({{name, db}}), 1);
    auto r = download();
    EXPECT_TRUE(r) << name << ": " << (r ? "" : r.error().message());
  }
}

// The string "true" does not count as force, only the JSON value does. The file is plain text and
// no database, so the report needs just its existence and size: "existing cache" is 14 bytes.
TEST_F(FeedDownload, PresentCacheWithoutForceIsReportedAndNothingFetched) {
  test::write_text(cache(), "existing cache");
  for (json args : {json::object(), json{{"force", false}}, json{{"force", "true"}}}) {
    json r = result(args);
    EXPECT_EQ(r, (json{{"status", "already_exists"},
                       {"path", cache().string()},
                       {"size_bytes", 14},
                       {"note", "Use force=true to re-download"}}))
        << args;
  }
  EXPECT_TRUE(web_.requests().empty());
  expect_no_download_folders();
}

// The old cache is not a valid database, so replacing it does not depend on being able to open it.
TEST_F(FeedDownload, ForceReplacesTheCache) {
  test::write_text(cache(), "old cache");
  serve("2", feed_archive(3), 2);
  json r = result({{"force", true}});
  EXPECT_EQ(r["part_count"], 3);
  EXPECT_EQ(query_column(cache(), "SELECT COUNT(*) FROM components"), std::vector<std::string>{"3"});
  expect_no_download_folders();
}

// The folders above the given file do not exist beforehand, so the download has to create them.
// The default cache path must stay unused.
TEST_F(FeedDownload, OutputPathArgumentWins) {
  serve("1", feed_archive(1), 1);
  // Characters that mean something in a file: URI stay part of the name.
#ifdef _WIN32
  const fs::path elsewhere = dir_ / "other #1%20" / "deep" / "parts.db";  // no name holds '?' there
#else
  // In a URI '#' would start the fragment, '?' the query, and %20 would become a blank. If the
  // path were pasted in unescaped, SQLite would open some other file.
  const fs::path elsewhere = dir_ / "other #1?%20" / "deep" / "parts.db";
#endif
  json r = result({{"output_path", elsewhere.string()}});
  EXPECT_EQ(r["path"], elsewhere.string());
  EXPECT_TRUE(fs::exists(elsewhere));
  EXPECT_FALSE(fs::exists(cache()));
}

// "bare.db" has an empty parent path, so the download folder has to go into the working folder
// itself. The loop at the end looks there, because expect_no_download_folders() does not visit
// "work".
TEST_F(FeedDownload, BareFileNameWorksInTheWorkingFolder) {
  serve("1", feed_archive(1), 1);
  const fs::path before = fs::current_path();
  fs::create_directories(dir_ / "work");
  fs::current_path(dir_ / "work");
  auto r = download({{"output_path", "bare.db"}});
  // The working folder belongs to the whole process. It is put back before the first ASSERT, since
  // a failed ASSERT leaves the test at once and later tests would run in a folder about to be
  // deleted.
  fs::current_path(before);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(fs::exists(dir_ / "work" / "bare.db"));
  for (const auto& entry : fs::directory_iterator(dir_ / "work"))
    EXPECT_FALSE(entry.path().filename().string().starts_with("tolvane-jlcpcb-")) << entry.path();
}

// Installing the new file and restoring the old one both rename onto the cache path, so one
// refused target makes both fail. The old cache is then moved beside it under a
// jlcpcb.db.previous- name, and the message must give that path.
TEST_F(FeedDownload, DoubleRenameFailureKeepsTheOldCacheAndNamesIt) {
  test::write_text(cache(), "old cache");
  serve("1", feed_archive(1), 1);
  FaultyFiles files;
  files.refuse_rename_to = cache();
  std::string message;
  {
    // The faulty file system is in force only inside this block, so the checks that follow run
    // without it. It has to outlive the scope object and is therefore declared outside.
    platform::ScopedFileSystem scoped(files);
    message = failure({{"force", true}});
  }
  EXPECT_TRUE(message.starts_with("Failed to install the new JLCPCB database (Permission denied (os error 13)) and "
                                  "restore the previous database (Permission denied (os error 13)); the previous "
                                  "database is kept at '"))
      << message;
  fs::path kept;
  for (const auto& entry : fs::directory_iterator(cache().parent_path()))
    if (entry.path().filename().string().starts_with("jlcpcb.db.previous-")) kept = entry.path();
  ASSERT_FALSE(kept.empty()) << message;
  EXPECT_NE(message.find("'" + kept.string() + "'"), std::string::npos) << message;
  EXPECT_EQ(test::read_text(kept), "old cache");
  expect_no_download_folders();
}

// Here the last resort fails too: the old cache cannot return to its place nor be moved beside it.
// It is then left as previous.db in the download folder, which must not be deleted, as it holds
// the only copy.
TEST_F(FeedDownload, OldCacheThatCannotLeaveTheTemporaryFolderKeepsTheFolder) {
  test::write_text(cache(), "old cache");
  serve("1", feed_archive(1), 1);
  FaultyFiles files;
  files.refuse_rename_to = cache();
  files.refuse_moves_that_never_replace = true;
  std::string message;
  {
    platform::ScopedFileSystem scoped(files);
    message = failure({{"force", true}});
  }
  std::vector<fs::path> kept_folders;
  for (const auto& entry : fs::directory_iterator(cache().parent_path()))
    if (entry.path().filename().string().starts_with("tolvane-jlcpcb-")) kept_folders.push_back(entry.path());
  ASSERT_EQ(kept_folders.size(), 1u) << message;
  const fs::path previous = kept_folders[0] / "previous.db";
  EXPECT_EQ(test::read_text(previous), "old cache");
  EXPECT_NE(message.find("; the previous database is kept at '" + previous.string() +
                         "' (it could not be moved next to the cache: Read-only file system (os error 30))"),
            std::string::npos)
      << message;
  fs::remove_all(kept_folders[0]);
}

// By the time previous.db is to be deleted, the new cache is in place. A failure there is thus
// only a log line, and the call still reports success with the new part count.
TEST_F(FeedDownload, FailedDeletionOfTheReplacedCacheIsLoggedAndTheInstallReported) {
  cli_test::LogCapture log;
  test::write_text(cache(), "old cache");
  serve("1", feed_archive(2), 1);
  FaultyFiles files;
  files.refuse_remove_of = fs::path("previous.db");
  json r;
  {
    platform::ScopedFileSystem scoped(files);
    r = result({{"force", true}});
  }
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["part_count"], 2);
  EXPECT_EQ(log.lines_with("could not delete the replaced JLCPCB database").size(), 1u) << log.sink;
  expect_no_download_folders();
}

// A failed handshake gives no HTTP status, yet it runs through the same three attempts and pauses
// as a 503. Only the start of the message is compared, as the rest comes from the TLS layer.
TEST_F(FeedDownload, UntrustedCertificateIsATransportFailureRetried) {
  settings_.extra_ca_file.reset();
  serve("1", feed_archive(1), 1);
  const std::string message = failure();
  EXPECT_TRUE(message.starts_with("request to " + manifest_address() + " failed: ")) << message;
  EXPECT_EQ(pauses_, (std::vector<long>{300, 600}));
  EXPECT_TRUE(web_.requests().empty());  // no request got past the handshake
  expect_no_download_folders();
}

// The address is refused before the first attempt, so no pause is recorded.
TEST_F(FeedDownload, PlainHttpOnlyForLoopback) {
  settings_.base_address = "http://parts.example.com/feed";
  EXPECT_EQ(failure(), "Refusing to request 'http://parts.example.com/feed/chunk_num_current_parts_fts5.txt': only "
                       "https:// addresses are used (http:// only for a loopback host)");
  EXPECT_TRUE(pauses_.empty());
  expect_no_download_folders();
  for (const char* ok : {"https://parts.example.com/x", "http://127.0.0.1:9/x", "http://localhost/x", "http://[::1]:8/x",
                         "http://127.1.2.3/x"})
    EXPECT_TRUE(integration::check_request_address(ok)) << ok;
  // 127.0.0.1.example.com only begins like a loopback address and is an ordinary host name. The
  // ftp address shows that a loopback host does not excuse another scheme, and "x" has no scheme.
  for (const char* refused : {"http://10.0.0.1/x", "http://127.0.0.1.example.com/x", "ftp://127.0.0.1/x", "x"})
    EXPECT_FALSE(integration::check_request_address(refused)) << refused;
}

// With both variables unset the built-in address and limits apply: 1073741824 is 1 GiB, 8589934592
// is 8 GiB. The inner block ends before the variables are set again, so the two pairs of guards do
// not overlap.
TEST_F(FeedDownload, SettingsComeFromTheEnvironment) {
  {
    test::ScopedEnv url(integration::kFeedAddressVariable, nullptr);
    test::ScopedEnv ca(integration::kFeedCertificateVariable, nullptr);
    auto s = integration::feed_settings_from_environment();
    EXPECT_EQ(s.base_address, integration::kDefaultFeedAddress);
    EXPECT_FALSE(s.extra_ca_file);
    EXPECT_EQ(s.limits.max_archive_bytes, 1073741824u);
    EXPECT_EQ(s.limits.max_database_bytes, 8589934592u);
    EXPECT_EQ(s.limits.max_chunks, 64u);
  }
  test::ScopedEnv url(integration::kFeedAddressVariable, "https://mirror.example/feed//");
  test::ScopedEnv ca(integration::kFeedCertificateVariable, "/etc/mirror.pem");
  auto s = integration::feed_settings_from_environment();
  // Both trailing slashes are cut off, so that joining the address with "/" and a file name gives
  // a single slash.
  EXPECT_EQ(s.base_address, "https://mirror.example/feed");
  EXPECT_EQ(s.extra_ca_file, fs::path("/etc/mirror.pem"));
}

TEST_F(FeedDownload, ThroughTheToolHandlerWithTheEnvironment) {
  serve("1", feed_archive(2), 1);
  test::ScopedEnv url(integration::kFeedAddressVariable, web_.feed_address().c_str());
  test::ScopedEnv ca(integration::kFeedCertificateVariable, web_.certificate_file().c_str());
  tolvane::test::ToolCall frame({});
  const std::shared_ptr<ServerContext>& ctx = frame.shared();
  ctx->options.jlcpcb_db_path = cache();
  ToolDefinition download_tool;
  for (auto& t : integration::integration_descriptor_table())
    if (t.name == "download_jlcpcb_database") download_tool = t;
  auto r = (*download_tool.handler)(json::object(), ctx);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(json::parse(*r->first_text())["part_count"], 2);
  // The statistics then see the new cache.
  ToolDefinition stats;
  for (auto& t : integration::integration_descriptor_table())
    if (t.name == "get_jlcpcb_database_stats") stats = t;
  auto s = (*stats.handler)(json::object(), ctx);
  ASSERT_TRUE(s);
  EXPECT_EQ(json::parse(*s->first_text())["part_count"], 2);
}
