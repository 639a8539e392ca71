// Building a model one root child at a time, so that reading a document never
// holds the whole parsed tree beside the records made from it.
#pragma once

#include <filesystem>
#include <string>

#include "tolvane_schematic_editor/schematic.hpp"

namespace tolvane::schematic {

// An empty model of the document at `path` whose revision is `text`.
Schematic new_schematic(std::filesystem::path path, std::string text);
// Reads one child of the root (after its head) into the model, or keeps it raw.
void add_root_child(Schematic& schematic, SchematicNode child);

}  // namespace tolvane::schematic
