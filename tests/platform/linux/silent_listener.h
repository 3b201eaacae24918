// A server that takes connections and never answers: an X server still starting or
// stopped, a sound server or session bus that hangs. A listening socket whose clients
// wait in its queue, never accepted; they are reset when the listener goes.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "util/result.h"

namespace vantle::testing {

class SilentListener {
public:
    // Listens at the socket file `path`.
    static Result<SilentListener> at(const std::filesystem::path& path);
    // Listens as a local X display of a number no other server has: libxcb tries the
    // display's abstract socket first, so the display's socket file is left alone.
    static Result<SilentListener> x_display();

    SilentListener(SilentListener&& other) noexcept;
    SilentListener& operator=(SilentListener&&) = delete;
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    ~SilentListener();

    // The X display's name (":N"); for a socket file, its path.
    const std::string& name() const { return name_; }

private:
    SilentListener(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    int fd_ = -1;
    std::string name_;
};

// A session bus that lets its clients in (it answers D-Bus's authentication) and then
// never answers a call: a bus that hangs once it has taken the connection. It holds each
// client's connection until the client drops it.
class MuteBus {
public:
    // Listens at the socket file `path`.
    static Result<std::unique_ptr<MuteBus>> at(const std::filesystem::path& path);
    ~MuteBus();
    MuteBus(const MuteBus&) = delete;
    MuteBus& operator=(const MuteBus&) = delete;

    // For DBUS_SESSION_BUS_ADDRESS.
    std::string address() const { return "unix:path=" + path_.string(); }
    // Clients let in so far, and how many of them have dropped their connection since.
    int clients_in() const;
    int clients_gone() const;

private:
    MuteBus(int fd, std::filesystem::path path);
    void serve();

    int fd_ = -1;
    int stop_[2] = {-1, -1};
    std::filesystem::path path_;
    mutable std::mutex mu_;
    int in_ = 0;
    int gone_ = 0;
    std::thread thread_;
};

}  // namespace vantle::testing
