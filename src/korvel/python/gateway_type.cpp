// The `Gateway` class: a heap type whose instances own one metering
// Gateway. Every method runs on the calling thread with the GIL held for the
// whole call. The Gateway mutex is taken only inside the metering calls, so
// no Python object is created or released while it is held: host parsers
// are looked up under it but called after it is released, and result dicts
// are built from copies afterwards. A host parser may therefore call back
// into the same Gateway.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "korvel/metering/gateway.h"
#include "korvel/python/args.h"
#include "korvel/python/errors.h"
#include "korvel/python/module.h"
#include "korvel/python/usage_dicts.h"

namespace korvel::python {
namespace {

using metering::GatewayFailure;
using metering::HostParserHandle;

// Display texts of the failure of a host parser: prefix, provider, infix,
// then the display of the exception it raised.
constexpr std::string_view kCustomParserFailedPrefix = "custom parser for '";
// A failed host parser's message is prefix, provider, infix, then the exception's display. For
// provider "acme" it begins "custom parser for 'acme' failed: ", followed by python_error_display
// of what the parser raised.
constexpr std::string_view kCustomParserFailedInfix = "' failed: ";

// The instance layout. tp_alloc returns zeroed memory, so `gateway` is null from allocation until
// __new__ assigns it, and the GC and dealloc slots check for that.
struct GatewayObject {
  PyObject_HEAD
  metering::Gateway* gateway;  // owned; null only while __new__ fails
};

// Valid only on an instance whose __new__ succeeded, which is the only kind of instance the
// methods can be reached through.
metering::Gateway& gateway_of(PyObject* self) { return *reinterpret_cast<GatewayObject*>(self)->gateway; }

// Parser handles stored in the Gateway are the Python callables themselves. Each one holds one
// strong reference, taken and dropped by the code here.
PyObject* as_object(HostParserHandle handle) { return static_cast<PyObject*>(handle); }

// Converts a metering result, raising its failure.
template <class T>
bool check(metering::GatewayResult<T>& result) {
  // On failure the error is moved out and raised, so `result` must not be read again after a false
  // return.
  if (result.ok()) return true;
  raise_gateway_failure(std::move(result).error());
  return false;
}

// `required` counts the leading parameters that must be given; the rest bind to null when omitted.
// The Signature only views the array, so the array must outlive it; every use here passes a
// constexpr array.
template <std::size_t N>
constexpr Signature signature(const char* display, const std::array<const char*, N>& params, std::size_t required) {
  return Signature{display, std::span<const char* const>(params.data(), N), required};
}

// ---- __new__ ----

constexpr std::array<const char*, 1> kNewParams = {"sink_path"};
// No parameter is required, so Gateway() with no arguments has no sink path.
constexpr Signature kNewSig = signature("Gateway.__new__()", kNewParams, 0);

// Arguments are bound and read before the instance is allocated, so a bad argument leaves nothing
// to release. The heap type's own tp_alloc slot is looked up at run time.
PyObject* gateway_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_tuple_dict(kNewSig, args, kwargs, bound)) return nullptr;
    std::optional<std::string_view> sink_path;
    if (!extract_opt_str(bound[0], "sink_path", sink_path)) return nullptr;
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
    PyObject* self = alloc(type, 0);
    if (!self) return nullptr;
    try {
      // The sink path view borrows from the argument, so it is copied into an owned string before
      // the Gateway keeps it.
      reinterpret_cast<GatewayObject*>(self)->gateway = new metering::Gateway(
          sink_path ? std::optional<std::string>(std::string(*sink_path)) : std::nullopt);
    } catch (...) {
      // Dropping the half-built instance runs gateway_dealloc with a null gateway, which skips the
      // parser release. The rethrow lets guard_entry raise the panic exception.
      Py_DECREF(self);
      throw;
    }
    return self;
  });
}

// Drops the one reference each stored handle owns, then empties the vector so the same handles
// cannot be released twice.
void release_parsers(std::vector<HostParserHandle>& parsers) {
  for (HostParserHandle parser : parsers) Py_DECREF(as_object(parser));
  parsers.clear();
}

