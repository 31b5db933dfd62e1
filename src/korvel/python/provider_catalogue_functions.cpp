// The module functions provider_spec, provider_descriptor_json and
// provider_models_json: catalogue questions answered on the calling thread.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <optional>
#include <string>

#include "korvel/codecs/presets.h"
#include "korvel/codecs/provider_catalogue.h"
#include "korvel/contract/provider_descriptors.h"
#include "korvel/python/args.h"
#include "korvel/python/errors.h"
#include "korvel/python/messages.h"
#include "korvel/python/module.h"

namespace korvel::python {
namespace {

// Builds a str from the view's bytes with an explicit length, so the view need not end in a null
// byte; returns nullptr with an exception set when the bytes are not valid UTF-8.
PyObject* text_object(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// Raises the unknown-provider error, whose message is msg::kUnknownProvider followed by the name
// as given, and returns nullptr for the caller to pass on.
PyObject* raise_unknown_provider(std::string_view provider) {
  std::string message(msg::kUnknownProvider);
  message += provider;
  return LazyExceptionArgs::key_error_args(std::move(message)).raise();
}

// Sets `key` of `dict` to `value` (stolen); false with an exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A nullptr value means its constructor already failed and set the exception, which lets callers
  // chain set_item calls with ||.
  if (!value) return false;
  const int rc = PyDict_SetItemString(dict, key, value);
  Py_DECREF(value);
  return rc == 0;
}

constexpr std::array<const char*, 2> kSpecParams = {"provider", "model"};
// Only provider is read as required; model goes through extract_opt_str and may be absent.
constexpr Signature kSpecSig{"provider_spec()", std::span<const char* const>(kSpecParams.data(), kSpecParams.size()),
                             1};

PyObject* provider_spec(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[2];
    if (!bind_fastcall(kSpecSig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], "provider");
    if (!provider) return nullptr;
    std::optional<std::string_view> model;
    if (!extract_opt_str(bound[1], "model", model)) return nullptr;
    // The preset lookup uses the provider text as given, with no trimming or lower-casing here.
    const codecs::CompatPreset* preset = codecs::find_compat_preset(*provider);
    if (!preset) return raise_unknown_provider(*provider);

    // The list is created at its final length and each slot is filled by PyList_SetItem; if an
    // alias fails, the list is released together with its filled slots.
    PyObject* aliases = PyList_New(static_cast<Py_ssize_t>(preset->aliases.size()));
    if (!aliases) return nullptr;
    for (std::size_t i = 0; i < preset->aliases.size(); ++i) {
      PyObject* alias = text_object(preset->aliases[i]);
      if (!alias) {
        Py_DECREF(aliases);
        return nullptr;
      }
      PyList_SetItem(aliases, static_cast<Py_ssize_t>(i), alias);  // steals alias
    }
    // With a model, compat_preset_base_url may give a model-specific URL; without one, the
    // preset's own base_url is used.
    const std::string_view base_url = model ? codecs::compat_preset_base_url(*preset, *model) : preset->base_url;
    PyObject* dict = PyDict_New();
    if (!dict) {
      Py_DECREF(aliases);
      return nullptr;
    }
    // The dict gets the keys slug, aliases and base_url; the first failed insertion ends the
    // chain, and the partly filled dict is released.
    if (!set_item(dict, "slug", text_object(preset->slug)) || !set_item(dict, "aliases", aliases) ||
        !set_item(dict, "base_url", text_object(base_url))) {
      Py_DECREF(dict);
      return nullptr;
    }
    return dict;
  });
}

constexpr std::array<const char*, 1> kProviderParams = {"provider"};

// One body serves both JSON functions: kModelsOnly picks at compile time between the model-list
// writer and the whole-descriptor writer.
template <bool kModelsOnly>
PyObject* describe(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames, const Signature& sig) {
  return guard_entry([&]() -> PyObject* {
    PyObject* bound[1];
    if (!bind_fastcall(sig, args, nargs, kwnames, bound)) return nullptr;
    auto provider = extract_str(bound[0], "provider");
    if (!provider) return nullptr;
    // describe_provider returns nothing for an unknown name, which is raised the same way as in
    // provider_spec.
    std::optional<contract::ProviderDescriptorV1> descriptor = codecs::describe_provider(*provider);
    if (!descriptor) return raise_unknown_provider(*provider);
    // The writers cannot fail on catalogue records, so the serialize errors
    // of these functions never arise.
    std::string text;
    // Initial capacity only; the writers append and grow the string as needed.
    text.reserve(128);
    if constexpr (kModelsOnly) {
      contract::write_model_list(text, descriptor->models);
    } else {
      contract::write_provider_descriptor_json(text, *descriptor);
    }
    return text_object(text);
  });
}

// Both signatures share the one-name parameter list and differ only in the function name they
// carry.
constexpr Signature kDescriptorSig{"provider_descriptor_json()",
                                   std::span<const char* const>(kProviderParams.data(), kProviderParams.size()), 1};
constexpr Signature kModelsSig{"provider_models_json()",
                               std::span<const char* const>(kProviderParams.data(), kProviderParams.size()), 1};

PyObject* provider_descriptor_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return describe<false>(args, nargs, kwnames, kDescriptorSig);
}

PyObject* provider_models_json(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return describe<true>(args, nargs, kwnames, kModelsSig);
}

// Converts a fastcall function to the PyCFunction field type through void(*)(void); the
// METH_FASTCALL flags in each record tell Python its real signature.
template <class F>
PyCFunction as_cfunction(F* fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(fn));
}

PyMethodDef kProviderSpecDef = {
    "provider_spec", as_cfunction(provider_spec), METH_FASTCALL | METH_KEYWORDS,
    "provider_spec(provider, model=None)\n--\n\n"
    "Return Korvel-owned wire facts for a known OpenAI-compatible provider."};

PyMethodDef kProviderDescriptorJsonDef = {
    "provider_descriptor_json", as_cfunction(provider_descriptor_json), METH_FASTCALL | METH_KEYWORDS,
    "provider_descriptor_json(provider)\n--\n\n"
    "Return the versioned typed descriptor for a known provider as JSON."};

PyMethodDef kProviderModelsJsonDef = {
    "provider_models_json", as_cfunction(provider_models_json), METH_FASTCALL | METH_KEYWORDS,
    "provider_models_json(provider)\n--\n\n"
    "Return the curated model descriptors for a known provider as a JSON list (TD-0004 catalog DATA).\n"
    "Carries facts only (id, context window, max output, capabilities); no pricing."};

}  // namespace

PyMethodDef* provider_spec_method_def() { return &kProviderSpecDef; }
PyMethodDef* provider_descriptor_json_method_def() { return &kProviderDescriptorJsonDef; }
PyMethodDef* provider_models_json_method_def() { return &kProviderModelsJsonDef; }

}  // namespace korvel::python
