// The credential store of a desktop session: its Secret Service (GNOME Keyring, KWallet,
// KeePassXC) through libsecret, and the hand-over of items kept in private files before
// the session had one.
//
// libsecret talks over GLib's shared session-bus connection, which ends the whole
// process when its bus goes away: that is turned off before libsecret gets it. GLib finds
// that bus once per process; a session bus that went away is an error of every later
// call (the session it served is over).
#include "platform/secret_store.h"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "util/late_set_up.h"

namespace vantle::platform {

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
// How long the look for a Secret Service at start-up may take in all: reaching the session
// bus and the service's answer (a service the bus starts on demand included). A running
// bus lets us in within milliseconds; one that took the connection and says nothing after
// this (a stopped or hung bus) counts as missing rather than holding up the daemon's
// start.
constexpr auto kLookBound = std::chrono::seconds(5);

struct GObjectUnref {
    void operator()(gpointer object) const { g_object_unref(object); }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

struct HashTableUnref {
    void operator()(GHashTable* table) const { g_hash_table_unref(table); }
};
struct SecretValueUnref {
    void operator()(SecretValue* value) const { secret_value_unref(value); }
};
struct ItemListFree {
    void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ItemList = std::unique_ptr<GList, ItemListFree>;

// The error's message, and the error freed.
std::string take_message(GError* error) {
    if (error == nullptr) return "unknown error";
    std::string out = error->message ? error->message : "unknown error";
    g_error_free(error);
    return out;
}

// Items are found by the schema's name and the two attributes, as the keychain finds a
// generic password by service and account.
const SecretSchema& item_schema() {
    static const SecretSchema schema = [] {
        SecretSchema s{};
        s.name = "org.vantle.GenericPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        s.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return s;
    }();
    return schema;
}

std::unique_ptr<GHashTable, HashTableUnref> item_attributes(std::string_view service, std::string_view account) {
    const std::string s(service), a(account);
    return std::unique_ptr<GHashTable, HashTableUnref>(
        secret_attributes_build(&item_schema(), "service", s.c_str(), "account", a.c_str(), nullptr));
}

// Whether the session names a bus; GLib would otherwise start one to find it.
bool session_bus_named() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0')
        return true;
    const char* run = std::getenv("XDG_RUNTIME_DIR");
    if (run == nullptr || *run == '\0') return false;
    struct stat st {};
    return ::stat((std::string(run) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Reaching the session bus. GLib's set-up of the connection has no bound of its own: once
// the bus has let us in, the first call to it waits 25 s for an answer and no cancellable
// ends that wait. So it runs as a late set-up (util/late_set_up.h): a caller waits for it
// until its deadline, after which the bus counts as missing, and a good connection got
// after that serves the next caller.
using BusSetUp = Result<GObjectPtr<GDBusConnection>>;

// GLib's shared session connection, kept from ending the process when the bus goes, or
// why there is none by `deadline`.
Result<GObjectPtr<GDBusConnection>> connect_session_bus(std::chrono::steady_clock::time_point deadline) {
    if (!session_bus_named()) return Err("no session bus");
    // Never destroyed: a set-up may end while the process exits.
    static auto* set_ups = new LateSetUp<BusSetUp>("session-bus");
    VANTLE_ASSIGN_OR_RETURN(auto got, set_ups->take({
        .about = {},
        .set_up = []() -> BusSetUp {
            GError* error = nullptr;
            GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
            if (bus == nullptr) return Err(take_message(error));
            // At once: a bus that goes away must never end the daemon.
            g_dbus_connection_set_exit_on_close(bus, FALSE);
            return GObjectPtr<GDBusConnection>(bus);
        },
        .serves = [](const BusSetUp& s) { return s.ok() && !g_dbus_connection_is_closed(s->get()); },
        .no_thread = [](const std::string& why) { return "the session bus could not be reached: " + why; },
        .late = [](const std::string&) { return std::string("the session bus did not answer in time"); },
        .deadline = deadline,
    }));
    if (got.ok() && g_dbus_connection_is_closed(got->get())) return Err("the session bus went away");
    return got;
}

// The default keyring, open and unlocked (the session opened so that secrets travel
// encrypted).
struct OpenKeyring {
    GObjectPtr<GDBusConnection> bus;
    GObjectPtr<SecretService> service;
    GObjectPtr<SecretCollection> collection;
};

Result<OpenKeyring> open_default_keyring() {
    OpenKeyring k;
    VANTLE_ASSIGN_OR_RETURN(k.bus, connect_session_bus(std::chrono::steady_clock::now() + kLookBound));
    GError* error = nullptr;
    k.service.reset(
        secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, nullptr, &error));
    if (!k.service) return Err(take_message(error));
    k.collection.reset(
        secret_collection_for_alias_sync(k.service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr,
                                         &error));
    if (error != nullptr) return Err(take_message(error));
    if (!k.collection) return Err("there is no default keyring");
    if (secret_collection_get_locked(k.collection.get())) return Err("the default keyring is locked");
    return k;
}

class SecretServiceStore final : public SecretStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu_);
        VANTLE_ASSIGN_OR_RETURN(auto keyring, open_default_keyring());
        const auto attributes = item_attributes(service, account);
        GError* error = nullptr;
        // Not SECRET_SEARCH_UNLOCK: the user is never asked.
        ItemList found(secret_collection_search_sync(keyring.collection.get(), &item_schema(), attributes.get(),
                                                     SECRET_SEARCH_LOAD_SECRETS, nullptr, &error));
        if (error != nullptr) return Err(take_message(error));
        for (GList* at = found.get(); at != nullptr; at = at->next) {
            std::unique_ptr<SecretValue, SecretValueUnref> value(secret_item_get_secret(SECRET_ITEM(at->data)));
            if (!value) return Err("the keyring did not hand over the secret");
            gsize length = 0;
            const gchar* bytes = secret_value_get(value.get(), &length);
            return std::optional<std::string>(std::string(bytes, length));
        }
        return std::optional<std::string>();
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard<std::mutex> lk(mu_);
        VANTLE_ASSIGN_OR_RETURN(auto keyring, open_default_keyring());
        const auto attributes = item_attributes(service, account);
        std::unique_ptr<SecretValue, SecretValueUnref> value(
            secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
        const std::string label(service);
        GError* error = nullptr;
        GObjectPtr<SecretItem> item(secret_item_create_sync(keyring.collection.get(), &item_schema(),
                                                            attributes.get(), label.c_str(), value.get(),
                                                            SECRET_ITEM_CREATE_REPLACE, nullptr, &error));
        if (!item) return Err(take_message(error));
        return Ok();
    }

    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu_);
        VANTLE_ASSIGN_OR_RETURN(auto keyring, open_default_keyring());
        const auto attributes = item_attributes(service, account);
        GError* error = nullptr;
        ItemList found(secret_collection_search_sync(keyring.collection.get(), &item_schema(), attributes.get(),
                                                     SECRET_SEARCH_ALL, nullptr, &error));
        if (error != nullptr) return Err(take_message(error));
        for (GList* at = found.get(); at != nullptr; at = at->next)
            if (!secret_item_delete_sync(SECRET_ITEM(at->data), nullptr, &error)) return Err(take_message(error));
        return Ok();
    }

private:
    std::mutex mu_;
};