int gateway_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type hold a reference to their type, and the collector must see it.
  Py_VISIT(Py_TYPE(self));
  auto* object = reinterpret_cast<GatewayObject*>(self);
  // A failed __new__ leaves no Gateway, and so no parsers to report.
  if (!object->gateway) return 0;
  // visit_parsers takes a plain function and a context pointer, so the captureless lambda receives
  // visit and arg through this struct.
  struct Visitor {
    visitproc visit;
    void* arg;
  } visitor{visit, arg};
  return object->gateway->visit_parsers(
      [](HostParserHandle parser, void* v) {
        auto* to = static_cast<Visitor*>(v);
        return to->visit(as_object(parser), to->arg);
      },
      &visitor);
}

int gateway_clear(PyObject* self) {
  // Breaks reference cycles, such as a parser that holds this Gateway. The parsers are taken out
  // first and released afterwards, and the Gateway stays usable with no parsers registered.
  auto* object = reinterpret_cast<GatewayObject*>(self);
  if (object->gateway) {
    auto parsers = object->gateway->take_parsers();
    release_parsers(parsers);
  }
  return 0;
}

void gateway_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  // Untracked first, so a collection set off by the releases below never visits this
  // half-torn-down object.
  PyObject_GC_UnTrack(self);
  auto* object = reinterpret_cast<GatewayObject*>(self);
  if (object->gateway) {
    auto parsers = object->gateway->take_parsers();
    delete std::exchange(object->gateway, nullptr);
    // Released after the Gateway is gone: a parser's finaliser may run here.
    release_parsers(parsers);
  }
  // The free slot is read before the type reference is dropped, because that drop may free the
  // type itself.
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  // The instance's reference to its heap type, released last.
  Py_DECREF(type);
}

// ---- add_virtual_key ----

constexpr std::array<const char*, 4> kAddKeyParams = {"id", "subject", "group", "upstream"};
// Only `id` is required. Subject and group stay unset when omitted, and an omitted upstream
// becomes an empty string.
constexpr Signature kAddKeySig = signature("Gateway.add_virtual_key()", kAddKeyParams, 1);

PyObject* add_virtual_key(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[4];
    if (!bind_fastcall(kAddKeySig, args, nargs, kwnames, bound)) return nullptr;
    auto id = extract_str(bound[0], "id");
    if (!id) return nullptr;
    std::optional<std::string_view> subject, group;
    if (!extract_opt_str(bound[1], "subject", subject) || !extract_opt_str(bound[2], "group", group))
      return nullptr;
    std::string_view upstream;
    if (bound[3]) {
      auto text = extract_str(bound[3], "upstream");
      if (!text) return nullptr;
      upstream = *text;
    }
    // The views borrow from the Python arguments, so each field gets an owned copy before the key
    // is handed to the Gateway.
    metering::VirtualKey key;
    key.id = std::string(*id);
    if (subject) key.subject = std::string(*subject);
    if (group) key.group = std::string(*group);
    key.upstream = std::string(upstream);
    auto added = gateway_of(self).add_virtual_key(std::move(key));
    if (!check(added)) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---- budgets ----

constexpr std::array<const char*, 2> kSetBudgetParams = {"scope", "tokens"};
// Both parameters are required, and tokens must fit an unsigned 64-bit count.
constexpr Signature kSetBudgetSig = signature("Gateway.set_budget()", kSetBudgetParams, 2);
constexpr std::array<const char*, 2> kCheckBudgetParams = {"scope", "add"};
constexpr Signature kCheckBudgetSig = signature("Gateway.check_budget()", kCheckBudgetParams, 2);
constexpr std::array<const char*, 1> kSpentParams = {"scope"};
constexpr Signature kSpentSig = signature("Gateway.spent()", kSpentParams, 1);

PyObject* set_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kSetBudgetSig, args, nargs, kwnames, bound)) return nullptr;
    auto scope = extract_str(bound[0], "scope");
    if (!scope) return nullptr;
    auto tokens = extract_u64(bound[1], "tokens");
    if (!tokens) return nullptr;
    auto set = gateway_of(self).set_budget(*scope, *tokens);
    if (!check(set)) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* check_budget(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kCheckBudgetSig, args, nargs, kwnames, bound)) return nullptr;
    auto scope = extract_str(bound[0], "scope");
    if (!scope) return nullptr;
    auto add = extract_u64(bound[1], "add");
    if (!add) return nullptr;
    auto within = gateway_of(self).check_budget(*scope, *add);
    if (!check(within)) return nullptr;
    // The Gateway's answer for the proposed `add` comes back as True or False.
    return PyBool_FromLong(*within ? 1 : 0);
  });
}

