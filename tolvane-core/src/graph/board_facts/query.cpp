// The rules a net's classes give it on the board.
#include <algorithm>

#include "tolvane_core/graph/board_facts.hpp"
#include "tolvane_platform/text.hpp"

namespace tolvane::core {
namespace {

// The classes a net's class text names, by ascending priority (ties in the
// project's order), then the project's Default class.
std::vector<const ProjectNetClass*> classes_of(const BoardFacts& facts, std::string_view class_text) {
  // The views in names point into class_text, and the chosen pointers into facts.net_classes, so
  // the result must not outlive facts.
  std::vector<std::string_view> names;
  std::string_view rest = class_text;
  for (;;) {
    auto comma = rest.find(',');
    // "HV, Power" gives "HV", then "Power" with its blank trimmed. At the last name comma is npos,
    // so substr takes all that is left.
    names.push_back(text::trim_unicode(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  std::vector<const ProjectNetClass*> chosen;
  for (const auto& c : facts.net_classes)
    if (c.name != "Default" && std::find(names.begin(), names.end(), c.name) != names.end()) chosen.push_back(&c);
  std::stable_sort(chosen.begin(), chosen.end(),
                   [](const ProjectNetClass* a, const ProjectNetClass* b) { return a->priority < b->priority; });
  // Default goes in after the sort, so its own priority never counts and it only fills what the
  // named classes leave unset.
  for (const auto& c : facts.net_classes) {
    if (c.name == "Default") {
      chosen.push_back(&c);
      break;
    }
  }
  return chosen;
}

// Each rule is looked up on its own: with a first class that sets only clearance, track_width
// comes from the next class that sets one.
std::optional<double> first_set(const std::vector<const ProjectNetClass*>& classes,
                                std::optional<double> ProjectNetClass::*value) {
  for (const ProjectNetClass* c : classes)
    if (c->*value) return c->*value;
  return std::nullopt;
}

}  // namespace

// A null net, or one without class text, leaves the list empty, so all four rules come back unset
// and Default isn't consulted either.
BoardNetRules board_net_rules(const BoardFacts& facts, const DesignNet* net) {
  std::vector<const ProjectNetClass*> classes;
  if (net && net->net_class) classes = classes_of(facts, *net->net_class);
  return BoardNetRules{first_set(classes, &ProjectNetClass::clearance), first_set(classes, &ProjectNetClass::track_width),
                       first_set(classes, &ProjectNetClass::via_diameter), first_set(classes, &ProjectNetClass::via_drill)};
}

}  // namespace tolvane::core
