/*
 * Turns journals into JSON text with serialize_journal, reads them back with parse_journal, and
 * compares paths, texts, removals and folder moves on both sides. Paths pass through
 * encode_stored_path and decode_stored_path, which give plain UTF-8 text where the name allows it
 * and a tagged string of hex digits where it does not. Expected output is spelled out byte for
 * byte in several places, so a change of key order, spacing or escapes shows up as a failure.
 * Malformed input is checked by its message, with the position compared apart from the text.
 */
#include <gtest/gtest.h>

#include "tolvane_platform/utf8_path.hpp"
#include "tolvane_sexp/journal.hpp"
#include "tolvane_sexp/path_text.hpp"
#include "tolvane_testing/support.hpp"

using namespace tolvane::sexp;
namespace fs = std::filesystem;

namespace {
// The reader's message without its position suffix.
std::string text_of(const std::string& message) {
  auto at = message.rfind(" at line ");
  return at == std::string::npos ? message : message.substr(0, at);
}
// Shaped like a UUID, but parse_journal does not ask for that: other inputs below use "x" as the
// id and are accepted.
const char* kId = "0b9c6a3e-8f2d-4c1b-9a7e-5d4c3b2a1f00";
}  // namespace

TEST(SerializeJournal, CompactDeclaredOrderAndStandardEscapes) {
  // A C++ hex escape takes in all the hex digits that follow it. The slash ends \x01 here; a digit
  // or a letter from a to f in its place would change the test data without a word.
  Journal j{1, kId,
            {{"power.kicad_sch", std::string("a\"b\\c\td\r\n\x01/\x7F\xC3\xA9"), "new"},
             {fs::path("sheets/x.kicad_sch"), std::nullopt, "\b\f"}}};
  EXPECT_EQ(serialize_journal(j),
            std::string("{\"version\":1,\"id\":\"") + kId +
                "\",\"entries\":[{\"path\":\"power.kicad_sch\",\"expected\":\"a\\\"b\\\\c\\td\\r\\n\\u0001/\x7F\xC3\xA9\","
                "\"replacement\":\"new\"},{\"path\":\"sheets/x.kicad_sch\",\"expected\":null,\"replacement\":\"\\b\\f\"}]}");
}

TEST(SerializeJournal, RoundTripsTextsAndPathsByteForByte) {
  // A name no UTF-8 text spells: stray bytes on Linux, a lone surrogate on Windows.
#ifdef _WIN32
  const fs::path odd(std::wstring{L'b', wchar_t(0xD800), L'.', L'k', L'i', L'c', L'a', L'd', L'_', L's', L'c', L'h'});
#else
  // The bytes 0xFF and 0xFE occur in no valid UTF-8, so this name cannot be stored as plain text
  // and must take the hex form.
  const fs::path odd("bad\xFF\xFEname.kicad_sch");
#endif
  Journal j{1, kId,
            {{tolvane::platform::utf8_path("\xC3\xA9t\xC3\xA9.kicad_sch"),
              std::string("(a \"q\\\"\")\r\n\t\xE2\x82\xAC"), "x\\y"},
             {odd, std::nullopt, "\x1F"}}};
  std::string bytes = serialize_journal(j);
  // The form is chosen path by path, so one journal holds a plain path and an encoded one side by
  // side.
  EXPECT_NE(bytes.find("\"path\":\"\xC3\xA9t\xC3\xA9.kicad_sch\""), std::string::npos) << "valid text stays plain";
  EXPECT_NE(bytes.find("\"encoding\":\"windows-wide-le-v1\""), std::string::npos);
  auto back = parse_journal(bytes);
  ASSERT_TRUE(back) << back.error().message();
  // Asserted rather than expected, because the loop below indexes both entries and would run past
  // the end of a shorter list.
  ASSERT_EQ(back->entries.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    // Compares the native strings, not the paths: path equality goes element by element and would
    // let "a//b" pass for "a/b".
    EXPECT_EQ(back->entries[i].path.native(), j.entries[i].path.native());
    EXPECT_EQ(back->entries[i].expected, j.entries[i].expected);
    EXPECT_EQ(back->entries[i].replacement, j.entries[i].replacement);
  }
}

