// Pins that do not connect, as KiCad reads them. A pin of electrical type
// no_connect is on no net: KiCad joins it to nothing that meets its end (the
// other pins there stay apart, a label there dangles) and its ERC reports
// no_connect_connected. A pin whose end carries a no-connect flag is one the
// designer marked to stay unconnected: KiCad joins it as any pin, and its ERC
// reports no_connect_connected once anything else is on the net. Every
// reader that puts pins on nets and every tool that wires or moves pins asks
// here.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "tolvane_core/schematic/connectivity.hpp"
#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/library_pins.hpp"
#include "tolvane_sexp/node.hpp"

namespace tolvane::core {

// Whether KiCad puts the pin on no net: its electrical type is no_connect.
bool pin_never_connects(const sexp::LibPinItem& pin);

// The reasons a refusal gives for the pin `name` ("pin U3.4"): its type, or
// the no-connect flag on its end at `at`.
std::string never_connects_reason(std::string_view name);
std::string flagged_pin_reason(std::string_view name, sexp::Point at);

// The points of a sheet where nothing may connect: the no-connect flags and
// the ends of the pins of type no_connect, to KiCad's schematic unit, as the
// connectivity model joins points.
class NoConnectPoints {
 public:
  // The flags and the placed symbols' pins of the sheet `root`.
  explicit NoConnectPoints(sexp::SexpNode root);

  // Why a wire or label must not reach `end`: a pin of type no_connect ends
  // there, or a flag stands there; the pin is called `name` ("pin R5.1"),
  // else by the pin found there. None where anything may connect.
  std::optional<std::string> reason_at(sexp::Point end, std::string_view name = {}) const;

 private:
  std::unordered_set<PointKey, PointKeyHash> flags_;
  // The end of each pin of type no_connect, with the pin as reasons call it.
  std::unordered_map<PointKey, std::string, PointKeyHash> never_;
};

// What every tool that would connect such a pin tells the client.
inline constexpr std::string_view kNoConnectHint =
    "A pin of type no_connect takes no connection in KiCad: leave it unwired, or change the pin's type in its "
    "symbol. A no-connect flag marks a pin to stay unconnected: delete the flag (delete_no_connect) first if the "
    "pin is meant to connect.";

}  // namespace tolvane::core
