/*
 * Supplies expected and unexpected under the kv namespace, either as the standard types or as a
 * variant-based replacement. A function returns a plain value for success or an unexpected for
 * failure, and both convert implicitly to its result type. Callers test the result before reading
 * either side.
 */
#pragma once
// std::expected where the standard library offers it (g++), and a small stand-in with the same
// interface where it does not (clang 14 with libstdc++ 12, used for the fuzz targets).
#include <version>
#if defined(__cpp_lib_expected)
#include <expected>
namespace kv {
using std::expected;
using std::unexpected;
}  // namespace kv
#else
#include <type_traits>
#include <utility>
#include <variant>
namespace kv {
template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : e_(std::move(e)) {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }
  E&& error() && { return std::move(e_); }

 private:
  E e_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  expected() requires std::is_default_constructible_v<T> : v_(std::in_place_index<0>) {}
  // The second condition keeps this template from taking an expected of the same type, which the
  // copy and move constructors must handle.
  template <class U = T>
    requires std::is_constructible_v<T, U&&> && (!std::is_same_v<std::remove_cvref_t<U>, expected>)
  expected(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(unexpected<G> u) : v_(std::in_place_index<1>, std::move(u.error())) {}
  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  // std::get throws std::bad_variant_access when the other alternative is held; the same goes for
  // the dereference operators and error().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }
  template <class U>
  T value_or(U&& d) const& { return has_value() ? value() : static_cast<T>(std::forward<U>(d)); }

 private:
  // Index 0 is the value and 1 the error. Access goes by index, not by type, so T and E may be the
  // same type.
  std::variant<T, E> v_;
};

// A variant cannot hold void, so success is a flag beside the error. E must be
// default-constructible, and error() on a success gives that default value.
template <class E>
class expected<void, E> {
 public:
  expected() = default;
  template <class G>
  expected(unexpected<G> u) : e_(std::move(u.error())), ok_(false) {}
  bool has_value() const { return ok_; }
  explicit operator bool() const { return ok_; }
  void value() const {}
  E& error() & { return e_; }
  const E& error() const& { return e_; }

 private:
  E e_{};
  bool ok_ = true;
};
}  // namespace kv
#endif
