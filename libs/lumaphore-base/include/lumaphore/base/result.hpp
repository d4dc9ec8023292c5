#pragma once

// Result<T, E>: a value or an error, never both. Errors are plain values and
// are never thrown across module boundaries.
//
//   Result<int, Error> parse(...);          return 42;  /  return Err(Error::Bad);
//   Result<void, Error> apply(...);         return {};  /  return Err(...);
//
// The error side is only ever built through Err, so T and E may be the same type.

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace lumaphore {

template <class E>
struct Err {
  constexpr explicit Err(E e) : error(std::move(e)) {}
  E error;
};
template <class E>
Err(E) -> Err<E>;

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::remove_cvref_t<U>, Result>,
                             int> = 0>
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}  // NOLINT: implicit by design

  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : v_(std::in_place_index<1>, std::move(e.error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return *std::get_if<0>(&v_); }
  const T& value() const& { assert(ok()); return *std::get_if<0>(&v_); }
  T&& value() && { assert(ok()); return std::move(*std::get_if<0>(&v_)); }

  E& error() & { assert(!ok()); return *std::get_if<1>(&v_); }
  const E& error() const& { assert(!ok()); return *std::get_if<1>(&v_); }
  E&& error() && { assert(!ok()); return std::move(*std::get_if<1>(&v_)); }

  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

  bool operator==(const Result&) const = default;

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, std::enable_if_t<std::is_constructible_v<E, G&&>, int> = 0>
  Result(Err<G> e) : error_(std::move(e.error)) {}  // NOLINT: implicit by design

  [[nodiscard]] bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }

  void value() const { assert(ok()); }
  E& error() & { assert(!ok()); return *error_; }
  const E& error() const& { assert(!ok()); return *error_; }
  E&& error() && { assert(!ok()); return std::move(*error_); }

  bool operator==(const Result&) const = default;

 private:
  std::optional<E> error_;
};

}  // namespace lumaphore

// Propagates the error of an expression of Result type out of the enclosing
// function, which must return a Result with a compatible error type.
#define LUMAPHORE_TRY_VOID(expr)                                 \
  do {                                                           \
    auto lumaphore_try_r_ = (expr);                              \
    if (!lumaphore_try_r_.ok())                                  \
      return ::lumaphore::Err{std::move(lumaphore_try_r_).error()}; \
  } while (0)

#define LUMAPHORE_CONCAT_INNER_(a, b) a##b
#define LUMAPHORE_CONCAT_(a, b) LUMAPHORE_CONCAT_INNER_(a, b)

// LUMAPHORE_TRY(auto x, expr): declares x from the value of a Result, or
// returns its error from the enclosing function.
#define LUMAPHORE_TRY(lhs, expr)                                              \
  auto LUMAPHORE_CONCAT_(lumaphore_try_, __LINE__) = (expr);                  \
  if (!LUMAPHORE_CONCAT_(lumaphore_try_, __LINE__).ok())                      \
    return ::lumaphore::Err{std::move(LUMAPHORE_CONCAT_(lumaphore_try_, __LINE__)).error()}; \
  lhs = std::move(LUMAPHORE_CONCAT_(lumaphore_try_, __LINE__)).value()
