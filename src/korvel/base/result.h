// Result<T, E>: a value or an error, the one way failures travel between subsystems.
// Nothing in the core throws across a subsystem boundary; only python/ turns
// errors into exceptions.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace korvel {

// The plain error of code that needs nothing richer than a message.
struct Error {
  std::string message;
  friend bool operator==(const Error&, const Error&) = default;
};

// Carries an error into any Result<_, E> whose error type can be built from it.
template <class E>
struct [[nodiscard]] Failure {
  E error;
};
template <class E>
Failure(E) -> Failure<E>;

template <class E>
[[nodiscard]] Failure<std::decay_t<E>> fail(E&& error) {
  return Failure<std::decay_t<E>>{std::forward<E>(error)};
}

template <class T, class E = Error>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  template <class U = T>
    requires std::is_constructible_v<T, U&&> &&
             (!std::is_same_v<std::remove_cvref_t<U>, Result>) &&
             (!std::is_same_v<std::remove_cvref_t<U>, Failure<E>>)
  Result(U&& value) : v_(std::in_place_index<0>, std::forward<U>(value)) {}

  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure) : v_(std::in_place_index<1>, std::move(failure.error)) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &std::get<0>(v_); }
  const T* operator->() const { return &std::get<0>(v_); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { return std::get<1>(v_); }
  const E& error() const& { return std::get<1>(v_); }
  E&& error() && { return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
    requires std::is_constructible_v<E, G&&>
  Result(Failure<G> failure) : error_(std::in_place, std::move(failure.error)) {}

  bool ok() const noexcept { return !error_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  void value() const {}

  E& error() & { return *error_; }
  const E& error() const& { return *error_; }
  E&& error() && { return std::move(*error_); }

 private:
  std::optional<E> error_;
};

using Status = Result<void, Error>;

}  // namespace korvel

// Evaluates a Result; on error returns it from the enclosing function (whose
// error type must be constructible from it), otherwise yields the value.
// Uses a GNU statement expression, which both GCC and Clang accept.
#define KORVEL_TRY(...)                                           \
  ({                                                              \
    auto&& korvel_try_result_ = (__VA_ARGS__);                    \
    if (!korvel_try_result_.ok())                                 \
      return ::korvel::Failure{std::move(korvel_try_result_).error()}; \
    std::move(korvel_try_result_).value();                        \
  })
