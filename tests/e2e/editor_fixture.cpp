/*
 * Runs a daemon whose encoder is a shell script standing in front of the real ffmpeg, so tests can
 * count encoder runs and make them fail. The script looks for flag files in the temp folder at
 * each run, so a switch flipped while the daemon is up takes effect from the next run.
 */
#include "e2e/editor_fixture.h"

#include <sys/stat.h>

#include <fstream>

namespace vantle::testing {

namespace fs = std::filesystem;

EditorDaemon::EditorDaemon() {
    bin_ = t_.path() / "bin";
    root_ = t_.path() / "root";
    clips_ = root_ / "videos" / "vantle";
    fs::create_directories(clips_);
    const std::string dir = t_.path().string();
    // The sound check comes first and matches only runs with `s16le` as a whole argument; failing
    // outputs wins over empty ones.
    daemon_with_encoder(bin_,
               "#!/bin/sh\n"
               "echo run >> '" + dir + "/runs'\n"
               "case \" $* \" in *\" s16le \"*)\n"
               "  if [ -e '" + dir + "/fail-sound' ]; then echo 'Invalid data found when processing input' >&2; exit 1; fi;;\n"
               "esac\n"
               "if [ -e '" + dir + "/fail-outputs' ]; then\n"
               "  for last; do :; done\n"
               "  echo partial > \"$last\"; printf 'one\\ntwo\\nthree\\nfour\\nfive\\n' >&2; exit 1\n"
               "fi\n"
               "if [ -e '" + dir + "/empty-outputs' ]; then\n"
               "  for last; do :; done\n"
               "  case \"$last\" in *.mp4) : > \"$last\"; exit 0;; esac\n"
               "fi\n"
               "exec /usr/bin/ffmpeg \"$@\"\n");
}

Daemon& EditorDaemon::start() {
    Daemon::Options opts;
    opts.binary = bin_ / "vantled";
    opts.root = root_;
    daemon_ = std::make_unique<Daemon>(opts);
    // The encoder probe the daemon makes once it is ready runs the program too: the runs
    // counted from here are the editor's own.
    EXPECT_TRUE(daemon_->wait_stderr("encoder probe: done")) << daemon_->stderr_text();
    return *daemon_;
}

// One line per run, 0 before the first. Nothing resets the file, so the probe's runs count too:
// compare with a count taken after start().
int EditorDaemon::encoder_runs() const {
    std::ifstream in(t_.path() / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
}

void EditorDaemon::fail_sound(bool on) {
    if (on)
        write_file(t_.path() / "fail-sound", "");
    else
        fs::remove(t_.path() / "fail-sound");
}

// Fails every run, leaving a partial file at its last argument.
void EditorDaemon::fail_outputs(bool on) {
    if (on)
        write_file(t_.path() / "fail-outputs", "");
    else
        fs::remove(t_.path() / "fail-outputs");
}

// Only `.mp4` outputs: the run exits 0 but leaves zero bytes.
void EditorDaemon::empty_outputs(bool on) {
    if (on)
        write_file(t_.path() / "empty-outputs", "");
    else
        fs::remove(t_.path() / "empty-outputs");
}

}  // namespace vantle::testing