// Why no Secret Service answers on the session bus, or none when one does (a service
// the bus starts on demand is started).
std::optional<std::string> secret_service_missing() {
    const auto deadline = std::chrono::steady_clock::now() + kLookBound;
    auto bus = connect_session_bus(deadline);
    if (!bus.ok()) return bus.error();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::string("the session bus did not answer in time");
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus->get(), kSecretsBusName, kSecretsPath, "org.freedesktop.DBus.Peer",
                                                  "Ping", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                  static_cast<gint>(left.count()), nullptr, &error);
    if (reply == nullptr) return take_message(error);
    g_variant_unref(reply);
    return std::nullopt;
}

class KeyringTakingOver final : public SecretStore {
public:
    KeyringTakingOver(std::shared_ptr<SecretStore> keyring, std::shared_ptr<SecretStore> earlier)
        : keyring_(std::move(keyring)), earlier_(std::move(earlier)) {}

    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        auto held = keyring_->get(service, account);
        if (!held.ok() || held->has_value()) return held;
        auto kept = earlier_->get(service, account);
        if (!kept.ok() || !kept->has_value()) return kept;
        const std::string item = std::string(service) + "." + std::string(account);
        if (auto moved = keyring_->set(service, account, **kept); !moved.ok()) {
            write_log_line("secrets: the keyring did not take " + item + " (" + moved.error() +
                           "); it stays in its private file");
            return kept;
        }
        if (auto cleared = earlier_->remove(service, account); !cleared.ok())
            write_log_line("secrets: " + item + " is in the keyring now, but its private file stays: " +
                           cleared.error());
        else
            write_log_line("secrets: moved " + item + " from its private file into the keyring");
        return kept;
    }

    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        VANTLE_TRY(keyring_->set(service, account, secret));
        (void)earlier_->remove(service, account);
        return Ok();
    }

    Status remove(std::string_view service, std::string_view account) override {
        const Status from_earlier = earlier_->remove(service, account);
        VANTLE_TRY(keyring_->remove(service, account));
        return from_earlier;
    }

private:
    std::shared_ptr<SecretStore> keyring_;
    std::shared_ptr<SecretStore> earlier_;
};

}  // namespace

std::shared_ptr<SecretStore> secret_service_store() {
    if (auto missing = secret_service_missing()) {
        write_log_line("platform: no Secret Service (" + *missing + "); the sign-in keeps its token in a private file");
        return nullptr;
    }
    write_log_line("platform: the sign-in keeps its token in the session's keyring (Secret Service)");
    return std::make_shared<SecretServiceStore>();
}

std::shared_ptr<SecretStore> keyring_taking_over(std::shared_ptr<SecretStore> keyring,
                                                 std::shared_ptr<SecretStore> earlier) {
    return std::make_shared<KeyringTakingOver>(std::move(keyring), std::move(earlier));
}

}  // namespace vantle::platform
