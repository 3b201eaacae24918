// A credential store in memory for tests, which can be told to fail.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/secret_store.h"

namespace vantle::testing {

// Keeps secrets in a map under `service/account`. The fields are public so that a test can preset
// or inspect them; each method takes `mu` itself, and as the mutex is not recursive, a caller must
// not hold it across a call.
class MemorySecretStore final : public platform::SecretStore {
public:
    Result<std::optional<std::string>> get(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu);
        // Set once, the error comes back on each `get` until the test clears it.
        if (fail_get) return Err(*fail_get);
        auto it = items.find(key(service, account));
        // An absent item is a success with no value, distinct from a failed read.
        if (it == items.end()) return std::optional<std::string>();
        return std::optional<std::string>(it->second);
    }
    Status set(std::string_view service, std::string_view account, std::string_view secret) override {
        std::lock_guard<std::mutex> lk(mu);
        if (fail_set) return Err(*fail_set);
        items[key(service, account)] = std::string(secret);
        return Ok();
    }
    Status remove(std::string_view service, std::string_view account) override {
        std::lock_guard<std::mutex> lk(mu);
        // Erasing an absent key does nothing, so removal succeeds either way.
        items.erase(key(service, account));
        return Ok();
    }

    // The token item of the sign-in, if any.
    std::optional<std::string> token() {
        std::lock_guard<std::mutex> lk(mu);
        // The same key that `key` builds from `vantle-desktop` and `tokens`.
        auto it = items.find("vantle-desktop/tokens");
        if (it == items.end()) return std::nullopt;
        return it->second;
    }
    void put_token(std::string secret) {
        std::lock_guard<std::mutex> lk(mu);
        // Bypasses `fail_set`, so a token can be planted while `set` is failing.
        items["vantle-desktop/tokens"] = std::move(secret);
    }

    std::mutex mu;
    std::map<std::string, std::string> items;
    std::optional<std::string> fail_get, fail_set;

private:
    static std::string key(std::string_view service, std::string_view account) {
        return std::string(service) + "/" + std::string(account);
    }
};

}  // namespace vantle::testing
