// Reading rules shared by the board readers.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <string_view>

#include "tolvane_sexp/geometry.hpp"
#include "tolvane_sexp/node.hpp"
#include "tolvane_sexp/query.hpp"

namespace tolvane::sexp::board {

// The first N elements of a list (absent where the list is shorter).
template <std::size_t N>
std::array<std::optional<SexpNode>, N> first_elements(SexpNode node) {
  std::array<std::optional<SexpNode>, N> out{};
  std::size_t i = 0;
  for (SexpNode e : node) {
    if (i == N) break;
    out[i++] = e;
  }
  return out;
}

inline std::optional<std::string_view> text_of(const std::optional<SexpNode>& e) {
  if (!e || e->is_list()) return std::nullopt;
  return e->text();
}

inline std::optional<double> number_of(const std::optional<SexpNode>& e) {
  auto t = text_of(e);
  if (!t) return std::nullopt;
  return parse_sexp_number(*t);
}

inline std::optional<double> finite_number_of(const std::optional<SexpNode>& e) {
  auto v = number_of(e);
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return v;
}

// Text of element 1 of the first child named `name`.
inline std::optional<std::string_view> child_text1(SexpNode node, std::string_view name) {
  auto c = sexp_find_child(node, name);
  if (!c) return std::nullopt;
  return text_of(first_elements<2>(*c)[1]);
}

// Elements 1 and 2 of a list as finite numbers.
inline std::optional<Point> list_point(SexpNode list) {
  auto e = first_elements<3>(list);
  auto x = finite_number_of(e[1]);
  auto y = finite_number_of(e[2]);
  if (!x || !y) return std::nullopt;
  return Point{*x, *y};
}

inline bool is_net_clause(SexpNode n) { return n.is_list() && n.size() >= 2 && n.has_head("net"); }

}  // namespace tolvane::sexp::board