TEST(SerializeJournal, ARemovalIsANullReplacementAndReadsBack) {
  // The fourth value is the `removes` flag. A removal has an empty replacement in memory, so the
  // flag is what tells it from writing an empty file.
  Journal j{1, kId, {{"old.kicad_sch", std::string("(kicad_sch)"), std::string(), true},
                     {"new.kicad_sch", std::nullopt, "(kicad_sch)", false}}};
  std::string bytes = serialize_journal(j);
  EXPECT_NE(bytes.find("{\"path\":\"old.kicad_sch\",\"expected\":\"(kicad_sch)\",\"replacement\":null}"),
            std::string::npos)
      << bytes;
  auto back = parse_journal(bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->entries.size(), 2u);
  EXPECT_TRUE(back->entries[0].removes);
  EXPECT_FALSE(back->entries[1].removes);
  EXPECT_EQ(back->entries[1].replacement, "(kicad_sch)");
  // Writing the parsed journal again catches a loss that the field checks above do not look for.
  EXPECT_EQ(serialize_journal(*back), bytes);
  // A null replacement given twice, or after a text, is still a repeated key.
  auto twice = parse_journal(std::string("{\"version\":1,\"id\":\"") + kId +
                             "\",\"entries\":[{\"path\":\"a\",\"replacement\":null,\"replacement\":\"x\"}]}");
  // The reader must remember that it saw the key, not merely whether a text is held; otherwise the
  // null would leave no trace and "x" would be taken.
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().message().find("duplicate field `replacement`"), std::string::npos) << twice.error().message();
}

// A project rename with its folder: version 2, a folder move as an entry
// without texts and the root's new name last; it reads back as written, and
// a folder move that carries a text is refused.
TEST(SerializeJournal, FolderMovesAndTheRootsNewNameAreVersion2) {
  // The fifth value of the entry is `moves_to`, and the path after the entries is
  // `root_renamed_to`. The journal starts out as version 1 on purpose.
  Journal j{1, kId, {{"amp-backups", std::nullopt, std::string(), false, fs::path("preamp-backups")}}, fs::path("preamp")};
  // The version is worked out from the content and not from the `version` field, which still says
  // 1 at this point. It is stored in the journal before the bytes are written.
  EXPECT_EQ(journal_version_for(j), 2u);
  j.version = journal_version_for(j);
  std::string bytes = serialize_journal(j);
  EXPECT_EQ(bytes, std::string("{\"version\":2,\"id\":\"") + kId +
                       "\",\"entries\":[{\"path\":\"amp-backups\",\"expected\":null,\"replacement\":null,"
                       "\"moves_to\":\"preamp-backups\"}],\"root_renamed_to\":\"preamp\"}");
  auto back = parse_journal(bytes);
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->entries.size(), 1u);
  // A removal and a folder move both have a null replacement in the text. The `moves_to` key tells
  // them apart, so the reader must not set `removes` here.
  EXPECT_TRUE(back->entries[0].is_folder_move());
  EXPECT_FALSE(back->entries[0].removes);
  EXPECT_EQ(back->root_renamed_to, fs::path("preamp"));
  EXPECT_EQ(serialize_journal(*back), bytes);
  // Without a folder move or a new root name, a journal stays at version 1.
  EXPECT_EQ(journal_version_for(Journal{1, kId, {{"a.kicad_sch", std::nullopt, "x"}}}), 1u);
  auto texts = parse_journal(std::string("{\"version\":2,\"id\":\"") + kId +
                             "\",\"entries\":[{\"path\":\"a\",\"replacement\":\"x\",\"moves_to\":\"b\"}]}");
  ASSERT_FALSE(texts);
  EXPECT_NE(texts.error().message().find("a folder move carries no texts"), std::string::npos) << texts.error().message();
}

