// Fresh item UUIDs, from the document layer's generator.
#pragma once

#include <string>

namespace tolvane::schematic {

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_string();

}  // namespace tolvane::schematic