PyObject* spent(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(kSpentSig, args, nargs, kwnames, bound)) return nullptr;
    auto scope = extract_str(bound[0], "scope");
    if (!scope) return nullptr;
    auto tokens = gateway_of(self).spent(*scope);
    if (!check(tokens)) return nullptr;
    // Converted as an unsigned long long, so the full unsigned 64-bit count reaches Python
    // unchanged.
    return PyLong_FromUnsignedLongLong(*tokens);
  });
}

// ---- host parsers ----

constexpr std::array<const char*, 2> kRegisterParams = {"provider", "parser"};
constexpr Signature kRegisterSig = signature("Gateway.register_parser()", kRegisterParams, 2);

PyObject* register_parser(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kRegisterSig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], "provider");
    if (!provider) return nullptr;
    // The Gateway keeps the callable, so it gets its own reference before being stored; on failure
    // that reference is given back.
    Py_INCREF(bound[1]);
    // `replaced` holds the provider's previous parser, or null when there was none, and Py_XDECREF
    // accepts either.
    auto replaced = gateway_of(self).register_parser(*provider, bound[1]);
    if (!replaced.ok()) {
      Py_DECREF(bound[1]);
      return raise_gateway_failure(std::move(replaced).error());
    }
    // The replaced parser is released only now, with the mutex free.
    Py_XDECREF(as_object(*replaced));
    Py_RETURN_NONE;
  });
}

// The retain step handed to find_parser. meter drops the reference it adds only after the parser
// has run, so a parser re-registered during the call cannot free the callable in use.
void retain_parser(HostParserHandle parser) { Py_INCREF(as_object(parser)); }

// Calls the host parser with the response text and reads its result. On
// failure returns false with the exception to raise pending.
bool run_host_parser(PyObject* parser, std::string_view provider, std::string_view response_json,
                     metering::ParsedUsage& usage) {
  // The response goes in as a str and is the parser's only positional argument.
  PyObject* text = PyUnicode_FromStringAndSize(response_json.data(), static_cast<Py_ssize_t>(response_json.size()));
  if (!text) return false;
  PyObject* result = PyObject_CallFunctionObjArgs(parser, text, nullptr);
  Py_DECREF(text);
  if (!result) {
    // KeyboardInterrupt, SystemExit and other non-Exception BaseExceptions
    // are not the parser's answer: they propagate unchanged.
    if (!PyErr_ExceptionMatches(PyExc_Exception)) return false;
    // The parser's own exception is fetched and released; only its display survives, inside a
    // ValueError naming the provider.
    PyObject* exception = fetch_exception();
    std::string message(kCustomParserFailedPrefix);
    message += provider;
    message += kCustomParserFailedInfix;
    message += python_error_display(exception);
    Py_XDECREF(exception);
    LazyExceptionArgs::value_error_args(std::move(message)).raise();
    return false;
  }
  // A result that cannot be read sets `interrupted`, and the call then fails the same way as a
  // parser that raised.
  bool interrupted = false;
  usage = parsed_usage_from_host_result(result, interrupted);
  Py_DECREF(result);
  return !interrupted;
}

// Builds the event dict, or raises the metering failure and returns nullptr.
PyObject* event_result(metering::GatewayResult<metering::UsageEvent>& recorded) {
  if (!check(recorded)) return nullptr;
  return usage_event_to_dict(*recorded);
}

