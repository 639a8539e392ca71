// A call's documents: its readers take a document's bytes from one read of
// the disk, a file put in the document's place is read again, and the write's
// check of what the disk holds always reads the disk.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tolvane_platform/fileio.hpp"
#include "tolvane_sexp/call_documents.hpp"
#include "tolvane_sexp/document_kind.hpp"
#include "tolvane_sexp/lock.hpp"
#include "tolvane_testing/support.hpp"

namespace tolvane::sexp::call_documents_test {
namespace {

namespace fs = std::filesystem;

// Counts the files opened for reading.
class CountingFileSystem : public platform::FileSystem {
 public:
  int reads = 0;
  platform::SysResult<platform::FileHandle> open(const fs::path& p, platform::OpenMode mode,
                                                 fs::perms perms) override {
    if (mode == platform::OpenMode::read) ++reads;
    return FileSystem::open(p, mode, perms);
  }
};

constexpr const char* kSheet = "(kicad_sch (version 20250114) (generator \"eeschema\"))\n";

// A sheet in a folder of its own, and the reads of it counted.
class CallDocumentsTest : public ::testing::Test {
 protected:
  CallDocumentsTest() { tolvane::test::write_text(sheet, kSheet); }
  tolvane::test::TempDir dir{"tolvane-call-documents"};
  const fs::path sheet = dir / "a.kicad_sch";
  CountingFileSystem counting;
  platform::ScopedFileSystem scoped{counting};
};

TEST_F(CallDocumentsTest, EachReaderOfACallTakesTheOneRead) {
  CallDocuments documents;
  ASSERT_TRUE(file_head(sheet).has_value());
  auto text = read_file_string(sheet);
  auto bytes = read_file_bytes(sheet);
  ASSERT_TRUE(text && bytes);
  EXPECT_EQ(*text, kSheet);
  EXPECT_EQ(*bytes, kSheet);
  EXPECT_EQ(counting.reads, 1);
}

TEST_F(CallDocumentsTest, AFilePutInTheDocumentsPlaceIsReadAgain) {
  CallDocuments documents;
  ASSERT_TRUE(read_file_string(sheet));
  const std::string changed = std::string(kSheet) + "\n";
  tolvane::test::write_text(dir / "b.kicad_sch", changed);
  fs::rename(dir / "b.kicad_sch", sheet);
  auto text = read_file_string(sheet);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, changed);
}

TEST_F(CallDocumentsTest, TheWritesCheckReadsTheDiskAndWhatItProvesIsKept) {
  CallDocuments documents;
  ASSERT_TRUE(read_file_string(sheet));
  auto holds = file_holds(sheet, kSheet);
  ASSERT_TRUE(holds);
  EXPECT_TRUE(*holds);
  EXPECT_EQ(counting.reads, 2);
  ASSERT_TRUE(read_file_string(sheet));
  EXPECT_EQ(counting.reads, 2);
}

TEST_F(CallDocumentsTest, OutsideACallEveryReadReadsTheDisk) {
  ASSERT_TRUE(read_file_string(sheet));
  ASSERT_TRUE(read_file_string(sheet));
  EXPECT_EQ(counting.reads, 2);
}

}  // namespace
}  // namespace tolvane::sexp::call_documents_test
