// The virtual-key store: the identifiers agents present instead of real
// provider credentials, each mapped to the attribution of its calls.
//
// Thread and lock rules: KeyStore has a mutex of its own, the innermost lock
// of the system (GIL, then Gateway, then KeyStore). It is held only for one
// map operation and the copy of one record; nothing else is locked, and no
// Python object is touched, while it is held.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "korvel/base/poison_mutex.h"
#include "korvel/base/result.h"
#include "korvel/base/strings.h"
#include "korvel/base/thread_annotations.h"

namespace korvel::metering {

// One registered key. An empty string is a present value: a subject of ""
// is not "no subject", and "" is a valid id.
struct VirtualKey {
  std::string id;                      // as callers present it; exact bytes
  std::optional<std::string> subject;  // the subject calls are attributed to
  // The group calls are attributed to; when present the Gateway charges the
  // group's budget instead of the key's own.
  std::optional<std::string> group;
  std::string upstream;  // opaque reference to the upstream credential; never read here

  // Reserved attributes: always stored empty by this system, never read,
  // but kept and copied with the record.
  std::optional<std::vector<std::string>> reserved_list;
  std::optional<std::string> reserved_text_1;
  std::optional<std::string> reserved_text_2;
  std::int32_t reserved_int_1 = 0;
  std::int32_t reserved_int_2 = 0;

  friend bool operator==(const VirtualKey&, const VirtualKey&) = default;
};

class KeyStore {
 public:
  KeyStore() = default;
  KeyStore(const KeyStore&) = delete;
  KeyStore& operator=(const KeyStore&) = delete;

  // Stores `record` under a copy of its id, replacing the whole previous
  // record with that id (attributes are not merged). Fails only once the
  // store's lock is poisoned: "key store poisoned: " + the lock's text.
  Status insert(VirtualKey record);

  // A complete copy of the record registered under exactly `id` (no
  // trimming, case-sensitive), or nullopt. The caller owns the copy; a later
  // insert does not change it. Fails only once the lock is poisoned.
  Result<std::optional<VirtualKey>> get(std::string_view id);

 private:
  friend class KeyStoreTestPeer;

  PoisonMutex mu_;
  std::unordered_map<std::string, VirtualKey, StringHash, std::equal_to<>> keys_ KORVEL_GUARDED_BY(mu_);
};

}  // namespace korvel::metering
