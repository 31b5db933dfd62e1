// Shared pieces of the extension module. Include only after Python.h.
#pragma once

namespace korvel::python {

// The KorvelProviderError class, created once per process on first use and
// never released. Returns a borrowed reference, or nullptr with an
// exception set. Needs the GIL.
PyObject* provider_error_type();

}  // namespace korvel::python
