// A path that a thread of its own swaps back and forth, as fast as it can, between a
// regular file and a named pipe: a reader that looks at the path and then opens it may
// open the pipe it never looked at, and an open of a pipe for reading waits for a writer.
#pragma once

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

namespace vantle::testing {

class SwappedPipe {
public:
    // `path` gets `text` (an executable file); the pipe waits beside it for its turn.
    SwappedPipe(std::filesystem::path path, const std::string& text);
    ~SwappedPipe();
    SwappedPipe(const SwappedPipe&) = delete;
    SwappedPipe& operator=(const SwappedPipe&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // Opens the pipe for writing under whichever name it has now, and closes it: a
    // reader waiting in its open goes on (and reads nothing).
    void release() const;
    // Stops the swaps (the file is back at the path) and lets a waiting reader go.
    void stop();

private:
    std::filesystem::path path_, other_;
    std::atomic<bool> stop_{false};
    std::thread swapper_;
};

}  // namespace vantle::testing
