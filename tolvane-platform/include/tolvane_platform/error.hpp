// Errors as values: one error type with an optional typed payload and a chain
// of causes. Callers find a payload of a given type anywhere in the chain.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tolvane {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error that carries a typed payload beside its message.
  template <typename Payload>
  Error(std::string message, Payload payload)
      : message_(std::move(message)), payload_(std::move(payload)) {}

  // An error whose message is its payload's own text (`payload.message()`).
  template <typename Payload>
  static Error of(Payload payload) {
    std::string text = payload.message();
    return Error(std::move(text), std::move(payload));
  }

  const std::string& message() const noexcept { return message_; }
  const Error* cause() const noexcept { return cause_.get(); }

  // Sets the direct cause of this error (the error this one was caused by).
  Error& caused_by(Error cause) & {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return *this;
  }
  Error&& caused_by(Error cause) && {
    cause_ = std::make_shared<const Error>(std::move(cause));
    return std::move(*this);
  }

  // Wraps this error as the cause of a new outer error.
  Error context(std::string outer) const {
    Error e(std::move(outer));
    e.cause_ = std::make_shared<const Error>(*this);
    return e;
  }

  template <typename Payload>
  const Payload* payload() const noexcept {
    return std::any_cast<Payload>(&payload_);
  }

  // The first payload of the given type in the chain, outermost first.
  template <typename Payload>
  const Payload* find() const noexcept {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (const Payload* p = e->payload<Payload>()) return p;
    }
    return nullptr;
  }

  // Messages of the chain, outermost first.
  std::vector<std::string> chain_for_testing() const {
    std::vector<std::string> out;
    for (const Error* e = this; e != nullptr; e = e->cause()) out.push_back(e->message_);
    return out;
  }

  // The chain's messages joined by a separator ("a: b: c").
  std::string describe(std::string_view separator = ": ") const {
    std::string out;
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e != this) out += separator;
      out += e->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::any payload_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}
template <typename Payload>
std::unexpected<Error> fail(std::string message, Payload payload) {
  return std::unexpected<Error>(Error(std::move(message), std::move(payload)));
}

inline Status ok() { return {}; }

}  // namespace tolvane

namespace tolvane::detail {
// What TOLVANE_TRY may drop the moment it succeeds: nothing, a value that
// can be copied (as can the elements of a container of them), or a result
// the caller holds. A value that
// cannot be copied owns something (a lock, a held folder, a staging folder)
// that the caller meant to keep for as long as it works.
template <class T>
concept copyable_value = std::is_copy_constructible_v<T>;
template <class T>
concept copyable_elements = !requires { typename T::value_type; typename T::iterator; } ||
                            std::is_copy_constructible_v<typename T::value_type>;
// A result named by the caller (an lvalue) keeps its value there.
template <class R, class V = typename std::remove_cvref_t<R>::value_type>
inline constexpr bool try_may_drop =
    std::is_lvalue_reference_v<R> || std::is_void_v<V> || (copyable_value<V> && copyable_elements<V>);
}  // namespace tolvane::detail

// Propagates the failure of an expression yielding Result/Status.
#define TOLVANE_TRY_CONCAT_(a, b) a##b
#define TOLVANE_TRY_NAME_(line) TOLVANE_TRY_CONCAT_(tolvane_try_, line)
#define TOLVANE_TRY(expr)                                              \
  do {                                                                 \
    auto&& TOLVANE_TRY_NAME_(__LINE__) = (expr);                       \
    static_assert(::tolvane::detail::try_may_drop<decltype(TOLVANE_TRY_NAME_(__LINE__))>, \
                  "TOLVANE_TRY would drop a value that owns something (a lock, a held folder): " \
                  "keep it with TOLVANE_ASSIGN_OR_RETURN");            \
    if (!TOLVANE_TRY_NAME_(__LINE__))                                  \
      return std::unexpected(std::move(TOLVANE_TRY_NAME_(__LINE__)).error()); \
  } while (0)

// Declares or assigns `lhs` from an expression yielding Result<T>, or returns
// its failure:
//   TOLVANE_ASSIGN_OR_RETURN(auto board, read_board(path));
//   TOLVANE_ASSIGN_OR_RETURN(request.limit, count_arg(args, "limit", 50));
// It expands to two statements, so it is never the lone body of an `if` or a
// loop without braces. __COUNTER__ rather than __LINE__ lets two uses share a
// line; the extra naming level makes `##` paste its value, not its name.
#define TOLVANE_ASSIGN_NAME_(n) TOLVANE_TRY_CONCAT_(tolvane_assign_, n)
#define TOLVANE_ASSIGN_OR_RETURN(lhs, expr) \
  TOLVANE_ASSIGN_OR_RETURN_IMPL_(TOLVANE_ASSIGN_NAME_(__COUNTER__), lhs, expr)
#define TOLVANE_ASSIGN_OR_RETURN_IMPL_(tmp, lhs, expr) \
  auto&& tmp = (expr);                                 \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
