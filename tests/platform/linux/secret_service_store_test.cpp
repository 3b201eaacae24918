// The session keyring as the credential store, against gnome-keyring-daemon on a private
// session bus, and the hand-over of a token kept in a private file before.
//
// GLib keeps one session-bus connection per process, found once: each suite that starts
// a bus of its own is alone in its suite (ctest runs each suite in a process of its own).
#include "platform/secret_store.h"

#include <gtest/gtest.h>

#include <map>

#include "e2e/harness.h"
#include "platform/linux/desktop_machine.h"
#include "platform/linux/private_keyring.h"
#include "scoped_env.h"

namespace vantle::platform {
namespace {

using testing::PrivateKeyring;
using testing::ScopedEnv;
using testing::TempDir;

constexpr const char* kService = "vantle-desktop";
constexpr const char* kAccount = "tokens";

// A private bus with the keyring as asked, named by DBUS_SESSION_BUS_ADDRESS while the
// fixture lives.
class SessionKeyring {
public:
    explicit SessionKeyring(PrivateKeyring::Keyring kind) {
        auto k = PrivateKeyring::start(kind);
        if (!k.ok()) {
            ADD_FAILURE() << k.error();
            return;
        }
        keyring_ = std::move(*k);
        bus_.emplace("DBUS_SESSION_BUS_ADDRESS", keyring_->address());
    }
    bool ok() const { return keyring_ != nullptr; }
    PrivateKeyring& keyring() { return *keyring_; }

private:
    std::unique_ptr<PrivateKeyring> keyring_;
    std::optional<ScopedEnv> bus_;
};

#define SKIP_WITHOUT_KEYRING_PROGRAMS()                                        \
    do {                                                                       \
        if (auto missing = PrivateKeyring::programs_missing()) GTEST_SKIP() << *missing; \
    } while (0)

std::string secret_or_error(SecretStore& store, const char* account = kAccount) {
    auto got = store.get(kService, account);
    if (!got.ok()) return "error: " + got.error();
    return got->value_or("none");
}

TEST(SessionKeyringStore, KeepsItemsInTheDefaultKeyring) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    SessionKeyring session(PrivateKeyring::Keyring::unlocked);
    ASSERT_TRUE(session.ok());
    auto store = secret_service_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(secret_or_error(*store), "none");
    ASSERT_TRUE(store->set(kService, kAccount, "rt-1").ok());
    ASSERT_TRUE(store->set(kService, kAccount, "rt-2 \xc3\xa9").ok());  // replaces it
    // Another store (another connection, as after a restart) reads the one item.
    auto again = secret_service_store();
    ASSERT_TRUE(again);
    EXPECT_EQ(secret_or_error(*again), "rt-2 \xc3\xa9");
    EXPECT_EQ(secret_or_error(*again, "other"), "none");
    ASSERT_TRUE(again->remove(kService, kAccount).ok());
    EXPECT_EQ(secret_or_error(*store), "none");
    EXPECT_TRUE(store->remove(kService, kAccount).ok());  // nothing there: not an error
}

// The store never asks the user to make or unlock a keyring: every call fails.
void expect_every_call_fails(const char* error) {
    auto store = secret_service_store();
    ASSERT_TRUE(store);
    EXPECT_EQ(secret_or_error(*store), std::string("error: ") + error);
    EXPECT_EQ(store->set(kService, kAccount, "rt-2").error(), error);
    EXPECT_EQ(store->remove(kService, kAccount).error(), error);
}

TEST(SessionKeyringMissing, EveryCallFails) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    SessionKeyring session(PrivateKeyring::Keyring::none);
    ASSERT_TRUE(session.ok());
    expect_every_call_fails("there is no default keyring");
}

TEST(SessionKeyringLocked, EveryCallFails) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    SessionKeyring session(PrivateKeyring::Keyring::unlocked);
    ASSERT_TRUE(session.ok());
    auto store = secret_service_store();
    ASSERT_TRUE(store);
    ASSERT_TRUE(store->set(kService, kAccount, "rt-1").ok());
    ASSERT_TRUE(session.keyring().lock_default_keyring().ok());
    expect_every_call_fails("the default keyring is locked");
}

TEST(SessionKeyringAbsent, NoneWithoutASecretServiceOnTheBus) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    {
        SessionKeyring bus_alone(PrivateKeyring::Keyring::no_service);
        ASSERT_TRUE(bus_alone.ok());
        EXPECT_FALSE(secret_service_store());
    }
    // No bus named at all: none is looked for (nor started).
    TempDir run;
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv runtime("XDG_RUNTIME_DIR", run.path().string());
    EXPECT_FALSE(secret_service_store());
}