#ifdef _WIN32
// The hex form lists 16-bit units with the low byte first: 0x0061 becomes "6100" and 0xDC80
// becomes "80dc".
TEST(StoredPath, AWindowsNameWithALoneSurrogateKeepsItsUnits) {
  // "a" then the lone low surrogate U+DC80: units 0x0061, 0xDC80.
  auto stored = encode_stored_path(fs::path(std::wstring{L'a', wchar_t(0xDC80)}));
  ASSERT_TRUE(std::holds_alternative<EncodedPath>(stored));
  EXPECT_EQ(std::get<EncodedPath>(stored).hex, "610080dc");
  EXPECT_EQ(decode_stored_path(EncodedPath{"windows-wide-le-v1", "610000D8"})->native(),
            (std::wstring{L'a', wchar_t(0xD800)}))
      << "upper-case digits are read; a lone high surrogate is a Windows name";
  // Valid Unicode is stored as its UTF-8 text.
  EXPECT_EQ(std::get<std::string>(encode_stored_path(fs::path(L"caf\u00e9"))), "caf\xC3\xA9");
  // No digits at all is a valid encoding of the empty path, not an error.
  EXPECT_EQ(decode_stored_path(EncodedPath{"windows-wide-le-v1", ""})->native(), L"");
  // The length 3 is needed: without it the view would end at the leading zero byte and be empty.
  EXPECT_EQ(encode_hex_lower(std::string_view("\x00\xAB\xFF", 3)), "00abff");
}
#else
// A byte that is not part of valid UTF-8 is stored as the unit 0xDC00 plus the byte, so 0x80 gives
// 0xDC80, low byte first "80dc". Decoding turns the unit back into the single byte.
TEST(StoredPath, StrayBytesAreSurrogateEscapedUtf16) {
  // "a" then the stray byte 0x80: units 0x0061, 0xDC80.
  auto stored = encode_stored_path(fs::path("a\x80"));
  ASSERT_TRUE(std::holds_alternative<EncodedPath>(stored));
  EXPECT_EQ(std::get<EncodedPath>(stored).hex, "610080dc");
  EXPECT_EQ(decode_stored_path(EncodedPath{"windows-wide-le-v1", "610080DC"})->native(), "a\x80")
      << "upper-case digits are read";
  // A lone high surrogate (a Windows-only name) names no Linux path.
  EXPECT_EQ(decode_stored_path(EncodedPath{"windows-wide-le-v1", "610000d8"}).error().message(),
            "transaction path encoding 'windows-wide-le-v1' is not supported on this platform");
  EXPECT_EQ(decode_stored_path(EncodedPath{"windows-wide-le-v1", ""})->native(), "");
  EXPECT_EQ(encode_hex_lower(std::string_view("\x00\xAB\xFF", 3)), "00abff");
}
#endif

TEST(ParseJournal, AcceptsWhitespaceUnknownKeysAndAnyKeyOrder) {
  // The number 1e400 is too large for a double but sits under an unknown key, where it is passed
  // over. The path object has its keys in reverse order and an extra one, and "6100" is the single
  // unit for "a".
  std::string text = std::string(" \r\n\t{\"extra\":[1,{\"a\":null},1e400],\"entries\":[{\"replacement\":\"r\",\"path\":{\"hex\":\"6100\","
                     "\"other\":true,\"encoding\":\"windows-wide-le-v1\"},\"more\":1}],\"id\":\"") + kId +
                     "\",\"version\":7} \n";
  auto j = parse_journal(text);
  ASSERT_TRUE(j) << j.error().message();
  // Parsing accepts a version that journal_version_for gives for no journal in these tests, so a
  // caller has to check the number itself.
  EXPECT_EQ(j->version, 7u);
  EXPECT_EQ(j->id, kId);
  ASSERT_EQ(j->entries.size(), 1u);
  EXPECT_EQ(j->entries[0].path, "a");
  EXPECT_EQ(j->entries[0].expected, std::nullopt) << "an absent `expected` means none";
  EXPECT_EQ(j->entries[0].replacement, "r");
  EXPECT_TRUE(parse_journal("{\"version\":1,\"id\":\"x\",\"entries\":[]}")) << "empty entries are refused later";
}

