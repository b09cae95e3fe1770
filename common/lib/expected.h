// velto::expected / velto::unexpected: std::expected where the standard
// library offers it (g++ 12 in C++23 mode), otherwise a small stand-in with
// the same interface subset, so that the code also builds with compilers whose
// standard library lacks it (the clang used for fuzzing).
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>

namespace velto {
using std::expected;
using std::unexpected;
}  // namespace velto

#else
#include <cstdlib>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace velto {

template <class E>
class unexpected {
 public:
  explicit unexpected(E e) : error_(std::move(e)) {}
  const E& error() const& { return error_; }
  E& error() & { return error_; }
  E&& error() && { return std::move(error_); }

 private:
  E error_;
};
template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  expected() : v_(std::in_place_index<0>) {}
  template <class U = T>
  requires std::is_constructible_v<T, U&&> &&(!std::is_same_v<std::remove_cvref_t<U>, expected>)&&(
      !std::is_same_v<std::remove_cvref_t<U>, unexpected<E>>)expected(U&& v)
      : v_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class G>
  expected(const unexpected<G>& u) : v_(std::in_place_index<1>, u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u).error()) {}

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }
  T& value() & { return Checked(); }
  const T& value() const& { return const_cast<expected*>(this)->Checked(); }
  T&& value() && { return std::move(Checked()); }
  T& operator*() & { return std::get<0>(v_); }
  const T& operator*() const& { return std::get<0>(v_); }
  T&& operator*() && { return std::move(std::get<0>(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E& error() & { return std::get<1>(v_); }
  E&& error() && { return std::move(std::get<1>(v_)); }
  template <class U>
  T value_or(U&& other) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(other));
  }

 private:
  T& Checked() {
    if (!has_value()) std::abort();
    return std::get<0>(v_);
  }
  std::variant<T, E> v_;
};

template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  expected() = default;
  template <class G>
  expected(const unexpected<G>& u) : e_(u.error()) {}
  template <class G>
  expected(unexpected<G>&& u) : e_(std::move(u).error()) {}

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const {
    if (!has_value()) std::abort();
  }
  void operator*() const {}
  const E& error() const& { return *e_; }
  E& error() & { return *e_; }
  E&& error() && { return std::move(*e_); }

 private:
  std::optional<E> e_;
};

}  // namespace velto
#endif
