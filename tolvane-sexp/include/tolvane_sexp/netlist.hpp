// KiCad's S-expression netlist (the `design.net` that kicad-cli exports).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolvane_platform/error.hpp"

namespace tolvane::sexp {

struct NetlistVariantOverride {
  std::optional<std::string> value;
  std::optional<bool> dnp;
};

struct NetlistComponent {
  std::string reference;
  std::string value;
  std::string sheet_names;
  std::optional<std::string> footprint;  // absent when empty or blank
  std::optional<std::string> description;
  std::optional<std::string> sheet_tstamps;
  std::optional<std::string> sheetfile;
  std::map<std::string, std::string> fields;
  std::map<std::string, NetlistVariantOverride> variants;
  bool dnp = false;
  bool exclude_from_bom = false;
};

struct NetlistNode {
  std::string reference;
  std::string pin;
  std::string pin_type;  // without a trailing "+no_connect"
  std::optional<std::string> pin_function;
  bool no_connect = false;
};

struct NetlistNet {
  std::string name;
  std::vector<NetlistNode> nodes;
  std::optional<std::string> net_class;  // the netlist's (class ...)
};

struct KicadNetlist {
  std::string tool;
  std::vector<std::string> variants;
  std::vector<NetlistComponent> components;
  std::vector<NetlistNet> nets;
};

// Reads the netlist text (the caller reads the file). Fails with the Parse,
// MissingNode or InvalidValue SexpError; nothing partial is returned.
Result<KicadNetlist> read_kicad_netlist(std::string_view text);

// The component's value under a variant (its own value when the variant
// does not override it).
const std::string& netlist_component_value(const NetlistComponent& component,
                                           std::optional<std::string_view> variant);
bool netlist_component_dnp(const NetlistComponent& component, std::optional<std::string_view> variant);

}  // namespace tolvane::sexp
