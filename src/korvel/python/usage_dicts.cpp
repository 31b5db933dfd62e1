#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "korvel/python/usage_dicts.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "korvel/python/args.h"

namespace korvel::python {
namespace {

// Interned key objects, created on first use and kept for the process (dict
// building is on the metering hot path; a new str per key would dominate).
// Every key is a text with static storage (a literal here or in the event's
// field view), so a small direct-mapped cache keyed by its address and
// length answers almost every call. Borrowed reference, or nullptr with the
// exception set.
PyObject* key_object(std::string_view key) {
  struct Slot {
    const char* address = nullptr;
    std::size_t size = 0;
    PyObject* object = nullptr;
  };
  static Slot slots[256];
  static auto* by_text = new std::unordered_map<std::string, PyObject*>();
  const auto address = reinterpret_cast<std::uintptr_t>(key.data());
  Slot& slot = slots[((address >> 3) * 0x9E3779B97F4A7C15ull) >> 56];
  if (slot.address == key.data() && slot.size == key.size()) return slot.object;
  PyObject* object;
  if (auto it = by_text->find(std::string(key)); it != by_text->end()) {
    object = it->second;
  } else {
    object = PyUnicode_FromStringAndSize(key.data(), static_cast<Py_ssize_t>(key.size()));
    if (!object) return nullptr;
    PyUnicode_InternInPlace(&object);
    by_text->emplace(std::string(key), object);  // keeps the one reference for the process
  }
  slot = Slot{key.data(), key.size(), object};
  return object;
}

PyObject* new_str(std::string_view text) {
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

// A str for a text of an event dict. Short texts repeat from event to event
// (the schema version, enumeration texts, provider, model, key ids), so they
// come from a small direct-mapped cache keyed by content; longer ones (the
// request id, the timestamp) are unique and always new. New reference.
PyObject* value_str(std::string_view text) {
  constexpr std::size_t kMaxCached = 16;
  if (text.size() > kMaxCached) return new_str(text);
  struct Slot {
    std::size_t size = 0;
    char text[kMaxCached] = {};
    PyObject* object = nullptr;
  };
  static Slot slots[512];
  std::uint64_t hash = 0xcbf29ce484222325ull;  // FNV-1a
  for (char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3ull;
  Slot& slot = slots[hash & 511];
  if (slot.object && slot.size == text.size() && std::memcmp(slot.text, text.data(), text.size()) == 0) {
    Py_INCREF(slot.object);
    return slot.object;
  }
  PyObject* object = new_str(text);
  if (!object) return nullptr;
  Py_INCREF(object);
  PyObject* replaced = slot.object;
  slot.object = object;
  Py_XDECREF(replaced);
  slot.size = text.size();
  std::memcpy(slot.text, text.data(), text.size());
  return object;
}

// Sets dict[key] = value and releases `value`; false with the exception set.
bool set_item(PyObject* dict, std::string_view key, PyObject* value) {
  if (!value) return false;
  PyObject* k = key_object(key);
  const int rc = k ? PyDict_SetItem(dict, k, value) : -1;
  Py_DECREF(value);
  return rc == 0;
}

PyObject* opt_u64(const std::optional<std::uint64_t>& value) {
  if (!value) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*value);
}

PyObject* opt_bool(const std::optional<bool>& value) {
  if (!value) Py_RETURN_NONE;
  return PyBool_FromLong(*value ? 1 : 0);
}

// A str item of `mapping` as UTF-8, or nullopt (see the header's rule).
std::optional<std::string> str_item(PyObject* mapping, std::string_view key, bool& interrupted) {
  PyObject* k = key_object(key);
  if (!k) {
    interrupted = clear_unless_base_exception() || interrupted;
    return std::nullopt;
  }
  PyObject* item = PyObject_GetItem(mapping, k);
  if (!item) {
    interrupted = clear_unless_base_exception() || interrupted;
    return std::nullopt;
  }
  std::optional<std::string> out;
  if (PyUnicode_Check(item)) {
    Py_ssize_t size = 0;
    if (const char* utf8 = PyUnicode_AsUTF8AndSize(item, &size))
      out.emplace(utf8, static_cast<std::size_t>(size));
    else
      interrupted = clear_unless_base_exception() || interrupted;
  }
  Py_DECREF(item);
  return out;
}

}  // namespace

PyObject* cache_observation_to_dict(metering::CacheReadObservation observation) {
  // A copy of a dict kept per pair: cheaper than a new dict and two inserts.
  // Callers may change what they get, so only copies are handed out.
  static PyObject* made[8][4] = {};
  const auto status = static_cast<std::size_t>(observation.status);
  const auto source = static_cast<std::size_t>(observation.source);
  PyObject** slot = status < std::size(made) && source < std::size(made[0]) ? &made[status][source] : nullptr;
  if (slot && *slot) return PyDict_Copy(*slot);
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  if (!set_item(dict, "status", value_str(metering::cache_read_status_text(observation.status))) ||
      !set_item(dict, "source", value_str(metering::cache_read_source_text(observation.source)))) {
    Py_DECREF(dict);
    return nullptr;
  }
  // Filled already when a collection during PyDict_New ran code that made one.
  if (!slot || *slot) return dict;
  *slot = dict;  // keeps this reference for the process
  return PyDict_Copy(dict);
}

std::optional<metering::CacheReadObservation> cache_observation_from_mapping(PyObject* mapping, bool& interrupted) {
  auto status = str_item(mapping, "status", interrupted);
  if (!status || interrupted) return std::nullopt;
  auto source = str_item(mapping, "source", interrupted);
  if (!source || interrupted) return std::nullopt;
  // Both items are texts here, so reading the text forms is the whole
  // mapping read.
  auto status_value = metering::cache_read_status_from_text(*status);
  auto source_value = metering::cache_read_source_from_text(*source);
  if (!status_value.ok() || !source_value.ok()) return std::nullopt;
  const metering::CacheReadObservation observation{*status_value, *source_value};
  if (!metering::is_allowed_cache_read_pair(observation)) return std::nullopt;
  return observation;
}

PyObject* parsed_usage_to_dict(const metering::ParsedUsage& u) {
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  bool ok = set_item(dict, "tokens_in", PyLong_FromUnsignedLongLong(u.tokens_in)) &&
            set_item(dict, "tokens_out", PyLong_FromUnsignedLongLong(u.tokens_out)) &&
            set_item(dict, "cache_creation_tokens", PyLong_FromUnsignedLongLong(u.cache_creation_tokens)) &&
            set_item(dict, "cache_read_tokens", PyLong_FromUnsignedLongLong(u.cache_read_tokens));
  if (ok && u.cache_read_observation && metering::is_allowed_cache_read_pair(*u.cache_read_observation))
    ok = set_item(dict, "cache_read_observation", cache_observation_to_dict(*u.cache_read_observation));
  ok = ok && set_item(dict, "reasoning_tokens", PyLong_FromUnsignedLongLong(u.reasoning_tokens)) &&
       set_item(dict, "reasoning_included", opt_bool(u.reasoning_included)) &&
       set_item(dict, "duration_ms", opt_u64(u.duration_ms)) &&
       set_item(dict, "time_to_first_token_ms", opt_u64(u.time_to_first_token_ms));
  if (!ok) {
    Py_DECREF(dict);
    return nullptr;
  }
  return dict;
}

metering::ParsedUsage parsed_usage_from_host_result(PyObject* result, bool& interrupted) {
  metering::ParsedUsage usage;
  // Each item goes through `read`; a failure leaves the default in place.
  auto read = [&](std::string_view key, auto&& convert) {
    if (interrupted) return;
    PyObject* k = key_object(key);
    PyObject* item = k ? PyObject_GetItem(result, k) : nullptr;
    if (!item) {
      interrupted = clear_unless_base_exception();
      return;
    }
    convert(item);
    Py_DECREF(item);
  };
  auto counter = [&](std::uint64_t& out) {
    return [&out, &interrupted](PyObject* item) {
      if (auto n = try_u64(item, interrupted)) out = *n;
    };
  };
  auto optional_counter = [&](std::optional<std::uint64_t>& out) {
    return [&out, &interrupted](PyObject* item) {
      if (auto n = try_u64(item, interrupted)) out = *n;
    };
  };
  read("tokens_in", counter(usage.tokens_in));
  read("tokens_out", counter(usage.tokens_out));
  read("cache_creation_tokens", counter(usage.cache_creation_tokens));
  read("cache_read_tokens", counter(usage.cache_read_tokens));
  read("cache_read_observation", [&](PyObject* item) {
    usage.cache_read_observation = cache_observation_from_mapping(item, interrupted);
  });
  read("reasoning_tokens", counter(usage.reasoning_tokens));
  read("reasoning_included", [&](PyObject* item) {
    if (PyBool_Check(item)) usage.reasoning_included = item == Py_True;
  });
  read("duration_ms", optional_counter(usage.duration_ms));
  read("time_to_first_token_ms", optional_counter(usage.time_to_first_token_ms));
  return usage;
}

namespace {

PyObject* event_value(const metering::UsageEventDictValue& value) {
  return std::visit(
      [](const auto& v) -> PyObject* {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, std::monostate>) {
          Py_RETURN_NONE;
        } else if constexpr (std::is_same_v<V, std::string_view>) {
          return value_str(v);
        } else if constexpr (std::is_same_v<V, std::uint64_t>) {
          return PyLong_FromUnsignedLongLong(v);
        } else if constexpr (std::is_same_v<V, bool>) {
          return PyBool_FromLong(v ? 1 : 0);
        } else if constexpr (std::is_same_v<V, double>) {
          return PyFloat_FromDouble(v);
        } else {
          return cache_observation_to_dict(v);
        }
      },
      value);
}

// What a template's value was made from, so that an event's value can be
// found equal to it without a Python object: the variant's alternative and
// its bits, or a copy of a short text. `known` false: the template's value is
// stale or was never mirrored, and equals nothing.
struct Mirror {
  static constexpr std::size_t kMaxText = 32;
  bool known = true;  // a new template holds None everywhere, as mirrored
  std::size_t index = 0;
  std::uint64_t bits = 0;
  std::size_t size = 0;
  char text[kMaxText] = {};
  // Consecutive events whose value differed: a value that changes with
  // every event (the request id, the timestamp) is not copied back into the
  // template each time.
  std::uint32_t changes = 0;
};

// The bits of a scalar alternative; false for a text and the observation.
bool scalar_bits(const metering::UsageEventDictValue& value, std::uint64_t& bits) {
  if (const auto* n = std::get_if<std::uint64_t>(&value)) {
    bits = *n;
  } else if (const auto* b = std::get_if<bool>(&value)) {
    bits = *b ? 1 : 0;
  } else if (const auto* d = std::get_if<double>(&value)) {
    std::memcpy(&bits, d, sizeof bits);  // bit-exact: -0.0, 0.0 and each NaN stay apart
  } else {
    bits = 0;
    return std::holds_alternative<std::monostate>(value);
  }
  return true;
}

bool same_as_mirror(const metering::UsageEventDictValue& value, const Mirror& mirror) {
  if (!mirror.known || mirror.index != value.index()) return false;
  if (const auto* text = std::get_if<std::string_view>(&value))
    return text->size() == mirror.size && std::memcmp(text->data(), mirror.text, mirror.size) == 0;
  std::uint64_t bits;
  return scalar_bits(value, bits) && bits == mirror.bits;
}

// Records `value` as what the template now holds; false when it cannot be
// mirrored (a long text, the observation, whose dict is mutable and made
// anew for every event).
bool set_mirror(const metering::UsageEventDictValue& value, Mirror& mirror) {
  mirror.index = value.index();
  mirror.known = false;
  if (const auto* text = std::get_if<std::string_view>(&value)) {
    if (text->size() > Mirror::kMaxText) return false;
    mirror.size = text->size();
    std::memcpy(mirror.text, text->data(), text->size());
  } else if (!scalar_bits(value, mirror.bits)) {
    return false;
  }
  mirror.known = true;
  return true;
}

// An event dict with every key in place, one per key layout: the layouts
// differ only in whether "cache_read_observation" is present. Its values are
// those of recent events (None at first), and `mirrors` says what each was
// made from. An event dict starts as a copy of it, which skips the
// insertions and table growth of building 27 keys one by one, and then
// stores only the values that differ from the copied ones: events of one
// caller mostly repeat the schema version, provider, model, attribution,
// enumerations and often the counts. Only immutable objects are kept, so
// sharing them between dicts is never visible. A template is used only for
// exactly the key sequence it was built from (its keys are static texts, so
// their addresses identify them).
struct Template {
  std::size_t count = 0;
  std::array<std::string_view, metering::UsageEventDictFields::kMaxEntries> keys;  // views of static texts
  PyObject* dict = nullptr;
  std::array<Mirror, metering::UsageEventDictFields::kMaxEntries> mirrors;
  // Counts every change of `dict` or `mirrors`. Making a dict can run a
  // garbage collection, and with it finalisers that meter again and change
  // the template while an event dict is being filled from a copy of it; the
  // filler then no longer trusts the mirrors for its copy.
  std::uint64_t generation = 0;

