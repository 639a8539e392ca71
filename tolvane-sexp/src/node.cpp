#include <algorithm>

#include "tree_data.hpp"

namespace tolvane::sexp {

std::string_view detail::escaped_text(const TreeCore* t, std::uint32_t i) {
  const auto* d = static_cast<const TreeData*>(t);
  auto it = std::lower_bound(d->decoded.begin(), d->decoded.end(), i,
                             [](const auto& entry, std::uint32_t k) { return entry.first < k; });
  return it->second;
}

SexpTree::SexpTree(std::unique_ptr<detail::TreeData> data) : data_(std::move(data)) {}
SexpTree::SexpTree(SexpTree&&) noexcept = default;
SexpTree& SexpTree::operator=(SexpTree&&) noexcept = default;
SexpTree::~SexpTree() = default;

SexpNode SexpTree::root() const { return SexpNode(data_.get(), data_->root); }
std::string_view SexpTree::text() const { return data_->owned_text; }
std::size_t SexpTree::node_count() const { return data_->node_count; }

}  // namespace tolvane::sexp
