// Pins named like a net: a spare pin that a label only names.
#include "tolvane_core/graph/single_pin.hpp"

#include "tolvane_platform/text.hpp"

namespace tolvane::core {

std::string alnum_upper(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'a' && c <= 'z') out += text::ascii_upper(c);
    else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) out += c;
  }
  return out;
}

bool pin_named_after_net(std::string_view text, const DesignPin& pin) {
  if (pin.pin_type == "input" || !pin.pin_function) return false;
  return alnum_upper(*pin.pin_function) == alnum_upper(text);
}

}  // namespace tolvane::core