// ---- meter ----

// The three leading parameters of meter and meter_tokens, converted in order;
// false with the conversion's exception set.
bool extract_call_identity(PyObject* const* bound, metering::MeterCall& call) {
  // Converted in parameter order, so when several are bad the exception names the first one.
  auto virtual_key = extract_str(bound[0], "virtual_key");
  if (!virtual_key) return false;
  auto provider = extract_str(bound[1], "provider");
  if (!provider) return false;
  auto model = extract_str(bound[2], "model");
  if (!model) return false;
  call.virtual_key = std::move(*virtual_key);
  call.provider = std::move(*provider);
  call.model = std::move(*model);
  return true;
}

constexpr std::array<const char*, 6> kMeterParams = {"virtual_key", "provider",   "model",
                                                     "response_json", "session_id", "route"};
// Four parameters are required: the three identity parameters and response_json. session_id and
// route may be omitted.
constexpr Signature kMeterSig = signature("Gateway.meter()", kMeterParams, 4);

PyObject* meter(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[6];
    if (!bind_fastcall(kMeterSig, args, nargs, kwnames, bound)) return nullptr;
    metering::MeterCall call;
    if (!extract_call_identity(bound, call)) return nullptr;
    auto response_json = extract_str(bound[3], "response_json");
    if (!response_json) return nullptr;
    if (!extract_opt_str(bound[4], "session_id", call.session_id) || !extract_opt_str(bound[5], "route", call.route))
      return nullptr;

    metering::Gateway& gw = gateway_of(self);
    // A null handle means no host parser is registered for this provider. Otherwise retain_parser
    // has given this call its own reference.
    auto found = gw.find_parser(call.provider, retain_parser);
    if (!check(found)) return nullptr;
    metering::ParsedUsage usage;
    if (PyObject* parser = as_object(*found)) {
      // No Gateway lock is held here: the parser may call back into `gw`.
      const bool parsed = run_host_parser(parser, call.provider, *response_json, usage);
      // The reference from retain_parser is dropped whether or not parsing succeeded.
      Py_DECREF(parser);
      // A failed parse ends the call before any usage is recorded.
      if (!parsed) return nullptr;
    } else {
      // With no host parser, the built-in parser for the provider reads the JSON, and its failures
      // are raised through check.
      auto builtin = metering::parse_response_usage(call.provider, *response_json);
      if (!check(builtin)) return nullptr;
      usage = *builtin;
    }
    // Usage from either path is recorded the same way.
    auto recorded = gw.record_usage_event(call, usage);
    return event_result(recorded);
  });
}

// ---- meter_tokens ----

constexpr std::array<const char*, 10> kMeterTokensParams = {
    "virtual_key",       "provider",   "model", "tokens_in", "tokens_out", "cache_creation_tokens",
    "cache_read_tokens", "session_id", "route", "cache_read_observation"};
// Five parameters are required, up to tokens_out. The cache counters, session_id, route and the
// observation may be omitted.
constexpr Signature kMeterTokensSig = signature("Gateway.meter_tokens()", kMeterTokensParams, 5);

PyObject* meter_tokens(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[10];
    if (!bind_fastcall(kMeterTokensSig, args, nargs, kwnames, bound)) return nullptr;
    metering::MeterCall call;
    if (!extract_call_identity(bound, call)) return nullptr;
    metering::ParsedUsage usage;
    // The pointers follow the parameters at positions 3 to 6, so bound[3 + i] fills counters[i].
    // For example, i = 2 reads bound[5], cache_creation_tokens, into usage.cache_creation_tokens.
    std::uint64_t* counters[] = {&usage.tokens_in, &usage.tokens_out, &usage.cache_creation_tokens,
                                 &usage.cache_read_tokens};
    for (std::size_t i = 0; i < 4; ++i) {
      PyObject* value = bound[3 + i];
      if (!value) continue;  // only the two cache counters may be omitted: 0
      // The name comes from the same table, so a bad value is reported under its own parameter
      // name.
      auto n = extract_u64(value, kMeterTokensParams[3 + i]);
      if (!n) return nullptr;
      *counters[i] = *n;
    }
    if (!extract_opt_str(bound[7], "session_id", call.session_id) || !extract_opt_str(bound[8], "route", call.route))
      return nullptr;
    // An explicit None is treated like an omitted argument.
    if (bound[9] && bound[9] != Py_None) {
      bool interrupted = false;
      usage.cache_read_observation = cache_observation_from_mapping(bound[9], interrupted);
      // A mapping that cannot be read stops the call before anything is recorded.
      if (interrupted) return nullptr;
    }
    auto recorded = gateway_of(self).record_usage_event(call, usage);
    return event_result(recorded);
  });
}

