// Argument binding and conversion for the module's entries. The 3.11 limited
// API has no keyword-aware fast-call parser, so entries match their
// arguments here, with the interpreter's own TypeError wording.
//
// Include only after Python.h. Everything here needs the GIL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace korvel::python {

// The parameter list of one entry. Every parameter is positional-or-keyword;
// the first `required` must be given.
struct Signature {
  const char* display;  // "Gateway.meter()", "parse_usage()"
  std::span<const char* const> params;
  std::size_t required;
};

// Matches fast-call arguments (positional values, then the values of the
// keyword names in `kwnames`) to the parameters. On success `out[i]` is a
// borrowed reference to the value of parameter i, or nullptr when it was not
// given. On failure returns false with a TypeError set. `out` has
// sig.params.size() entries.
bool bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                   PyObject** out);

// The same for the tuple-and-dict convention of __new__ (kwargs may be null).
bool bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// Conversions. Each returns nullopt with the conversion's exception set, to
// which the note "while processing '<param>'" has been added.
//
// A `str` (subclasses too) as UTF-8; the view lives as long as the object.
std::optional<std::string_view> extract_str(PyObject* value, const char* param);
// Like extract_str, but nullptr (omitted) or None gives an absent text.
// Returns false with the exception set when the conversion fails.
bool extract_opt_str(PyObject* value, const char* param, std::optional<std::string_view>& out);
// An int, or an object with __index__, in 0 .. 2^64-1; the interpreter's own
// TypeError and OverflowError otherwise.
std::optional<std::uint64_t> extract_u64(PyObject* value, const char* param);

// An int, or an object with __index__, in 0 .. 2^32-1: the interpreter's
// TypeError, and OverflowError for a negative or too large value.
std::optional<std::uint32_t> extract_u32(PyObject* value, const char* param);
// A real number as Python's float() of a number takes it; nullptr (omitted)
// or None gives an absent value. False with the exception set on failure.
bool extract_opt_f64(PyObject* value, const char* param, std::optional<double>& out);

// Silent forms used when reading a host parser's result: nullopt on any
// failure, with the exception cleared only when it is an Exception subclass.
// A BaseException that is not an Exception (KeyboardInterrupt, SystemExit)
// stays pending and `interrupted` is set.
std::optional<std::uint64_t> try_u64(PyObject* value, bool& interrupted);

// Adds the note "while processing '<param>'" to the pending exception.
void add_argument_note(const char* param);

// Clears the pending exception when it is an Exception subclass and returns
// false; leaves any other BaseException pending and returns true.
bool clear_unless_base_exception();

// The qualified name of `value`'s type as UTF-8 ("int", "Gateway"); empty
// when the name cannot be read (the failure is cleared).
std::string type_qualname(PyObject* value);

}  // namespace korvel::python
