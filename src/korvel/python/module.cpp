// The korvel_gateway extension module: multi-phase initialisation with one
// execution step that fills the module and its __all__ list in a fixed order.
//
// This is the only folder that includes Python.h.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/errors.h"
#include "korvel/python/module.h"

namespace korvel::python {
namespace {

// Set as the module's __doc__ by exec_module, because the module definition below carries an empty
// doc string.
constexpr const char kModuleDoc[] =
    "Korvel \xE2\x80\x94 the metering layer for AI agents (in-process Python middleware).";

// Docstring of the KorvelProviderError class, which provider_error_type creates with RuntimeError
// as its base.
constexpr const char kProviderErrorDoc[] =
    "Provider-boundary error. The exception message is a serialized ProviderErrorV1 JSON payload "
    "(code, message, retryable, http_status, provider, request_id, details) so consumers can branch on "
    "typed fields without string-sniffing arbitrary RuntimeErrors. Subclasses RuntimeError, so pre-typed "
    "consumers keep working.";

// The chat contract's major version and its additive minor version.
constexpr const char kContractVersion[] = "1";
constexpr long kChatContractMinorValue = 10;

// Serves both wire_contract_version and chat_contract_version, so the two exports return the same
// str while they share this function.
PyObject* contract_version(PyObject*, PyObject*) { return PyUnicode_FromString(kContractVersion); }

PyObject* chat_contract_minor(PyObject*, PyObject*) { return PyLong_FromLong(kChatContractMinorValue); }

PyMethodDef kWireContractVersionDef = {
    "wire_contract_version", contract_version, METH_NOARGS,
    "wire_contract_version()\n--\n\n"
    "The usage-event wire-contract major version this build targets."};

// Points at the same C function as the record above; only the exported name and the docstring
// differ.
PyMethodDef kChatContractVersionDef = {
    "chat_contract_version", contract_version, METH_NOARGS,
    "chat_contract_version()\n--\n\n"
    "The neutral chat-contract (ChatRequestV1/ChatStreamEventV1) major version this\n"
    "build targets. Today equal to `wire_contract_version()` (both read the one contract\n"
    "version constant of the build), exported separately so a future split cannot silently\n"
    "invalidate consumer handshakes that validate the chat contract."};

PyMethodDef kChatContractMinorDef = {
    "chat_contract_minor", chat_contract_minor, METH_NOARGS,
    "chat_contract_minor()\n--\n\n"
    "Additive growth counter within the v1 chat contract (W3c). Consumers\n"
    "feature-detect this export \xE2\x80\x94 an older binding without it reads as minor 0\n"
    "\xE2\x80\x94 and gate trust in newer additive fields on a minimum minor."};

// The module functions in the order they are added to the module.
PyMethodDef* const kFunctionsInAddOrder[] = {
    &kWireContractVersionDef,
    &kChatContractVersionDef,
    &kChatContractMinorDef,
    parse_usage_method_def(),
    provider_spec_method_def(),
    provider_descriptor_json_method_def(),
    provider_models_json_method_def(),
    chat_contract_schema_json_method_def(),
};

// The classes in the order they are added, each from its once-per-process cell.
struct ClassEntry {
  const char* name;
  // Returns a borrowed reference, or nullptr with an exception set, which ends module execution.
  PyObject* (*type_object)();
};
const ClassEntry kClassesInAddOrder[] = {
    {"ProviderRuntime", provider_runtime_type_object},
    {"TypedProvider", typed_provider_type_object},
    {"TypedEventStreamIter", typed_event_stream_iter_type_object},
    {"Gateway", gateway_type_object},
};

// Filled by provider_error_type on its first successful call; while creation fails it stays
// nullptr, so the next call tries again.
PyObject* g_provider_error = nullptr;  // once per process, never released

// Appends `name` to the module's __all__ (creating the list on first use),
// then sets the attribute. Steals nothing; returns -1 with an exception set.
int add_exported(PyObject* module, const char* name, PyObject* value) {
  // A missing __all__ raises AttributeError, the only failure taken as a reason to create the
  // list; any other error is passed on.
  PyObject* all = PyObject_GetAttrString(module, "__all__");
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyList_New(0);
    if (!all) return -1;
    // The module attribute holds its own reference to the new list, so the local reference is
    // released at the end just like a fetched one.
    if (PyObject_SetAttrString(module, "__all__", all) < 0) {
      Py_DECREF(all);
      return -1;
    }
  } else if (!PyList_Check(all)) {
    Py_DECREF(all);
    PyErr_SetString(PyExc_TypeError, "module's __all__ is not a list");
    return -1;
  }
  PyObject* py_name = PyUnicode_FromString(name);
  if (!py_name) {
    Py_DECREF(all);
    return -1;
  }
  const int appended = PyList_Append(all, py_name);
  Py_DECREF(py_name);
  Py_DECREF(all);
  if (appended < 0) {
    // The list exists and is a list: failing to grow it is an internal fault.
    PyErr_Clear();
    raise_panic("cannot append to the module's __all__");
    return -1;
  }
  // PyObject_SetAttrString takes its own reference to value, which is why callers keep and release
  // theirs.
  return PyObject_SetAttrString(module, name, value);
}

int add_function(PyObject* module, PyMethodDef* def) {
  // The module's name is passed to PyCFunction_NewEx, which uses it as the function's __module__.
  PyObject* module_name = PyModule_GetNameObject(module);
  if (!module_name) return -1;
  PyObject* fn = PyCFunction_NewEx(def, module, module_name);
  Py_DECREF(module_name);
  if (!fn) return -1;
  // The exported name is read back from the created function, so it comes from the method record's
  // own name field.
  PyObject* name = PyObject_GetAttrString(fn, "__name__");
  if (!name) {
    Py_DECREF(fn);
    return -1;
  }
  if (!PyUnicode_Check(name)) {
    Py_DECREF(name);
    Py_DECREF(fn);
    PyErr_SetString(PyExc_TypeError, "function __name__ is not a str");
    return -1;
  }
  // The UTF-8 buffer belongs to the str object, so name is released only after add_exported has
  // used the text.
  const char* utf8 = PyUnicode_AsUTF8AndSize(name, nullptr);
  const int rc = utf8 ? add_exported(module, utf8, fn) : -1;
  Py_DECREF(name);
  Py_DECREF(fn);
  return rc;
}

// Runs as the module's Py_mod_exec step in a fixed order: __doc__, KorvelProviderError, the
// functions, then the classes. The first failure returns -1 and leaves whatever was already added
// in place.
int exec_module(PyObject* module) {
  PyObject* doc = PyUnicode_FromString(kModuleDoc);
  if (!doc) return -1;
  const int doc_rc = add_exported(module, "__doc__", doc);
  Py_DECREF(doc);
  if (doc_rc < 0) return -1;

  PyObject* provider_error = provider_error_type();
  if (!provider_error) {
    // The creation error is replaced by the module's panic exception.
    PyErr_Clear();
    raise_panic("cannot create the KorvelProviderError class");
    return -1;
  }
  if (add_exported(module, "KorvelProviderError", provider_error) < 0) return -1;

  for (PyMethodDef* def : kFunctionsInAddOrder)
    if (add_function(module, def) < 0) return -1;

  for (const ClassEntry& entry : kClassesInAddOrder) {
    PyObject* type = entry.type_object();
    // A nullptr from the type cell skips add_exported and returns with the cell's exception still
    // set.
    if (!type || add_exported(module, entry.name, type) < 0) return -1;
  }
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// No per-module state (size 0) and no method table: exec_module adds the functions, so their order
// in __all__ follows kFunctionsInAddOrder.
PyModuleDef kModuleDef = {
    PyModuleDef_HEAD_INIT,
    "korvel_gateway",
    "",
    0,
    nullptr,
    kSlots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The reference created here stays owned by g_provider_error and is handed out borrowed on every
// call.
PyObject* provider_error_type() {
  if (!g_provider_error) {
    g_provider_error = PyErr_NewExceptionWithDoc("korvel_gateway.KorvelProviderError", kProviderErrorDoc,
                                                 PyExc_RuntimeError, nullptr);
  }
  return g_provider_error;
}

}  // namespace korvel::python

// PyModuleDef_Init returns the definition itself for multi-phase initialisation; the interpreter
// runs exec_module later, when it executes the module.
PyMODINIT_FUNC PyInit_korvel_gateway(void) { return PyModuleDef_Init(&korvel::python::kModuleDef); }
