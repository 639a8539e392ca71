// The configuration files, on arbitrary bytes: the server's tolvane.toml and
// its JSON form, and the settings files of the configuration tools. Each may
// be refused, never crash, hang or read out of bounds. The readers take a
// path, so each input is written to a file in the working folder first (the
// fuzz script runs it in a scratch folder).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string_view>

#include "config.hpp"
#include "tolvane_core/kicad/config_store.hpp"

namespace {

void write_input(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (const char* name : {"fuzz-config.toml", "fuzz-config.json"}) {
    write_input(name, bytes);
    (void)tolvane::read_config_file(name);
  }
  (void)tolvane::core::read_config_file("fuzz-config.json");
  return 0;
}