// ---- events and snapshots ----

PyObject* events(PyObject* self, PyObject*) {
  return guard_entry([&]() -> PyObject* {
    // `copied` is a snapshot returned by the metering call, so the dicts are built with no Gateway
    // lock held.
    auto copied = gateway_of(self).events();
    if (!check(copied)) return nullptr;
    // The list is sized up front and each slot is filled once. If a dict fails, releasing the list
    // also releases the dicts already stored, while the unfilled slots are still null.
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(copied->size()));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < copied->size(); ++i) {
      PyObject* dict = usage_event_to_dict((*copied)[i]);
      if (!dict) {
        Py_DECREF(list);
        return nullptr;
      }
      PyList_SetItem(list, static_cast<Py_ssize_t>(i), dict);  // steals dict
    }
    return list;
  });
}

constexpr std::array<const char*, 2> kSnapshotParams = {"dimension", "cap"};
// Only dimension is required; cap may be omitted or None.
constexpr Signature kSnapshotSig = signature("Gateway.usage_snapshot_json()", kSnapshotParams, 1);

PyObject* usage_snapshot_json(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kSnapshotSig, args, nargs, kwnames, bound)) return nullptr;
    auto dimension = extract_str(bound[0], "dimension");
    if (!dimension) return nullptr;
    std::optional<std::uint64_t> cap;
    // With no cap, the bound is left to usage_snapshot_json.
    if (bound[1] && bound[1] != Py_None) {
      cap = extract_u64(bound[1], "cap");
      if (!cap) return nullptr;
    }
    auto text = gateway_of(self).usage_snapshot_json(*dimension, cap);
    if (!check(text)) return nullptr;
    return PyUnicode_FromStringAndSize(text->data(), static_cast<Py_ssize_t>(text->size()));
  });
}

// ---- the class ----

