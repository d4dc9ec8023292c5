#pragma once

// A fault inside an engine call that the code does not return as an error
// value: a failed internal check, taking an empty value, an index out of
// range. It leaves the function as a Panic exception; the bridge catches it
// per call and answers with a panic envelope (action 3), and the engine
// keeps running. Out-of-range indexing and null dereference cannot be caught
// in C++, so engine code on call paths uses the checked helpers below.

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace lumaphore::engine {

class Panic : public std::runtime_error {
 public:
  // Records a backtrace when backtraces are on (init_app turns them on).
  explicit Panic(std::string message);
  // The backtrace as text, empty when none was recorded.
  const std::string& backtrace() const noexcept { return backtrace_; }

 private:
  std::string backtrace_;
};

[[noreturn]] void panic(std::string message);

inline void check(bool condition, std::string_view what) {
  if (!condition) panic(std::string(what));
}

// The value of an optional, or a panic naming what was missing.
template <class T>
T& expect(std::optional<T>& value, std::string_view what) {
  if (!value) panic(std::string(what));
  return *value;
}
template <class T>
T expect(std::optional<T>&& value, std::string_view what) {
  if (!value) panic(std::string(what));
  return std::move(*value);
}

// Checked indexing.
template <class Container>
decltype(auto) at(Container& c, std::size_t index) {
  if (index >= c.size()) panic("index " + std::to_string(index) + " out of range (size " + std::to_string(c.size()) + ")");
  return c[index];
}

// Backtraces on panics (off until init_app).
void enable_panic_backtraces() noexcept;
bool panic_backtraces_enabled() noexcept;

}  // namespace lumaphore::engine
