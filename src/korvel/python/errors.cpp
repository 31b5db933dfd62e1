/*
 * Turns deferred exception descriptions into Python exceptions and owns the module's two fault
 * classes, each created lazily on first use and kept for the process. make() maps a description's
 * kind to a class and builds its single argument, and raise() sets the result as the pending
 * exception. Any failure along the way, and any metering fault without a dedicated class, becomes
 * the panic exception. fetch_exception and python_error_display read an exception that Python code
 * raised, so callers can carry it on as text.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/errors.h"

#include <string>

#include "korvel/contract/provider_error.h"
#include "korvel/metering/gateway.h"
#include "korvel/python/args.h"
#include "korvel/python/module.h"
#include "korvel/transport/provider_error.h"

namespace korvel::python {
namespace {

constexpr const char kPanicName[] = "korvel_gateway.PanicException";
constexpr const char kPanicDoc[] =
    "An internal fault inside korvel_gateway (a failed invariant or a poisoned lock). Derived from "
    "BaseException so that `except Exception` does not swallow it.";

constexpr const char kRuntimeFaultName[] = "korvel_gateway.RuntimeFault";
constexpr const char kRuntimeFaultDoc[] =
    "An internal fault inside a running provider call; the message carries the fault's text.";

PyObject* g_panic = nullptr;          // once per process, never released
PyObject* g_runtime_fault = nullptr;  // once per process, never released

// Returns a borrowed class. It returns nullptr for a kind value outside the enum, or when a lazily
// created class could not be made.
PyObject* class_of(LazyExceptionArgs::Kind kind) {
  switch (kind) {
    case LazyExceptionArgs::Kind::provider_error: return provider_error_type();
    case LazyExceptionArgs::Kind::key_error: return PyExc_KeyError;
    case LazyExceptionArgs::Kind::value_error:
    case LazyExceptionArgs::Kind::value_error_static: return PyExc_ValueError;
    case LazyExceptionArgs::Kind::runtime_error: return PyExc_RuntimeError;
    case LazyExceptionArgs::Kind::stop_async_iteration: return PyExc_StopAsyncIteration;
    case LazyExceptionArgs::Kind::runtime_fault: return runtime_fault_type();
  }
  return nullptr;
}

}  // namespace

bool LazyExceptionArgs::make(PyObject*& type, PyObject*& argument) && {
  // Both outputs start null, so a false return never leaves a caller with stale pointers.
  type = nullptr;
  argument = nullptr;
  PyObject* cls = class_of(kind_);
  if (!cls) {
    // raise_panic replaces whatever exception the failed class creation left pending.
    raise_panic("exception class unavailable");
    return false;
  }
  if (kind_ == Kind::stop_async_iteration) {
    argument = PyTuple_New(0);
  } else {
    const std::string_view body = text();
    argument = PyUnicode_FromStringAndSize(body.data(), static_cast<Py_ssize_t>(body.size()));
  }
  // The str already holds a copy of the text, so the buffer is released here. This happens on
  // failure too, so the description is spent either way.
  text_.clear();
  text_.shrink_to_fit();
  if (!argument) {
    // The allocation error is swapped for the panic exception.
    PyErr_Clear();
    raise_panic("cannot create the exception argument");
    return false;
  }
  // class_of hands out borrowed classes, and this is the new reference that make() promises to
  // return.
  Py_INCREF(cls);
  type = cls;
  return true;
}

PyObject* LazyExceptionArgs::raise() && {
  PyObject* type = nullptr;
  PyObject* argument = nullptr;
  if (!std::move(*this).make(type, argument)) return nullptr;
  // kind_ survives make(), which only empties the text. StopAsyncIteration is raised with no
  // arguments, and the empty tuple is released unused.
  if (kind_ == Kind::stop_async_iteration) {
    PyErr_SetNone(type);
  } else {
    // A str value (not a tuple) becomes the exception's single argument.
    PyErr_SetObject(type, argument);
  }
  Py_DECREF(argument);
  Py_DECREF(type);
  return nullptr;
}

std::string provider_error_text(const transport::ProviderError& error, std::string_view provider) {
  const contract::ProviderErrorV1 neutral = transport::to_provider_error_v1(error, provider);
  // The writer cannot fail on a ProviderErrorV1 (strings and integers only),
  // so the display-text fallback is never needed.
  std::string text;
  text.reserve(128);
  contract::write_provider_error_json(text, neutral);
  return text;
}

LazyExceptionArgs provider_error_to_exception(transport::ProviderError error, std::string_view provider) {
  return LazyExceptionArgs::provider_error_args(provider_error_text(error, provider));
}

PyObject* raise_gateway_failure(metering::GatewayFailure failure) {
  using Kind = metering::GatewayFailureKind;
  switch (failure.kind) {
    case Kind::unknown_virtual_key:
      return LazyExceptionArgs::key_error_args(std::move(failure.message)).raise();
    case Kind::invalid_response_json:
    case Kind::unknown_dimension:
      return LazyExceptionArgs::value_error_args(std::move(failure.message)).raise();
    case Kind::fault:
      break;
  }
  // Kind::fault, and any kind value not named above, ends here as the panic exception.
  return raise_panic(failure.message);
}

PyObject* fetch_exception() {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Nothing is pending: PyErr_Fetch left all three pointers null.
  if (!type) return nullptr;
  // Normalising turns a bare type or a raw value into an exception instance, so the returned
  // object can be stored and raised again later.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Without this the fetched traceback would be lost when the local reference is dropped below.
  if (value && traceback) PyException_SetTraceback(value, traceback);
  Py_XDECREF(traceback);
  Py_XDECREF(type);
  // The value's reference from PyErr_Fetch passes to the caller.
  return value;
}

std::string python_error_display(PyObject* exception) {
  std::string display = type_qualname(exception);
  display += ": ";
  PyObject* text = PyObject_Str(exception);
  Py_ssize_t size = 0;
  // Both str() and the UTF-8 read can fail with an exception pending. Either failure takes the
  // placeholder path, which clears it.
  const char* utf8 = text ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
  if (utf8) {
    display.append(utf8, static_cast<std::size_t>(size));
  } else {
    PyErr_Clear();
    display += "<exception str() failed>";
  }
  Py_XDECREF(text);
  return display;
}

PyObject* panic_exception_type() {
  // On failure g_panic stays null, and the next call tries again.
  if (!g_panic) g_panic = PyErr_NewExceptionWithDoc(kPanicName, kPanicDoc, PyExc_BaseException, nullptr);
  return g_panic;
}

PyObject* runtime_fault_type() {
  if (!g_runtime_fault)
    g_runtime_fault = PyErr_NewExceptionWithDoc(kRuntimeFaultName, kRuntimeFaultDoc, PyExc_Exception, nullptr);
  return g_runtime_fault;
}

PyObject* raise_panic(std::string_view text) {
  PyObject* cls = panic_exception_type();
  // The "replace" error handler keeps invalid UTF-8, for example in a C++ exception's what(), from
  // failing the decode.
  PyObject* message = cls ? PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace")
                          : nullptr;
  // With no class or no message, no exception can be set, so the process ends here rather than
  // return nullptr with nothing pending.
  if (!message) Py_FatalError("korvel_gateway: an internal fault could not be raised");
  PyErr_SetObject(cls, message);
  Py_DECREF(message);
  return nullptr;
}

}  // namespace korvel::python
