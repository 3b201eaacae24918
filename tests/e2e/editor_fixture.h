// A daemon for the clip editor's commands: started from a copy beside
// `binaries/vantle-encoder`, a wrapper of the real ffmpeg that counts its runs, with
// the clip folder `<root>/videos/vantle`.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "e2e/harness.h"

namespace vantle::testing {

class EditorDaemon {
public:
    EditorDaemon();
    // Starts the daemon (once the clips are in place) and waits until the encoder probe
    // it makes once ready is over.
    Daemon& start();
    Daemon& daemon() { return *daemon_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& clips() const { return clips_; }
    std::filesystem::path encoder() const { return bin_ / "binaries" / "vantle-encoder"; }
    // Runs of the encoder program so far.
    int encoder_runs() const;
    // While set, a run that decodes sound fails, and a run that writes an MP4 leaves
    // it empty.
    void fail_sound(bool on);
    void empty_outputs(bool on);
    // While set, every run writes a few bytes to its output, prints five error lines
    // and fails.
    void fail_outputs(bool on);

private:
    TempDir t_;
    std::filesystem::path bin_, root_, clips_;
    std::unique_ptr<Daemon> daemon_;
};

}  // namespace vantle::testing