template <class F>
PyCFunction as_cfunction(F* fn) {
  // Fastcall methods take four parameters, not PyCFunction's two. The cast goes through a void
  // function pointer, and the METH_FASTCALL | METH_KEYWORDS flags tell the interpreter the real
  // signature.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

constexpr int kFastcallKeywords = METH_FASTCALL | METH_KEYWORDS;

// Each docstring starts with a "name($self, ...)" line, then "--" and a blank line, which the
// interpreter splits off as __text_signature__ for introspection. events needs no cast, because
// METH_NOARGS methods have the PyCFunction signature and get null as their second argument.
PyMethodDef kMethods[] = {
    {"add_virtual_key", as_cfunction(add_virtual_key), kFastcallKeywords,
     "add_virtual_key($self, id, subject=None, group=None, upstream=...)\n--\n\n"
     "Register a virtual key: `id` (what the caller presents) \xE2\x86\x92 subject/group attribution + an\n"
     "opaque `upstream` reference (never the real secret)."},
    {"set_budget", as_cfunction(set_budget), kFastcallKeywords,
     "set_budget($self, scope, tokens)\n--\n\n"
     "Set a token budget on a scope (e.g. `group:platform` or\n"
     "`vk:<virtual key id>`)."},
    {"check_budget", as_cfunction(check_budget), kFastcallKeywords,
     "check_budget($self, scope, add)\n--\n\n"
     "Would `add` more tokens be within the scope's budget?"},
    {"spent", as_cfunction(spent), kFastcallKeywords,
     "spent($self, scope)\n--\n\n"
     "Tokens spent so far on a scope."},
    {"register_parser", as_cfunction(register_parser), kFastcallKeywords,
     "register_parser($self, provider, parser)\n--\n\n"
     "Register a host callback that parses a provider's response into a usage mapping with keys\n"
     "`{tokens_in, tokens_out, cache_creation_tokens, cache_read_tokens}` plus optional\n"
     "`reasoning_tokens` and `reasoning_included`. `meter()` then uses it\n"
     "for that provider \xE2\x80\x94 the escape hatch for providers Korvel doesn't natively parse (custom /\n"
     "air-gapped / community). Overrides any built-in parser for that slug."},
    {"meter", as_cfunction(meter), kFastcallKeywords,
     "meter($self, virtual_key, provider, model, response_json, session_id=None, route=None)\n--\n\n"
     "Meter one completed call: parse usage from `response_json` (a registered host parser wins,\n"
     "else the built-in for `provider`), attribute it to `virtual_key`, emit the neutral event +\n"
     "record the budget, and return the event dict. Raises `KeyError` for an unknown virtual key,\n"
     "`ValueError` for bad JSON or a failing custom parser."},
    {"meter_tokens", as_cfunction(meter_tokens), kFastcallKeywords,
     "meter_tokens($self, virtual_key, provider, model, tokens_in, tokens_out, cache_creation_tokens=0, "
     "cache_read_tokens=0, session_id=None, route=None, cache_read_observation=None)\n--\n\n"
     "Meter from token counts you supply directly (bypass parsing entirely) \xE2\x80\x94 the simplest escape\n"
     "hatch for any provider. Same attribution + budget + emit as `meter()`."},
    {"events", events, METH_NOARGS,
     "events($self)\n--\n\n"
     "All events emitted so far (in-memory), as dicts."},
    {"usage_snapshot_json", as_cfunction(usage_snapshot_json), kFastcallKeywords,
     "usage_snapshot_json($self, dimension, cap=None)\n--\n\n"
     "Fold the events recorded so far into `UsageAggregateV1` rows for one attribution\n"
     "`dimension`, serialized as a JSON array (TD-0009 P2). `dimension` is one of `subject`\n"
     "(`user`), `group`, `provider`, `model`, `key` (`virtual_key`), `session`, or `total`.\n"
     "\n"
     "The fold is the same `UsageAggregator` definition that every other reader of usage\n"
     "records uses, so the in-process path cannot disagree with them. `cap` bounds the number\n"
     "of distinct keys before the rest fold into the key `\"(overflow)\"` (default 1024): a\n"
     "long-lived process metering unbounded `session_id`s loses per-key detail, never the sum \xE2\x80\x94\n"
     "the rows always add up to the exact total. Raises `ValueError` for an unknown dimension."},
    {nullptr, nullptr, 0, nullptr},
};

// The same signature header gives the class a constructor signature.
constexpr const char kClassDoc[] =
    "Gateway(sink_path=None)\n--\n\n"
    "In-process metering middleware: virtual keys, budgets, and usage-event emission.";

// The zero entry ends the slot list.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(gateway_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(gateway_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(gateway_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(gateway_clear)},
    {Py_tp_methods, kMethods},
    {Py_tp_doc, const_cast<char*>(kClassDoc)},
    {0, nullptr},
};

// The basic size is the instance struct and the item size is zero. Py_TPFLAGS_HAVE_GC makes the
// interpreter use the traverse and clear slots.
PyType_Spec kSpec = {
    "builtins.Gateway",
    sizeof(GatewayObject),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC,
    kSlots,
};

PyObject* g_gateway_type = nullptr;  // once per process, never released

}  // namespace

PyObject* gateway_type_object() {
  // Created on the first call. If PyType_FromSpec fails, it returns nullptr with its exception set
  // and the next call tries again. The stored reference is kept, so callers get a borrowed
  // pointer.
  if (!g_gateway_type) g_gateway_type = PyType_FromSpec(&kSpec);
  return g_gateway_type;
}

}  // namespace korvel::python
