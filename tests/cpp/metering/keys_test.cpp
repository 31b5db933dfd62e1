/*
 * Exercises KeyStore through its public insert and get, each of which returns a result whose ok()
 * must be checked before the value is used. The tests pin four behaviours. Lookups match ids byte
 * for byte, and an empty id is a valid key. Insert replaces a record outright instead of merging
 * it. A value read out is unaffected by a later insert. Once a fault leaves the store's lock
 * poisoned, both operations fail with the same composed message. KeyStoreTestPeer produces that
 * fault by throwing while it holds the store's mutex.
 */
#include "korvel/metering/keys.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "korvel/base/poison_mutex.h"
#include "korvel/metering/messages.h"

namespace korvel::metering {

// Reaches the store's lock to simulate a fault inside its critical section.
class KeyStoreTestPeer {
 public:
  // The guard is still held when the exception leaves the try block, so it is destroyed during
  // stack unwinding. The poisoning test depends on that leaving the lock poisoned. The catch
  // swallows the error so that only the lock state changes.
  static void fault_while_locked(KeyStore& store) {
    try {
      auto guard = store.mu_.lock();
      throw std::runtime_error("fault while the key store is locked");
    } catch (const std::runtime_error&) {
    }
  }
};

namespace {

VirtualKey key(std::string id, std::optional<std::string> subject, std::optional<std::string> group,
               std::string upstream) {
  VirtualKey k;
  k.id = std::move(id);
  k.subject = std::move(subject);
  k.group = std::move(group);
  k.upstream = std::move(upstream);
  return k;
}

// A failed lookup is recorded as a test failure and then reported as a miss, so callers can
// compare against nullopt without unwrapping the result.
std::optional<VirtualKey> get(KeyStore& store, std::string_view id) {
  auto found = store.get(id);
  EXPECT_TRUE(found.ok());
  return found.ok() ? *found : std::nullopt;
}

TEST(KeyStore, EmptyStoreFindsNothing) {
  KeyStore store;
  EXPECT_EQ(get(store, "vk_1"), std::nullopt);
  // An empty id on an empty store is a plain miss, not an error.
  EXPECT_EQ(get(store, ""), std::nullopt);
}

TEST(KeyStore, GetReturnsEveryFieldIncludingReservedOnes) {
  KeyStore store;
  VirtualKey k = key("vk_1", "alice", "platform", "cred-ref-1");
  k.reserved_list = std::vector<std::string>{"x"};
  k.reserved_text_2 = "y";
  k.reserved_int_1 = 7;
  ASSERT_TRUE(store.insert(k).ok());
  EXPECT_EQ(get(store, "vk_1"), k);
}

TEST(KeyStore, InsertReplacesTheWholeRecord) {
  KeyStore store;
  ASSERT_TRUE(store.insert(key("vk_1", "alice", "platform", "old")).ok());
  ASSERT_TRUE(store.insert(key("vk_1", "bob", std::nullopt, "new")).ok());
  const auto found = get(store, "vk_1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->subject, "bob");
  EXPECT_EQ(found->group, std::nullopt);  // not merged with the old group
  EXPECT_EQ(found->upstream, "new");
}

TEST(KeyStore, IdsMatchAsExactBytes) {
  KeyStore store;
  ASSERT_TRUE(store.insert(key("VK_1", std::nullopt, std::nullopt, "")).ok());
  ASSERT_TRUE(store.insert(key("", std::nullopt, std::nullopt, "empty-id")).ok());
  for (std::string_view miss : {"vk_1", " VK_1", "VK_1 ", "VK_1\n"}) {
    EXPECT_EQ(get(store, miss), std::nullopt) << miss;
  }
  EXPECT_TRUE(get(store, "VK_1").has_value());
  ASSERT_TRUE(get(store, "").has_value());
  EXPECT_EQ(get(store, "")->upstream, "empty-id");
}

TEST(KeyStore, EmptySubjectIsPresent) {
  KeyStore store;
  ASSERT_TRUE(store.insert(key("vk_1", "", std::nullopt, "")).ok());
  const auto found = get(store, "vk_1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->subject, std::optional<std::string>(""));
}

TEST(KeyStore, CopyTakenBeforeReRegistrationKeepsItsValues) {
  KeyStore store;
  ASSERT_TRUE(store.insert(key("vk_1", "alice", "a", "u1")).ok());
  const auto before = get(store, "vk_1");
  ASSERT_TRUE(store.insert(key("vk_1", "bob", "b", "u2")).ok());
  EXPECT_EQ(before, key("vk_1", "alice", "a", "u1"));
}

TEST(KeyStore, PoisonedLockFailsEveryLaterOperation) {
  KeyStore store;
  ASSERT_TRUE(store.insert(key("vk_1", std::nullopt, std::nullopt, "")).ok());
  KeyStoreTestPeer::fault_while_locked(store);
  const std::string expected = std::string(msg::kKeyStorePoisoned) + ": " + std::string(kPoisonedLockText);
  // Looping twice shows that the poisoned state persists, and that a failing get does not clear it
  // for the insert that follows.
  for (int i = 0; i < 2; ++i) {
    auto found = store.get("vk_1");
    ASSERT_FALSE(found.ok());
    EXPECT_EQ(found.error().message, expected);
    auto inserted = store.insert(key("vk_2", std::nullopt, std::nullopt, ""));
    ASSERT_FALSE(inserted.ok());
    EXPECT_EQ(inserted.error().message, expected);
  }
}

}  // namespace
}  // namespace korvel::metering
