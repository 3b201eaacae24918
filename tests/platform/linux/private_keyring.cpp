/*
 * Runs a D-Bus session bus and, on request, a GNOME Keyring daemon out of a temporary folder, so
 * that tests need not touch the user's own keyring. start brings up the bus first, reads the
 * address it prints and passes that to the daemon in its environment. It then polls the bus until
 * the secrets name has an owner and, for an unlocked keyring, until a default keyring exists.
 * lock_default_keyring makes a new connection to the same address, and the destructor ends the
 * daemon before the bus.
 */
#include "platform/linux/private_keyring.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "util/fd_io.h"

namespace vantle::testing {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kDbusDaemon = "/usr/bin/dbus-daemon";
constexpr const char* kKeyringDaemon = "/usr/bin/gnome-keyring-daemon";
// The limit for each wait, not for the whole start: the address, the secrets name and the default
// keyring each get a fresh 60 seconds.
constexpr auto kStartWithin = 60s;

// A session bus of its own: anyone of this user may own any name; nothing is activated.
std::string bus_config(const fs::path& socket) {
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <type>session</type>\n"
           "  <listen>unix:path=" +
           socket.string() +
           "</listen>\n"
           "  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
           "    <allow eavesdrop=\"true\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

// The first line the child writes on its piped standard output.
Result<std::string> first_line(Child& child) {
    // The line may come in pieces, so text grows until it holds a newline. The deadline is fixed
    // on entry and poll gets only what is left of it; a timeout or an interrupted poll goes round
    // to the deadline check.
    std::string text;
    const auto until = std::chrono::steady_clock::now() + kStartWithin;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms) return Err("no address in time");
        pollfd p{child.stdout_pipe().get(), POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[256];
        const ssize_t n = ::read(child.stdout_pipe().get(), buf, sizeof buf);
        // Zero means the child closed its output, so no newline can follow.
        if (n <= 0) return Err("the bus ended before it said its address");
        text.append(buf, static_cast<std::size_t>(n));
    }
    return text.substr(0, text.find('\n'));
}

// Owns one reference to a connection and drops it at the end of the scope; c stays null when
// connect fails.
struct Bus {
    GDBusConnection* c = nullptr;
    ~Bus() {
        if (c) g_object_unref(c);
    }
};

Status connect(Bus& bus, const std::string& address) {
    GError* error = nullptr;
    // The message bus flag makes GIO send the Hello that a bus expects before other calls; a plain
    // peer connection would not.
    bus.c = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus.c) return Ok();
    std::string message = error->message;
    g_error_free(error);
    return Err(message);
}

// One call's reply, or the error's message.
Result<GVariant*> call(Bus& bus, const char* name, const char* path, const char* interface, const char* method,
                       GVariant* args, const char* reply_type) {
    // On success the caller owns the reply and must unref it. args may be a fresh floating
    // variant, which the call consumes. A reply of another type than reply_type comes back as an
    // error, so callers can unpack it with the matching format. The timeout is 10,000 ms.
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus.c, name, path, interface, method, args,
                                                  G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr,
                                                  &error);
    if (reply) return reply;
    std::string message = error->message;
    g_error_free(error);
    return Err(message);
}

// Asks the bus, not the keyring daemon, so it gets an answer even before the daemon is up. A
// failed call counts as not owned, which makes wait_for try again.
bool secrets_owned(Bus& bus) {
    auto reply = call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                      g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
    if (!reply.ok()) return false;
    gboolean owned = FALSE;
    g_variant_get(*reply, "(b)", &owned);
    g_variant_unref(*reply);
    return owned;
}

// The default keyring's object path ("/" while there is none).
Result<std::string> default_keyring(Bus& bus) {
    auto reply = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                      "ReadAlias", g_variant_new("(s)", "default"), "(o)");
    if (!reply.ok()) return Err(reply.error());
    const gchar* path = nullptr;
    // With & the path still belongs to the reply, so it is copied before the reply is released.
    g_variant_get(*reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(*reply);
    return out;
}

// The condition is tested before the clock, so it runs at least once. A slow ready() can overrun
// the limit, as the clock is not read while it runs.
bool wait_for(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + kStartWithin;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// Asks the child to stop, polls for up to 10 seconds (500 times 20 ms), then kills it and waits so
// that no zombie remains. A child without a process is skipped, as the keyring is after a
// no_service start.
void end(Child& child) {
    if (child.pid() <= 0) return;
    (void)child.kill(SIGTERM);
    auto ended = child.try_wait();
    for (int i = 0; i < 500 && ended.ok() && !*ended; ++i) {
        std::this_thread::sleep_for(20ms);
        ended = child.try_wait();
    }
    if (ended.ok() && !*ended) {
        (void)child.kill(SIGKILL);
        (void)child.wait();
    }
}

}  // namespace

std::optional<std::string> PrivateKeyring::programs_missing() {
    for (const char* program : {kDbusDaemon, kKeyringDaemon})
        if (::access(program, X_OK) != 0) return std::string(program) + " is not installed (scripts/install-deps)";
    return std::nullopt;
}

