// The credential store: small secrets kept under a (service, account) name, as the
// system keychain keeps generic passwords. The web sign-in keeps its refresh token
// here and nowhere else.
//
// Threads: every call may come from any thread; an implementation serialises what it
// must itself.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::platform {

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The stored secret; none when no item is stored under the name; the store's own
    // error text when it cannot be read.
    virtual Result<std::optional<std::string>> get(std::string_view service,
                                                   std::string_view account) = 0;
    // Creates the item or replaces its secret.
    virtual Status set(std::string_view service, std::string_view account,
                       std::string_view secret) = 0;
    // Deletes the item; deleting an item that is not there is not an error.
    virtual Status remove(std::string_view service, std::string_view account) = 0;
};

// This system's store: one file per item, `<folder>/secrets/<service>.<account>`, in a
// folder of mode 0700, each file 0600. A file is read only when it is a regular file
// (never through a symbolic link) owned by this user and closed to everyone else.
std::shared_ptr<SecretStore> file_secret_store(std::filesystem::path folder);

}  // namespace vantle::platform