  // The same key texts in the same order; compared by address, which
  // identifies a static text, with no chain of hash steps.
  bool has_layout_of(const metering::UsageEventDictFields& fields) const {
    if (!dict || count != fields.size()) return false;
    bool same = true;
    std::size_t i = 0;
    for (const metering::UsageEventDictEntry& entry : fields) {
      same &= entry.key.data() == keys[i].data() && entry.key.size() == keys[i].size();
      ++i;
    }
    return same;
  }
};

// The template for the fields' layout, made (all values None) when there is
// none yet or the layout changed; nullptr with the exception set.
Template* event_dict_template(const metering::UsageEventDictFields& fields) {
  static Template templates[2];
  Template& slot = templates[fields.size() == metering::UsageEventDictFields::kMaxEntries ? 1 : 0];
  if (slot.has_layout_of(fields)) return &slot;
  PyObject* dict = PyDict_New();
  if (!dict) return nullptr;
  for (const metering::UsageEventDictEntry& entry : fields) {
    PyObject* k = key_object(entry.key);
    if (!k || PyDict_SetItem(dict, k, Py_None) < 0) {
      Py_DECREF(dict);
      return nullptr;
    }
  }
  Py_XDECREF(slot.dict);
  slot.count = 0;
  for (const metering::UsageEventDictEntry& entry : fields) slot.keys[slot.count++] = entry.key;
  slot.dict = dict;
  slot.mirrors = {};
  ++slot.generation;
  return &slot;
}

}  // namespace

// Sets every field's value in `dict`, in their order; false with the
// exception set.
static bool fill_event_dict(PyObject* dict, const metering::UsageEventDictFields& fields) {
  for (const metering::UsageEventDictEntry& entry : fields)
    if (!set_item(dict, entry.key, event_value(entry.value))) return false;
  return true;
}

// Stores in `dict`, a copy of `tpl`'s dict made at `generation`, the values
// that differ from the template's, and copies a changed value back into the
// template unless that value changes with every event. Once the template
// changed under it, every remaining value is stored and the template is left
// alone. False with the exception set.
static bool fill_from_template(PyObject* dict, Template& tpl, std::uint64_t generation,
                               const metering::UsageEventDictFields& fields) {
  std::size_t i = 0;
  for (const metering::UsageEventDictEntry& entry : fields) {
    Mirror& mirror = tpl.mirrors[i++];
    const bool trusted = tpl.generation == generation;
    if (trusted && same_as_mirror(entry.value, mirror)) {
      mirror.changes = 0;
      continue;
    }
    PyObject* k = key_object(entry.key);
    PyObject* value = k ? event_value(entry.value) : nullptr;
    if (!value) return false;
    if (PyDict_SetItem(dict, k, value) < 0) {
      Py_DECREF(value);
      return false;
    }
    // Kept in the template on a first change, and now and then while it
    // keeps changing, so that a value that settles is found again.
    if (trusted && tpl.generation == generation && mirror.changes++ % 8 == 0) {
      if (set_mirror(entry.value, mirror) && PyDict_SetItem(tpl.dict, k, value) < 0) {
        mirror.known = false;
        PyErr_Clear();  // a failed store only leaves the template's value stale
      }
      generation = ++tpl.generation;  // this copy already holds the new value
    }
    Py_DECREF(value);
  }
  return true;
}

PyObject* usage_event_to_dict(const metering::UsageEvent& event) {
  const metering::UsageEventDictFields fields = metering::usage_event_dict_fields(event);
  Template* tpl = event_dict_template(fields);
  if (!tpl) return nullptr;
  const std::uint64_t generation = tpl->generation;
  PyObject* dict = PyDict_Copy(tpl->dict);
  if (!dict) return nullptr;
  if (!fill_from_template(dict, *tpl, generation, fields)) {
    Py_DECREF(dict);
    return nullptr;
  }
  if (PyDict_Size(dict) == static_cast<Py_ssize_t>(fields.size())) return dict;
  // The template's keys no longer match the fields': never hand out stray
  // keys or keys out of order; build this one key by key.
  Py_DECREF(dict);
  dict = PyDict_New();
  if (dict && !fill_event_dict(dict, fields)) Py_CLEAR(dict);
  return dict;
}

}  // namespace korvel::python