// Journals as an earlier build wrote them, kept byte for byte: they read
// back as the journals they were and are written again as the same bytes,
// so that a journal left on disk by either build reads with the other.
TEST(ParseJournal, JournalsWrittenByAnEarlierBuildReadAndWriteTheSameBytes) {
  const fs::path fixtures = fs::path(TOLVANE_TEST_FIXTURES) / "journal";
  using tolvane::platform::utf8_path;

  // The parsed journal must write back to these exact bytes, and serialize_journal ends at the
  // closing brace. A final line break added to the text would still parse but fail the comparison.
  const std::string edit_bytes = tolvane::test::read_text(fixtures / "edit.json");
  auto edit = parse_journal(edit_bytes);
  ASSERT_TRUE(edit) << edit.error().message();
  EXPECT_EQ(edit->version, 1u);
  EXPECT_EQ(edit->id, "3f2a9c1e-7b4d-4e8a-9c2f-1a6b5d4e3c21");
  ASSERT_EQ(edit->entries.size(), 4u);
  const JournalEntry& sheet = edit->entries[0];
  EXPECT_EQ(sheet.path, utf8_path("power.kicad_sch"));
  EXPECT_EQ(sheet.expected, std::string("(kicad_sch (version 20250114)\r\n\t(title \"Amp \\\"A\\\" \xE2\x82\xAC\")\x01\x7F)\n"));
  EXPECT_EQ(sheet.replacement, "(kicad_sch (version 20250114)\n\t(title \"Amp \\\"B\\\" caf\xC3\xA9\"))\n");
  EXPECT_FALSE(sheet.removes);
  EXPECT_EQ(edit->entries[1].path, utf8_path("sheets/d\xC3\xA9tail.kicad_sch"));
  EXPECT_EQ(edit->entries[1].expected, std::nullopt);
  EXPECT_EQ(edit->entries[1].replacement, "(kicad_sch)\n\b\f/");
  EXPECT_TRUE(edit->entries[2].removes);
  // A removal keeps the text that the file is expected to hold, so `expected` is filled although
  // `replacement` is null.
  EXPECT_EQ(edit->entries[2].expected, std::string("(kicad_pcb)\n"));
  auto odd = encode_stored_path(edit->entries[3].path);
  ASSERT_TRUE(std::holds_alternative<EncodedPath>(odd));
  // The units are "b", then 0xDCFF from "ffdc", then "d.kicad_sch". On Linux 0xDCFF stands for the
  // stray byte 0xFF.
  EXPECT_EQ(std::get<EncodedPath>(odd).hex, "6200ffdc64002e006b0069006300610064005f00730063006800");
  EXPECT_EQ(serialize_journal(*edit), edit_bytes);

  const std::string rename_bytes = tolvane::test::read_text(fixtures / "project-rename.json");
  auto rename = parse_journal(rename_bytes);
  ASSERT_TRUE(rename) << rename.error().message();
  EXPECT_EQ(rename->version, 2u);
  // The version computed from the content must agree with the one stored in the fixture.
  EXPECT_EQ(journal_version_for(*rename), 2u);
  ASSERT_EQ(rename->entries.size(), 3u);
  EXPECT_TRUE(rename->entries[1].removes);
  EXPECT_TRUE(rename->entries[2].is_folder_move());
  EXPECT_FALSE(rename->entries[2].removes);
  EXPECT_EQ(rename->entries[2].moves_to, fs::path("preamp-backups"));
  EXPECT_EQ(rename->root_renamed_to, fs::path("preamp"));
  EXPECT_EQ(serialize_journal(*rename), rename_bytes);
}

TEST(DecodeHexPairs, DigitsOfEitherCase) {
  // Digits pair up from the left, the first of each pair being the high half: "0F" and "0f" both
  // give 15.
  EXPECT_EQ(decode_hex_pairs("410f0Ff0FF"), std::string("\x41\x0f\x0f\xf0\xff"));
  EXPECT_EQ(decode_hex_pairs(""), std::string());
  // All of these have an even length, so it is the digit check that refuses them. The blanks
  // matter because a general number parser may skip a leading one, and "41zz" fails after a good
  // first pair.
  for (std::string_view bad : {"g0", "0g", " 1", "1 ", "41zz"}) {
    auto r = decode_hex_pairs(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "encoded transaction path contains a non-hex digit") << bad;
  }
}

