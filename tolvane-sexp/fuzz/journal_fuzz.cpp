// The transaction journal reader on arbitrary bytes; whatever it accepts must
// serialise and read back as the same journal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tolvane_sexp/journal.hpp"

// Parses the input, writes the result out and parses that again, aborting on a difference so that
// the fuzzer records a crash; input refused by the first parse ends the run quietly.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::sexp;
  auto journal = parse_journal(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!journal) return 0;
  std::string bytes = serialize_journal(*journal);
  auto back = parse_journal(bytes);
  if (!back) std::abort();
  // The entry counts must agree before the loop below, which indexes both lists with one counter.
  if (back->version != journal->version || back->id != journal->id || back->entries.size() != journal->entries.size())
    std::abort();
  for (std::size_t i = 0; i < back->entries.size(); ++i) {
    const auto& a = journal->entries[i];
    const auto& b = back->entries[i];
    // Compares paths by their stored text, since path equality goes by components and would take
    // "a//b" for "a/b".
    if (a.path.native() != b.path.native() || a.expected != b.expected || a.removes != b.removes ||
        a.replacement != b.replacement)
      std::abort();
  }
  // Measured against the first serialisation, not the fuzzer's input, so only the writer's own
  // form has to be stable.
  if (serialize_journal(*back) != bytes) std::abort();
  return 0;
}
