// Adding a sheet instance entry (project, path, reference, unit) to every
// placed symbol of a sheet file that lacks one, as one schematic command that
// inserts text into each symbol's block and leaves every other byte alone.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/schematic_command.hpp"

namespace tolvane::sexp {

// None when every placed symbol already has the entry. The entry's reference
// is the symbol's Reference field, or what `reference_of` gives for the
// symbol when the caller numbers the new use itself. `items` are the text's
// (schematic_top_level_items of `text`), listed by the caller, which
// applies the command with them.
using InstanceReferenceOf = std::function<std::string(SexpNode symbol, std::string_view shown)>;
Result<std::optional<SchematicCommand>> instance_patch_command(std::string_view text,
                                                               const std::vector<SexpItemSummary>& items,
                                                               std::string_view project, std::string_view path,
                                                               std::string label,
                                                               const InstanceReferenceOf& reference_of = {});

// Whether the symbol's first (instances ...) child holds (project PROJECT ... (path PATH ...)).
bool symbol_has_instance(SexpNode symbol, std::string_view project, std::string_view path);
// Element 2 of the symbol's first property of that name, when it is a text.
std::optional<std::string> symbol_property_value(SexpNode symbol, std::string_view name);
// The symbol text with the entry added where it belongs: a new instances
// block, a new project block inside it, or a new path block inside the project.
Result<std::string> patch_symbol_instance_text(std::string_view symbol_text, std::string_view project,
                                               std::string_view path, std::string_view reference,
                                               std::uint32_t unit);
// Where new children of a block go: the start of the closing parenthesis's
// line when it stands alone there, else the parenthesis itself.
Result<std::size_t> closing_paren_insert_point(std::string_view block);
// The white space between `offset` and the block's closing parenthesis.
Result<std::string_view> closing_paren_indent(std::string_view block, std::size_t offset);

}  // namespace tolvane::sexp
