// A schematic net and the sheet uses an edit changed together, as the
// schematic toolsets that answer with them write them alike: the net a pin or
// point is on (sch_analysis), and every use of a sheet placed more than once
// that a change drawn on it reached (sch_batch, sch_bus, sch_wiring).
#pragma once

#include <algorithm>
#include <span>
#include <string>
#include <utility>

#include "tolvane_core/schematic/net_naming.hpp"
#include "tolvane_core/schematic/sheet_uses.hpp"
#include "tolvane_core/tool/json.hpp"

namespace tolvane::core {

// row["net"] = the name (or null), and row["sheet_net"] = the sheet's text
// where it differs.
inline void put_named_net(json& row, const NamedNet& net) {
  row["net"] = net.name ? json(*net.name) : json(nullptr);
  if (net.on_sheet) row["sheet_net"] = *net.on_sheet;
}

// What the answer of such a change says of it: "in_each_use", a row per use
// ({"instance_path", "sheet_path"}), or per wire of `wires` with what it
// joins in its use ("from", "to"), and a note naming the uses by their sheet
// paths (each_use_note). Nothing where `uses` is empty.
inline void put_each_use(json& answer, std::span<const SheetUse> uses, std::span<const UseWire> wires = {}) {
  if (uses.empty()) return;
  auto row = [](const SheetUse& u) {
    json r{{"instance_path", u.instance_path}};
    if (!u.sheet_path.empty()) r["sheet_path"] = u.sheet_path;
    return r;
  };
  json each = json::array();
  if (wires.empty())
    for (const SheetUse& u : uses) each.push_back(row(u));
  for (const UseWire& w : wires) {
    auto use =
        std::find_if(uses.begin(), uses.end(), [&](const SheetUse& u) { return u.instance_path == w.instance_path; });
    json r = use != uses.end() ? row(*use) : json{{"instance_path", w.instance_path}};
    r["from"] = w.from;
    r["to"] = w.to;
    each.push_back(std::move(r));
  }
  answer["in_each_use"] = std::move(each);
  // A note the answer gives already stays first.
  const auto given = answer.find("note");
  answer["note"] = given != answer.end() && given->is_string() ? given->get<std::string>() + " " + each_use_note(uses)
                                                               : each_use_note(uses);
}

}  // namespace tolvane::core