TEST(ParseJournal, ErrorTexts) {
  struct Case {
    std::string input;
    std::string message;
  };
  // The path goes in as raw JSON, so a caller can pass 5, null or an object; a string would need
  // its own quotes.
  auto entry = [](const std::string& path) {
    return "{\"version\":1,\"id\":\"x\",\"entries\":[{\"path\":" + path + ",\"replacement\":\"r\"}]}";
  };
  auto encoded = [&](const std::string& encoding, const std::string& hex) {
    return entry("{\"encoding\":\"" + encoding + "\",\"hex\":\"" + hex + "\"}");
  };
  // A path that is neither a string nor a complete object with `encoding` and `hex` gets this one
  // message, whatever is wrong: a number, a missing or repeated key, or a `hex` that is not a
  // string.
  const std::string untagged = "data did not match any variant of untagged enum StoredPath";
  // The order of the checks shows in the encoded paths. Bad digits are reported before an unknown
  // encoding, so "utf-8" with "6g" complains of the digit and "utf-8" with "6100" of the encoding.
  // The encoding name is case-sensitive, and "616263" is refused as three bytes that do not make
  // whole 16-bit units.
  std::vector<Case> cases = {
      {"{\"version\":1,\"version\":1,\"id\":\"x\",\"entries\":[]}", "duplicate field `version`"},
      {"{\"id\":\"x\",\"entries\":[]}", "missing field `version`"},
      {"{\"entries\":[],\"version\":1}", "missing field `id`"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[{\"replacement\":\"r\"}]}", "missing field `path`"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[{\"path\":\"p\"}]}", "missing field `replacement`"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[{\"path\":\"p\",\"path\":\"q\",\"replacement\":\"r\"}]}",
       "duplicate field `path`"},
      {entry("5"), untagged},
      {entry("null"), untagged},
      {entry("{\"encoding\":\"windows-wide-le-v1\"}"), untagged},
      {entry("{\"encoding\":\"windows-wide-le-v1\",\"hex\":\"61\",\"hex\":\"61\"}"), untagged},
      {entry("{\"encoding\":\"windows-wide-le-v1\",\"hex\":61}"), untagged},
      {encoded("windows-wide-le-v1", "610"), "encoded transaction path has an odd number of hex digits"},
      {encoded("windows-wide-le-v1", "61zz"), "encoded transaction path contains a non-hex digit"},
      {encoded("utf-8", "6g"), "encoded transaction path contains a non-hex digit"},
      {encoded("utf-8", "6100"), "transaction path encoding 'utf-8' is not supported on this platform"},
      {encoded("Windows-wide-le-v1", "6100"),
       "transaction path encoding 'Windows-wide-le-v1' is not supported on this platform"},
      {encoded("windows-wide-le-v1", "616263"),
       "transaction path encoding 'windows-wide-le-v1' is not supported on this platform"},
      {"", "EOF while parsing a value"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[]} {}", "trailing characters"},
      {"\xEF\xBB\xBF{}", "expected value"},
      {"[1,\"x\",[]]", "invalid type: sequence, expected struct Journal"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[7]}", "invalid type: integer `7`, expected struct JournalEntry"},
      {"{\"version\":1.0,\"id\":\"x\",\"entries\":[]}", "invalid type: floating point `1.0`, expected u32"},
      {"{\"version\":1e0,\"id\":\"x\",\"entries\":[]}", "invalid type: floating point `1.0`, expected u32"},
      {"{\"version\":-1,\"id\":\"x\",\"entries\":[]}", "invalid value: integer `-1`, expected u32"},
      {"{\"version\":4294967296,\"id\":\"x\",\"entries\":[]}", "invalid value: integer `4294967296`, expected u32"},
      {"{\"version\":1,\"id\":\"\xFF\",\"entries\":[]}", "invalid unicode code point"},
      {"{\"version\":1,\"id\":\"\\ud800x\",\"entries\":[]}", "lone leading surrogate in hex escape"},
      // Its records are objects only: the array form of a record is refused.
      {"{\"version\":2,\"id\":\"x\",\"entries\":[[\"a\",null,null,\"b\"]]}",
       "invalid type: sequence, expected struct JournalEntry"},
      // A key it does not know is passed over, but its value is followed
      // only so deep.
      {"{\"extra\":" + std::string(200, '[') + std::string(200, ']') + ",\"version\":1,\"id\":\"x\",\"entries\":[]}",
       "recursion limit exceeded"},
      {"{\"version\":1,\"id\":\"x\",\"entries\":[", "EOF while parsing a list"},
  };
  for (const Case& c : cases) {
    auto parsed = parse_journal(c.input);
    ASSERT_FALSE(parsed) << "input: " << c.input;
    EXPECT_EQ(text_of(parsed.error().message()), c.message) << "input: " << c.input << "\ngot: " << parsed.error().message();
    EXPECT_NE(parsed.error().message().find(" at line 1 column "), std::string::npos) << parsed.error().message();
  }
  // 4294967295 is the largest value of a 32-bit unsigned number; the case above with one more is
  // refused.
  EXPECT_TRUE(parse_journal("{\"version\":4294967295,\"id\":\"x\",\"entries\":[]}"));
}
