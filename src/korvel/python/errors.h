// How failures leave the module: deferred exception descriptions, the panic
// exception for internal faults, and the guard that keeps C++ exceptions
// from unwinding into the interpreter.
//
// Include only after Python.h. Everything that creates a Python object needs
// the GIL; descriptions themselves are plain values that may cross threads.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace korvel::metering {
struct GatewayFailure;
}
namespace korvel::transport {
class ProviderError;
}

namespace korvel::python {

// An exception not created yet: its class and its one text argument. Made
// into a Python exception only by make() or raise(), under the GIL, so a
// failure can be described on any thread and raised later.
class LazyExceptionArgs {
 public:
  enum class Kind : std::uint8_t {
    provider_error,        // KorvelProviderError(text)
    key_error,             // KeyError(text)
    value_error,           // ValueError(text)
    value_error_static,    // ValueError(static text)
    runtime_error,         // RuntimeError(text)
    stop_async_iteration,  // StopAsyncIteration()
    runtime_fault,         // the runtime fault class (text): a fault inside a running call
  };

  static LazyExceptionArgs provider_error_args(std::string text) { return {Kind::provider_error, std::move(text)}; }
  static LazyExceptionArgs key_error_args(std::string text) { return {Kind::key_error, std::move(text)}; }
  static LazyExceptionArgs value_error_args(std::string text) { return {Kind::value_error, std::move(text)}; }
  // `text` must be a string of the program (never freed).
  static LazyExceptionArgs value_error_static_args(std::string_view text) {
    LazyExceptionArgs args{Kind::value_error_static, {}};
    args.static_text_ = text;
    return args;
  }
  static LazyExceptionArgs runtime_error_args(std::string text) { return {Kind::runtime_error, std::move(text)}; }
  static LazyExceptionArgs stop_async_iteration_args() { return {Kind::stop_async_iteration, {}}; }
  static LazyExceptionArgs runtime_fault_args(std::string text) { return {Kind::runtime_fault, std::move(text)}; }

  Kind kind() const noexcept { return kind_; }
  std::string_view text() const noexcept {
    return kind_ == Kind::value_error_static ? static_text_ : std::string_view(text_);
  }

  // The class (new reference) and the constructor argument (new reference:
  // the text as a str, or an empty tuple for StopAsyncIteration). Consumes
  // the description. On failure (no memory, no class) returns false with the
  // panic exception pending.
  bool make(PyObject*& type, PyObject*& argument) &&;

  // make(), then sets the exception as the pending one. Returns nullptr so
  // that an entry can `return std::move(args).raise();`.
  PyObject* raise() &&;

 private:
  LazyExceptionArgs(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  Kind kind_;
  std::string text_;
  std::string_view static_text_;
};

// The text a KorvelProviderError carries for `error` raised by the handle
// named `provider`: the compact ProviderErrorV1 JSON. Any thread.
std::string provider_error_text(const transport::ProviderError& error, std::string_view provider);

// The KorvelProviderError description of `error` (consumed), carrying
// provider_error_text. Any thread; nothing Python is touched until make().
LazyExceptionArgs provider_error_to_exception(transport::ProviderError error, std::string_view provider);

// The panic exception class: derived directly from BaseException, so that
// `except Exception` does not swallow an internal fault. Created once per
// process on first use and never released; borrowed reference, or nullptr
// with an exception set.
PyObject* panic_exception_type();

// The class that fails an awaitable whose running call hit an internal
// fault: derived from Exception, message the fault's text. Created once per
// process on first use and never released; borrowed reference, or nullptr
// with an exception set.
PyObject* runtime_fault_type();

// Sets the panic exception with `text` as its message; returns nullptr. If
// even that is impossible the process ends.
PyObject* raise_panic(std::string_view text);

// Raises the exception of a metering failure: KeyError for an unknown
// virtual key; ValueError for response JSON that cannot be read or an
// unknown dimension; the panic exception for an internal fault. Returns
// nullptr.
PyObject* raise_gateway_failure(metering::GatewayFailure failure);

// The display of a caught Python exception: its type's qualified name, ": "
// and str() of it; "<type>: <exception str() failed>" when str() fails.
// Leaves no exception pending.
std::string python_error_display(PyObject* exception);

// Fetches the pending exception (normalised; its traceback attached) and
// returns it as a new reference; nullptr when none is pending.
PyObject* fetch_exception();

// Runs an entry's body; a C++ exception escaping it becomes the panic
// exception instead of unwinding into the interpreter.
template <class Body>
auto guard_entry(Body&& body) noexcept -> decltype(body()) {
  try {
    return body();
  } catch (const std::exception& fault) {
    raise_panic(fault.what());
  } catch (...) {
    raise_panic("unknown internal fault");
  }
  if constexpr (std::is_pointer_v<decltype(body())>)
    return nullptr;
  else
    return -1;
}

}  // namespace korvel::python
