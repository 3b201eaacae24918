// A private session bus with a Secret Service on it, for one test: `dbus-daemon` with a
// configuration of its own (no service is started on demand, so a bus without the
// keyring has none) listening in a fresh folder, and `gnome-keyring-daemon` serving only
// its secrets. Both end with the fixture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "core/child_job.h"
#include "e2e/harness.h"
#include "util/result.h"

namespace vantle::testing {

class PrivateKeyring {
public:
    enum class Keyring {
        unlocked,  // a login keyring is made (with a password given on standard input) and unlocked
        none,      // the service runs without any keyring of the user's
        no_service,  // the bus alone
    };

    // Why the fixture cannot run here (a program missing), or none.
    static std::optional<std::string> programs_missing();
    // Starts the bus and, unless `no_service`, the keyring, and waits until they answer.
    static Result<std::unique_ptr<PrivateKeyring>> start(Keyring keyring = Keyring::unlocked);
    ~PrivateKeyring();
    PrivateKeyring(const PrivateKeyring&) = delete;
    PrivateKeyring& operator=(const PrivateKeyring&) = delete;

    // The bus's address, for DBUS_SESSION_BUS_ADDRESS.
    const std::string& address() const { return address_; }
    // Locks the default keyring, as the desktop does when the screen locks.
    Status lock_default_keyring();

private:
    PrivateKeyring() = default;

    TempDir dir_;
    std::string address_;
    Child bus_;
    Child keyring_;
};

}  // namespace vantle::testing
