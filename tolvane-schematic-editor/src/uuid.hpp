// Fresh item UUIDs. The document layer offers the same generator; this one
// keeps the model usable on its own.
#pragma once

#include <string>

namespace tolvane::schematic {

// A random version-4 UUID, lower-case and hyphenated.
std::string new_uuid_string();

}  // namespace tolvane::schematic
