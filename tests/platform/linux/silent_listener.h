// A server that takes connections and never answers: an X server still starting or
// stopped, a sound server or session bus that hangs. A listening socket whose clients
// wait in its queue, never accepted; they are reset when the listener goes.
#pragma once

#include <filesystem>
#include <string>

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

}  // namespace vantle::testing
