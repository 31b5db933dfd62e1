// Shared pieces of the extension module. Include only after Python.h.
#pragma once

namespace korvel::python {

// The KorvelProviderError class, created once per process on first use and
// never released. Returns a borrowed reference, or nullptr with an
// exception set. Needs the GIL.
PyObject* provider_error_type();

// The Gateway class, created once per process on first use and never
// released. Borrowed reference, or nullptr with an exception set. Needs the
// GIL.
PyObject* gateway_type_object();

// The classes ProviderRuntime, TypedProvider and TypedEventStreamIter, each
// created once per process on first use and never released. Borrowed
// references, or nullptr with an exception set. Need the GIL.
PyObject* provider_runtime_type_object();
PyObject* typed_provider_type_object();
PyObject* typed_event_stream_iter_type_object();

// The method records of the catalogue functions.
PyMethodDef* provider_spec_method_def();
PyMethodDef* provider_descriptor_json_method_def();
PyMethodDef* provider_models_json_method_def();

// The method record of the module function parse_usage.
PyMethodDef* parse_usage_method_def();

// The method record of the module function chat_contract_schema_json.
PyMethodDef* chat_contract_schema_json_method_def();

}  // namespace korvel::python
