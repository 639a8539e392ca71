#include <vector>

#include "board/common.hpp"
#include "tolvane_sexp/board_items.hpp"

namespace tolvane::sexp {

void collect_item_uuids(SexpNode node, const std::optional<FootprintOwner>& owner, ItemUuidIndex& index) {
  // The enclosing footprints of the node being visited; a depth-first walk
  // without recursion, so a deeply nested file cannot exhaust the stack.
  struct Enclosing {
    SexpNode footprint;
    std::optional<FootprintOwner> owner;
  };
  std::vector<Enclosing> stack;
  for (SexpNode n : node.preorder()) {
    if (!n.is_list()) continue;
    while (!stack.empty() && !stack.back().footprint.contains(n)) stack.pop_back();
    const std::optional<FootprintOwner>& current = stack.empty() ? owner : stack.back().owner;
    auto head = n.head();
    if (!head) continue;
    if (auto id = item_uuid(n)) {
      auto [it, inserted] = index.try_emplace(*id);
      if (inserted) {
        ItemUuidInfo info;
        info.kind = std::string(*head);
        if (auto layer = board::child_text1(n, "layer")) info.layer = std::string(*layer);
        info.owner = current;
        it->second = std::move(info);
      } else {
        it->second.reset();  // carried by several items: ambiguous
      }
    }
    if (*head == "footprint" || *head == "module") {
      stack.push_back({n, FootprintOwner{footprint_reference(n), item_uuid(n)}});
    }
  }
}

ItemUuidIndex board_item_uuid_index(SexpNode root) {
  ItemUuidIndex index;
  collect_item_uuids(root, std::nullopt, index);
  return index;
}

}  // namespace tolvane::sexp