Result<std::unique_ptr<PrivateKeyring>> PrivateKeyring::start(Keyring keyring) {
    // Held by the pointer from the start, so each early error return below runs the destructor and
    // ends whatever was already started.
    std::unique_ptr<PrivateKeyring> k(new PrivateKeyring());
    const fs::path dir = k->dir_.path();
    for (const char* sub : {"home", "data", "run"}) {
        fs::create_directories(dir / sub);
        // The runtime folder has to be private to its owner; owner_all sets exactly 0700.
        fs::permissions(dir / sub, fs::perms::owner_all);
    }
    write_file(dir / "bus.conf", bus_config(dir / "bus"));
    // Both programs are guarded: a test process that dies leaves neither behind.
    auto bus = ChildCommand(kDbusDaemon)
                   .arg("--nofork")
                   .arg("--config-file=" + (dir / "bus.conf").string())
                   .arg("--print-address")
                   .set_stdin(ChildStdio::null())
                   .set_stdout(ChildStdio::piped())
                   .set_stderr(ChildStdio::null())
                   .guarded()
                   .spawn();
    if (!bus.ok()) return Err("dbus-daemon: " + bus.error());
    k->bus_ = std::move(*bus);
    auto address = first_line(k->bus_);
    if (!address.ok()) return Err("dbus-daemon: " + address.error());
    k->address_ = *address;
    k->bus_.stdout_pipe().reset();
    if (keyring == Keyring::no_service) return k;

    // The daemon's stderr is kept because the errors below quote it. If the log cannot be opened,
    // the daemon still starts, with stderr discarded.
    const int log = ::open((dir / "keyring.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ChildCommand cmd(kKeyringDaemon);
    cmd.arg("--foreground").arg("--components=secrets");
    if (keyring == Keyring::unlocked) cmd.arg("--unlock");
    // Starting from an empty environment keeps the user's real home, data folders and bus address
    // away from the daemon.
    cmd.env_clear()
        .env("PATH", "/usr/bin:/bin")
        .env("HOME", (dir / "home").string())
        .env("XDG_DATA_HOME", (dir / "data").string())
        .env("XDG_CONFIG_HOME", (dir / "home" / ".config").string())
        .env("XDG_RUNTIME_DIR", (dir / "run").string())
        .env("DBUS_SESSION_BUS_ADDRESS", k->address_)
        .set_stdin(keyring == Keyring::unlocked ? ChildStdio::piped() : ChildStdio::null())
        .set_stdout(ChildStdio::null())
        .set_stderr(log >= 0 ? ChildStdio::from_fd(log) : ChildStdio::null())
        .guarded();
    auto daemon = cmd.spawn();
    if (log >= 0) ::close(log);
    if (!daemon.ok()) return Err("gnome-keyring-daemon: " + daemon.error());
    k->keyring_ = std::move(*daemon);
    if (keyring == Keyring::unlocked) {
        // The login keyring's password, then the end of input.
        (void)write_all(k->keyring_.stdin_pipe().get(), std::string_view("vantle-test-password"));
        k->keyring_.stdin_pipe().reset();
    }

    Bus watch;
    if (auto st = connect(watch, k->address_); !st.ok()) return Err("the private bus: " + st.error());
    // A successful spawn only says that the process exists; owning the name shows that it has
    // reached this bus.
    if (!wait_for([&] { return secrets_owned(watch); }))
        return Err("gnome-keyring-daemon did not come up: " + read_file(dir / "keyring.log"));
    // The name can be owned before the default keyring is there. A failed lookup is read as "/",
    // meaning not yet.
    if (keyring == Keyring::unlocked &&
        !wait_for([&] { return default_keyring(watch).value_or("/") != "/"; }))
        return Err("gnome-keyring-daemon made no default keyring: " + read_file(dir / "keyring.log"));
    return k;
}

Status PrivateKeyring::lock_default_keyring() {
    Bus bus;
    VANTLE_TRY(connect(bus, address_));
    VANTLE_ASSIGN_OR_RETURN(const std::string path, default_keyring(bus));
    if (path == "/") return Err("there is no default keyring");
    // Lock takes an array of object paths, here with one element. g_variant_new consumes the
    // builder, so it needs no clearing.
    GVariantBuilder objects;
    g_variant_builder_init(&objects, G_VARIANT_TYPE("ao"));
    g_variant_builder_add(&objects, "o", path.c_str());
    auto reply = call(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                      "Lock", g_variant_new("(ao)", &objects), "(aoo)");
    if (!reply.ok()) return Err(reply.error());
    g_variant_unref(*reply);
    return Ok();
}

// The reverse of the start order: the daemon is a client of the bus and should not lose it while
// still running.
PrivateKeyring::~PrivateKeyring() {
    end(keyring_);
    end(bus_);
}

}  // namespace vantle::testing
