// A private sound server for one test process: `pulseaudio` with a null sink as the
// speakers ("vantle_speakers"), a 440 Hz sine source as the microphone ("vantle_mic"),
// both the defaults, and the native protocol on a socket in a folder of its own, so
// test programs (and the cases ctest runs as processes of their own) run side by side.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

namespace vantle::testing {

class PulseServer {
public:
    // Starts the server and waits until its socket answers.
    static Result<std::unique_ptr<PulseServer>> start();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // "unix:<folder>/native"
    const std::string& address() const { return address_; }
    // Runs `pactl` against this server; its output, or the error with what it wrote.
    Result<std::string> pactl(const std::vector<std::string>& args);
    // Starts a client process that plays a sine of `hz` until it is stopped; its pid.
    Result<pid_t> play_tone(double hz);
    // Starts a recorder (ffmpeg) writing what `source` (a sink's monitor: what the server played)
    // carries to `file`, raw 48 kHz mono 16-bit, until `stop_recording`; its pid.
    Result<pid_t> record(const std::string& source, const std::string& file);
    // Ends a recording (the file then holds what it heard).
    void stop_recording(pid_t pid);
    // Ends the server at once, as a crash would.
    void kill_now();

private:
    PulseServer() = default;
    Result<pid_t> spawn(const std::vector<std::string>& argv, const std::string& output);
    std::vector<std::string> environment() const;

    std::string dir_;
    std::string address_;
    pid_t server_ = -1;
    std::vector<pid_t> children_;
};

}  // namespace vantle::testing