TEST(SessionKeyringDesktop, TheDesktopMachinePicksTheKeyringWhereOneAnswers) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    TempDir dir;
    ScopedEnv display("DISPLAY", std::nullopt);
    ScopedEnv pulse("PULSE_SERVER", "unix:" + (dir.path() / "native").string());
    SessionKeyring session(PrivateKeyring::Keyring::unlocked);
    ASSERT_TRUE(session.ok());
    EXPECT_TRUE(linux_desktop::make_desktop_machine({})->keyring);
}

// A token an earlier run kept in its private file moves into the keyring at its first
// read; the file goes only once the keyring holds it.
TEST(SessionKeyringHandOver, AFileTokenMovesIntoTheKeyring) {
    SKIP_WITHOUT_KEYRING_PROGRAMS();
    SessionKeyring session(PrivateKeyring::Keyring::unlocked);
    ASSERT_TRUE(session.ok());
    TempDir config;
    auto file = file_secret_store(config.path());
    ASSERT_TRUE(file->set(kService, kAccount, "rt-file").ok());
    auto keyring = secret_service_store();
    ASSERT_TRUE(keyring);
    auto store = keyring_taking_over(keyring, file);
    EXPECT_EQ(secret_or_error(*store), "rt-file");
    EXPECT_EQ(secret_or_error(*keyring), "rt-file");
    EXPECT_EQ(secret_or_error(*file), "none");
    EXPECT_EQ(secret_or_error(*store), "rt-file");

    // Locked, the keyring's failure is the answer; the file keeps what it holds.
    ASSERT_TRUE(file->set(kService, "other", "rt-other").ok());
    ASSERT_TRUE(session.keyring().lock_default_keyring().ok());
    EXPECT_EQ(secret_or_error(*store, "other"), "error: the default keyring is locked");
    EXPECT_EQ(secret_or_error(*file, "other"), "rt-other");
}

// The hand-over's rules over two stores of the test's own.
class MemoryStore final : public SecretStore {
public:
    Result<std::optional<std::string>> get(std::string_view s, std::string_view a) override {
        if (fail_get) return Err("cannot read");
        auto it = items.find(key(s, a));
        if (it == items.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Status set(std::string_view s, std::string_view a, std::string_view secret) override {
        if (fail_set) return Err("cannot write");
        items[key(s, a)] = std::string(secret);
        return Ok();
    }
    Status remove(std::string_view s, std::string_view a) override {
        if (fail_remove) return Err("cannot remove");
        items.erase(key(s, a));
        return Ok();
    }
    static std::string key(std::string_view s, std::string_view a) { return std::string(s) + "/" + std::string(a); }

    std::map<std::string, std::string> items;
    bool fail_get = false, fail_set = false, fail_remove = false;
};

TEST(KeyringTakingOver, TheFileIsClearedOnlyOnceTheKeyringHoldsTheItem) {
    auto keyring = std::make_shared<MemoryStore>();
    auto file = std::make_shared<MemoryStore>();
    auto store = keyring_taking_over(keyring, file);
    const std::string item = MemoryStore::key(kService, kAccount);
    file->items[item] = "rt-file";

    // The keyring refuses the write: the file keeps the token, which still answers.
    keyring->fail_set = true;
    EXPECT_EQ(secret_or_error(*store), "rt-file");
    EXPECT_EQ(file->items.count(item), 1u);
    keyring->fail_set = false;
    EXPECT_EQ(secret_or_error(*store), "rt-file");
    EXPECT_EQ(keyring->items.at(item), "rt-file");
    EXPECT_EQ(file->items.count(item), 0u);

    // The keyring's own answer comes first; a write lands there and clears the file.
    file->items[item] = "stale";
    EXPECT_TRUE(store->set(kService, kAccount, "rt-2").ok());
    EXPECT_EQ(keyring->items.at(item), "rt-2");
    EXPECT_EQ(file->items.count(item), 0u);
    keyring->fail_get = true;
    file->items[item] = "rt-file";
    EXPECT_EQ(secret_or_error(*store), "error: cannot read");
    keyring->fail_get = false;

    // A removal removes from both, and tells the keyring's failure.
    EXPECT_TRUE(store->remove(kService, kAccount).ok());
    EXPECT_TRUE(keyring->items.empty());
    EXPECT_TRUE(file->items.empty());
    keyring->fail_remove = true;
    file->items[item] = "rt-file";
    EXPECT_EQ(store->remove(kService, kAccount).error(), "cannot remove");
    EXPECT_TRUE(file->items.empty());
}

}  // namespace
}  // namespace vantle::platform
