// Conversions between the metering records and Python objects: the
// cache-read observation as a mapping, the usage dict of parse_usage, a host
// parser's result, and the dict of a UsageEvent.
//
// Include only after Python.h. Everything here needs the GIL, and none of it
// may run under the Gateway or KeyStore mutex.
#pragma once

#include <optional>

#include "korvel/metering/cache_read.h"
#include "korvel/metering/usage.h"
#include "korvel/metering/usage_event.h"

namespace korvel::python {

// {"status": ..., "source": ...} in that order; a new dict, or nullptr with
// the exception set.
PyObject* cache_observation_to_dict(metering::CacheReadObservation observation);

// Reads mapping["status"] and mapping["source"] (str, subclasses too) and
// keeps the observation only for an allowed pair. Never raises an Exception:
// a missing item, a failed subscription, a non-str or an unknown text gives
// nullopt and the Exception is dropped. A BaseException that is not an
// Exception (KeyboardInterrupt, SystemExit) is left pending and
// `interrupted` is set; the caller must then fail with it.
std::optional<metering::CacheReadObservation> cache_observation_from_mapping(PyObject* mapping, bool& interrupted);

// The dict of parse_usage: tokens_in, tokens_out, cache_creation_tokens,
// cache_read_tokens, cache_read_observation (only for an allowed pair),
// reasoning_tokens, reasoning_included, duration_ms, time_to_first_token_ms.
PyObject* parsed_usage_to_dict(const metering::ParsedUsage& usage);

// A host parser's result read key by key with result[key]; every key that is
// missing, raises or does not convert takes its default. Same rule as above
// for a BaseException that is not an Exception.
metering::ParsedUsage parsed_usage_from_host_result(PyObject* result, bool& interrupted);

// The event's dict, keys in the record's dict order; nullptr with the
// exception set when a value or an insertion fails (the partial dict is
// released).
PyObject* usage_event_to_dict(const metering::UsageEvent& event);

}  // namespace korvel::python
