// The module function chat_contract_schema_json: one published JSON Schema
// document by name.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string>

#include "korvel/python/args.h"
#include "korvel/python/errors.h"
#include "korvel/python/module.h"
#include "korvel/schema/catalogue.h"
#include "korvel/schema/messages.h"

namespace korvel::python {
namespace {

constexpr std::array<const char*, 1> kParams = {"name"};
constexpr Signature kSig{"chat_contract_schema_json()", std::span<const char* const>(kParams.data(), kParams.size()),
                         1};

// Binds the one argument, positional or keyword, as text; a name the catalogue knows gives its
// schema as a str, any other raises KeyError whose message ends with that name.
PyObject* chat_contract_schema_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(kSig, args, nargs, kwnames, bound)) return nullptr;
    auto name = extract_str(bound[0], "name");
    if (!name) return nullptr;
    // An empty optional here means the catalogue has no schema of that name.
    std::optional<std::string> document = schema::contract_schema_json(*name);
    if (!document) {
      std::string message(schema::msg::kUnknownSchema);
      message.append(*name);
      return LazyExceptionArgs::key_error_args(std::move(message)).raise();
    }
    // The size is passed explicitly, so the whole document is decoded as UTF-8 without relying on
    // a terminating NUL.
    return PyUnicode_FromStringAndSize(document->data(), static_cast<Py_ssize_t>(document->size()));
  });
}

// The fastcall signature differs from PyCFunction, hence the cast through a plain function
// pointer. The "--" line lets Python's introspection read the signature from the docstring.
PyMethodDef kChatContractSchemaJsonDef = {
    "chat_contract_schema_json",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(chat_contract_schema_json)),
    METH_FASTCALL | METH_KEYWORDS,
    "chat_contract_schema_json(name)\n--\n\n"
    "Return one checked chat-contract JSON Schema document."};

}  // namespace

// Returns the address of a static definition, so it stays valid for the process.
PyMethodDef* chat_contract_schema_json_method_def() { return &kChatContractSchemaJsonDef; }

}  // namespace korvel::python
