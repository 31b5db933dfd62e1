/*
 * Binds Python call arguments to a Signature's parameter slots and converts the bound objects to
 * C++ values, raising TypeErrors worded like the interpreter's own. Both binders fill out[] with
 * borrowed references, one slot per sig.params entry. Positionals come first, then keywords
 * matched by name, then a check that the first sig.required slots are set. The extract_* helpers
 * convert one object and, on failure, add a note naming the parameter to the pending exception.
 * try_u64 is the quiet variant: it clears ordinary exceptions and reports only those that are not
 * Exception subclasses.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/args.h"

#include <string>
#include <vector>

#include "korvel/python/errors.h"

namespace korvel::python {
namespace {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'": the interpreter's list of
// missing parameter names.
std::string quoted_name_list(const std::vector<const char*>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) {
      if (names.size() == 2)
        out += " and ";
      else if (i + 1 == names.size())
        out += ", and ";
      else
        out += ", ";
    }
    out += '\'';
    out += names[i];
    out += '\'';
  }
  return out;
}

[[gnu::cold]] bool fail_too_many_positional(const Signature& sig, Py_ssize_t given) {
  const std::size_t count = sig.params.size();
  const char* verb = given == 1 ? "was" : "were";
  std::string text = sig.display;
  // All parameters required gives "takes 2 positional arguments but 3 were given". Otherwise the
  // range form is used: required 1 of 3 with 4 given gives "takes from 1 to 3 positional arguments
  // but 4 were given".
  if (sig.required == count)
    text += " takes " + std::to_string(count) + " positional arguments but " + std::to_string(given) + " " +
            verb + " given";
  else
    text += " takes from " + std::to_string(sig.required) + " to " + std::to_string(count) +
            " positional arguments but " + std::to_string(given) + " " + verb + " given";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

[[gnu::cold]] bool fail_unexpected_keyword(const Signature& sig, PyObject* name) {
  // If formatting fails, the error from PyUnicode_FromFormat stays pending instead of a TypeError,
  // and false is still returned.
  PyObject* text = PyUnicode_FromFormat("%s got an unexpected keyword argument '%U'", sig.display, name);
  if (text) {
    PyErr_SetObject(PyExc_TypeError, text);
    Py_DECREF(text);
  }
  return false;
}

[[gnu::cold]] bool fail_multiple_values(const Signature& sig, const char* param) {
  std::string text = std::string(sig.display) + " got multiple values for argument '" + param + "'";
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

[[gnu::cold]] bool fail_missing(const Signature& sig, PyObject** out) {
  std::vector<const char*> missing;
  // The whole required prefix is scanned, so the message names every missing parameter, not just
  // the first one check_required met.
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) missing.push_back(sig.params[i]);
  std::string text = std::string(sig.display) + " missing " + std::to_string(missing.size()) +
                     " required positional " + (missing.size() == 1 ? "argument" : "arguments") + ": " +
                     quoted_name_list(missing);
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// Places one keyword value; false with a TypeError set on failure.
bool place_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** out) {
  if (!PyUnicode_Check(name)) {
    PyErr_SetString(PyExc_TypeError, "keywords must be strings");
    return false;
  }
  for (std::size_t i = 0; i < sig.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(name, sig.params[i]) != 0) continue;
    // A slot already filled by a positional or an earlier keyword is a duplicate; for example,
    // f(1, a=2) with a as the first parameter fails here.
    if (out[i]) return fail_multiple_values(sig, sig.params[i]);
    out[i] = value;
    return true;
  }
  return fail_unexpected_keyword(sig, name);
}

bool check_required(const Signature& sig, PyObject** out) {
  for (std::size_t i = 0; i < sig.required; ++i)
    if (!out[i]) return fail_missing(sig, out);
  return true;
}

}  // namespace

bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out) {
  const std::size_t count = sig.params.size();
  // Slots are cleared before any check, so an unfilled slot is null even when binding fails early;
  // place_keyword and check_required rely on this.
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  if (nargs < 0 || static_cast<std::size_t>(nargs) > count) return fail_too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = args[i];
  if (kwnames) {
    const Py_ssize_t nkw = PyTuple_Size(kwnames);
    if (nkw < 0) return false;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
      PyObject* name = PyTuple_GetItem(kwnames, k);  // borrowed
      // Keyword values follow the positionals in args, so keyword k's value is args[nargs + k].
      if (!name || !place_keyword(sig, name, args[nargs + k], out)) return false;
    }
  }
  return check_required(sig, out);
}

bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out) {
  const std::size_t count = sig.params.size();
  for (std::size_t i = 0; i < count; ++i) out[i] = nullptr;
  const Py_ssize_t nargs = args ? PyTuple_Size(args) : 0;
  if (nargs < 0) return false;
  if (static_cast<std::size_t>(nargs) > count) return fail_too_many_positional(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) out[i] = PyTuple_GetItem(args, i);  // borrowed
  if (kwargs) {
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    Py_ssize_t pos = 0;
    while (PyDict_Next(kwargs, &pos, &name, &value))
      if (!place_keyword(sig, name, value, out)) return false;
  }
  return check_required(sig, out);
}

void add_argument_note(const char* param) {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  // The exception is taken out so add_note can be called on it. Normalizing turns a lazily stored
  // type/value pair into an instance that has add_note.
  PyErr_Fetch(&type, &value, &traceback);
  if (!type) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback && value) PyException_SetTraceback(value, traceback);
  if (value) {
    PyObject* note = PyUnicode_FromFormat("while processing '%s'", param);
    PyObject* done = note ? PyObject_CallMethod(value, "add_note", "O", note) : nullptr;
    Py_XDECREF(note);
    if (done) {
      Py_DECREF(done);
    } else {
      // The original failure is what the caller must see; a failing note is dropped.
      PyErr_Clear();
    }
  }
  // The original exception, now carrying the note, is pending again, and the three fetched
  // references are handed back.
  PyErr_Restore(type, value, traceback);
}

std::string type_qualname(PyObject* value) {
  // Every failure yields an empty name with nothing pending, so a caller building an error message
  // never raises a second error.
  PyObject* name = PyType_GetQualName(Py_TYPE(value));
  if (!name) {
    PyErr_Clear();
    return {};
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, &size);
  std::string out = utf8 ? std::string(utf8, static_cast<std::size_t>(size)) : std::string();
  if (!utf8) PyErr_Clear();
  Py_DECREF(name);
  return out;
}

std::optional<std::string_view> extract_str(PyObject* value, const char* param) {
  if (!PyUnicode_Check(value)) {
    // None gets a fixed text. Other values name their type; an int gives "'int' object is not an
    // instance of 'str'".
    if (value == Py_None) {
      PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'str'");
    } else {
      const std::string text = "'" + type_qualname(value) + "' object is not an instance of 'str'";
      PyErr_SetString(PyExc_TypeError, text.c_str());
    }
    add_argument_note(param);
    return std::nullopt;
  }
  Py_ssize_t size = 0;
  // The view points into the string object's cached UTF-8 buffer, so it is valid only while value
  // is alive.
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (!utf8) {
    add_argument_note(param);
    return std::nullopt;
  }
  return std::string_view(utf8, static_cast<std::size_t>(size));
}

bool extract_opt_str(PyObject* value, const char* param, std::optional<std::string_view>& out) {
  // A null slot (an omitted parameter) and None both leave out empty and return true.
  out.reset();
  if (!value || value == Py_None) return true;
  out = extract_str(value, param);
  return out.has_value();
}

namespace {

// The interpreter's index-then-unsigned conversion; exception left pending.
std::optional<std::uint64_t> to_u64(PyObject* value) {
  // PyNumber_Index accepts ints and __index__ objects but rejects floats. A negative result then
  // fails in the unsigned conversion with OverflowError.
  PyObject* index = PyNumber_Index(value);
  if (!index) return std::nullopt;
  const unsigned long long n = PyLong_AsUnsignedLongLong(index);
  Py_DECREF(index);
  // All bits set (2^64 - 1) is also a valid result, so only a pending exception marks failure.
  if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::nullopt;
  return static_cast<std::uint64_t>(n);
}

}  // namespace

std::optional<std::uint64_t> extract_u64(PyObject* value, const char* param) {
  auto n = to_u64(value);
  if (!n) add_argument_note(param);
  return n;
}

std::optional<std::uint32_t> extract_u32(PyObject* value, const char* param) {
  auto n = to_u64(value);
  // The range is checked on the 64-bit value, so 4294967296 raises OverflowError instead of
  // wrapping to 0.
  if (n && *n > 0xFFFFFFFFu) {
    PyErr_SetString(PyExc_OverflowError, "Python int too large to convert to C unsigned int");
    n.reset();
  }
  if (!n) {
    add_argument_note(param);
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(*n);
}

bool extract_opt_f64(PyObject* value, const char* param, std::optional<double>& out) {
  out.reset();
  if (!value || value == Py_None) return true;
  // Ints convert too (3 becomes 3.0). Because -1.0 is a valid value, failure is detected through
  // PyErr_Occurred.
  const double v = PyFloat_AsDouble(value);
  if (v == -1.0 && PyErr_Occurred()) {
    add_argument_note(param);
    return false;
  }
  out = v;
  return true;
}

// Returns true only when a pending exception is not an Exception subclass, such as
// KeyboardInterrupt, and leaves it set. An ordinary exception is cleared and gives false, as does
// no exception.
bool clear_unless_base_exception() {
  if (!PyErr_Occurred()) return false;
  if (PyErr_ExceptionMatches(PyExc_Exception)) {
    PyErr_Clear();
    return false;
  }
  return true;
}

std::optional<std::uint64_t> try_u64(PyObject* value, bool& interrupted) {
  auto n = to_u64(value);
  // interrupted is only ever turned on, so one flag can collect the result of several conversions;
  // a cleared failure returns nullopt with nothing pending.
  if (!n) interrupted = clear_unless_base_exception() || interrupted;
  return n;
}

}  // namespace korvel::python
