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

// The desktop session's Secret Service (GNOME Keyring, KWallet, KeePassXC) through
// libsecret, or none when none answers on the session bus. A bus is looked for only
// where the session names one (DBUS_SESSION_BUS_ADDRESS, else `$XDG_RUNTIME_DIR/bus`):
// nothing is started to find one. Items live in the default keyring under the
// attributes `service` and `account`. The store never asks the user to create or
// unlock a keyring: a missing or locked default keyring is an error of every call
// ("there is no default keyring", "the default keyring is locked"). Logs, once, which
// it found.
std::shared_ptr<SecretStore> secret_service_store();

// `keyring`, taking over the items of `earlier` (the private files of a machine that had
// no keyring): an item the keyring lacks is read from `earlier`, written into the
// keyring and only then removed from `earlier` (while the keyring refuses it, it stays
// there and is still answered); a write goes to the keyring and then clears `earlier`;
// a removal removes from both. A keyring that cannot be read is an error, whatever
// `earlier` holds.
std::shared_ptr<SecretStore> keyring_taking_over(std::shared_ptr<SecretStore> keyring,
                                                 std::shared_ptr<SecretStore> earlier);

}  // namespace vantle::platform
