// The Freerouting tools' own wording of the JAR search (routing/freerouting
// holds the search itself).
#pragma once

#include <string>

#include "tolvane_core/routing/freerouting/jar_search.hpp"

namespace tolvane::core::integration {

using routing::JarSearchLocationKind;
using routing::kFreeroutingJarName;
using routing::kJarSearchOrder;
using routing::kKicadContentVariables;
using routing::kKicadVersions;
using routing::kPathVariable;
using routing::kPluginFolderPatterns;
using routing::kSystemJarDirectories;
using routing::kVersionPlaceholder;
using routing::PluginFolderPattern;

// The phrase of one kind in the `jar_path` description.
std::string describe_jar_search_location(JarSearchLocationKind kind);
// The description of the `jar_path` argument of both Freerouting tools.
std::string freerouting_jar_path_description();

}  // namespace tolvane::core::integration
