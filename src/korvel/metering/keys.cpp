/*
 * Implements KeyStore's two operations; each takes the store's poison-aware lock for a single map
 * lookup, and fails with a key-store-poisoned error when the lock reports a fault.
 */
#include "korvel/metering/keys.h"

#include <utility>

#include "korvel/metering/messages.h"

namespace korvel::metering {
namespace {

[[gnu::cold]] Error poisoned_store(const Error& lock_error) {
  std::string text(msg::kKeyStorePoisoned);
  text += ": ";
  text += lock_error.message;
  return Error{std::move(text)};
}

}  // namespace

Status KeyStore::insert(VirtualKey record) {
  auto guard = mu_.lock();
  if (!guard.ok()) return fail(poisoned_store(guard.error()));
  auto it = keys_.find(std::string_view(record.id));
  if (it != keys_.end()) {
    it->second = std::move(record);
  } else {
    // The map key needs its own copy of the id because record itself is moved into the value.
    std::string key = record.id;
    keys_.emplace(std::move(key), std::move(record));
  }
  return {};
}

Result<std::optional<VirtualKey>> KeyStore::get(std::string_view id) {
  auto guard = mu_.lock();
  if (!guard.ok()) return fail(poisoned_store(guard.error()));
  auto it = keys_.find(id);
  if (it == keys_.end()) return std::optional<VirtualKey>{};
  return std::optional<VirtualKey>{it->second};
}

}  // namespace korvel::metering
