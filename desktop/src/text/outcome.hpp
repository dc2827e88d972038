// The one failure type of the application: a failure is a plain text that the page is shown
// unchanged, and an operation answers either its value or that failure. A few failures also carry a
// kind, where a caller acts on it rather than passing the text on.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "types.hpp"

namespace varnel_app {

enum class FailureKind {
  Missing,      // nothing there: no such path, no keychain item
  Unavailable,  // the system service cannot be reached or cannot take it: no keychain, a locked one, no trash
};

struct Failure {
  std::string text;
  std::optional<FailureKind> kind = std::nullopt;

  bool is(FailureKind k) const { return kind == k; }
};

template <class T>
class Outcome {
 public:
  Outcome(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Outcome(Failure failure) : v_(std::in_place_index<1>, std::move(failure)) {}

  static Outcome ok(T value = T{}) { return Outcome(std::move(value)); }
  static Outcome fail(std::string text) { return Outcome(Failure{std::move(text)}); }
  // A transfer-core failure answers its display text unchanged.
  static Outcome fail(const varnel_core::Error& e) { return fail(e.display()); }

  bool is_ok() const { return v_.index() == 0; }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  const Failure& error() const& { return std::get<1>(v_); }
  Failure&& error() && { return std::get<1>(std::move(v_)); }
  // The failure's text, or none on success.
  std::optional<std::string> failure() const {
    return is_ok() ? std::nullopt : std::optional<std::string>(error().text);
  }

 private:
  std::variant<T, Failure> v_;
};

template <>
class Outcome<void> {
 public:
  Outcome() = default;
  Outcome(Failure failure) : f_(std::move(failure)) {}

  static Outcome ok() { return {}; }
  static Outcome fail(std::string text) { return Outcome(Failure{std::move(text)}); }
  static Outcome fail(const varnel_core::Error& e) { return fail(e.display()); }

  bool is_ok() const { return !f_.has_value(); }
  const Failure& error() const& { return *f_; }
  Failure&& error() && { return std::move(*f_); }
  std::optional<std::string> failure() const { return f_ ? std::optional<std::string>(f_->text) : std::nullopt; }

 private:
  std::optional<Failure> f_;
};

// An operation without a value of its own.
using Status = Outcome<void>;

}  // namespace varnel_app
