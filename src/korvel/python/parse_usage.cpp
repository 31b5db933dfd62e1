// The module function parse_usage: the built-in usage parsers from Python.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>

#include "korvel/metering/gateway.h"
#include "korvel/python/args.h"
#include "korvel/python/errors.h"
#include "korvel/python/module.h"
#include "korvel/python/usage_dicts.h"

namespace korvel::python {
namespace {

// Parameter names in positional order; bind_fastcall puts each argument, whether given by position
// or by keyword, in the matching slot of bound.
constexpr std::array<const char*, 2> kParams = {"provider", "response_json"};
constexpr Signature kSig{"parse_usage()", std::span<const char* const>(kParams.data(), kParams.size()), 2};

// Both arguments must be str. metering::parse_response_usage picks the parser by provider, and any
// failure it reports is raised through raise_gateway_failure.
PyObject* parse_usage(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kSig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], "provider");
    if (!provider) return nullptr;
    auto response_json = extract_str(bound[1], "response_json");
    if (!response_json) return nullptr;
    // Host parsers registered on a Gateway play no part here.
    auto usage = metering::parse_response_usage(*provider, *response_json);
    if (!usage.ok()) return raise_gateway_failure(std::move(usage).error());
    // The parsed breakdown is returned as a new dict.
    return parsed_usage_to_dict(*usage);
  });
}

// Casting through void(*)(void) lets the fastcall function sit in the PyCFunction field;
// METH_FASTCALL | METH_KEYWORDS makes Python call it with its real signature.
PyMethodDef kParseUsageDef = {
    "parse_usage", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(parse_usage)),
    METH_FASTCALL | METH_KEYWORDS,
    "parse_usage(provider, response_json)\n--\n\n"
    "Parse a provider response body (JSON string) into the neutral token breakdown. `provider`\n"
    "selects the parser: `anthropic` \xE2\x86\x92 the Anthropic Messages shape; anything else \xE2\x86\x92 the\n"
    "OpenAI-compatible shape."};

}  // namespace

PyMethodDef* parse_usage_method_def() { return &kParseUsageDef; }

}  // namespace korvel::python
