// DRC items name board objects by uuid; the saved board's item identifier
// index tells which footprint, if any, owns each one.
#include "tolvane_core/kicad/cli/drc.hpp"
#include "tolvane_sexp/board_text.hpp"
#include "tolvane_sexp/board_items.hpp"
#include "tolvane_sexp/parser.hpp"

namespace tolvane::core::cli {

BoardOwnerIndexReader saved_board_owner_index_reader(std::shared_ptr<const sexp::SexpTree> parsed) {
  return [parsed = std::move(parsed)](std::string_view board_text) -> Result<BoardOwnerIndex> {
    std::optional<sexp::SexpTree> fresh;
    const sexp::SexpTree* tree = parsed && parsed->text() == board_text ? parsed.get() : nullptr;
    if (!tree) {
      TOLVANE_ASSIGN_OR_RETURN(auto read, sexp::parse_board_text(board_text));
      fresh = std::move(read);
      tree = &*fresh;
    }
    BoardOwnerIndex out;
    for (auto& [uuid, info] : sexp::board_item_uuid_index(tree->root())) {
      if (!info) {
        out.emplace(uuid, std::nullopt);
        continue;
      }
      ItemOwner owner = info->owner ? ItemOwner::footprint(info->owner->reference, info->owner->uuid)
                                    : ItemOwner::board();
      out.emplace(uuid, OwnerRecord{info->kind, info->layer, std::move(owner)});
    }
    return out;
  };
}

}  // namespace tolvane::core::cli
