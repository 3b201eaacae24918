// The share command takes the shared state lock only to copy what it needs: the clip's
// path is looked up on disk with the lock released.
//
// This program's own `realpath` stands in front of the C library's: while a probe is
// set for one path, a call for that path asks another thread to take the state lock
// and notes whether it got it. The share's path lookup calls `realpath` on the clip.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <atomic>
#include <future>
#include <mutex>

#include "core/command_context.h"
#include "core/settings_record.h"
#include "e2e/harness.h"
#include "sharing/share_clip.h"
#include "web/upload_fixture.h"

namespace vantle::testing {
namespace {

struct LockProbe {
    std::mutex mu;
    SharedState* state = nullptr;
    std::string path;
    // Whether another thread took the lock while the probed path was looked up.
    std::optional<bool> lock_was_free;
    // The thread that asked for the lock; it gets it once the holder lets go.
    std::future<void> taker;
};

LockProbe& lock_probe() {
    static LockProbe* p = new LockProbe();
    return *p;
}

void probe_path(const char* path) {
    LockProbe& p = lock_probe();
    std::lock_guard lk(p.mu);
    if (p.state == nullptr || p.path != path) return;
    auto got = std::make_shared<std::promise<void>>();
    auto taken = got->get_future();
    p.taker = std::async(std::launch::async, [state = p.state, got] {
        auto guard = lock_or_recover(*state);
        got->set_value();
    });
    // A free lock is taken at once; this wait only bounds how long a held one is waited
    // for before the probe says so.
    p.lock_was_free = taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    p.state = nullptr;
}

}  // namespace
}  // namespace vantle::testing

extern "C" char* realpath(const char* path, char* resolved) {
    using Fn = char* (*)(const char*, char*);
    static const Fn next = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, "realpath"));
    if (path != nullptr) vantle::testing::probe_path(path);
    return next(path, resolved);
}

namespace vantle::testing {
namespace {

namespace fs = std::filesystem;

TEST(ShareClipLock, TheClipIsLookedUpWithTheStateLockReleased) {
    TempDir dir;
    Settings settings = settings_default();
    settings.output_dir = (dir.path() / "clips").string();
    fs::create_directories(settings.output_dir);
    // A clip outside the clip folder: the look-up runs in full and refuses it, so the
    // share ends before any upload.
    const fs::path clip = dir.path() / "Elsewhere.mp4";
    write_file(clip, "not a clip");
    auto state = std::make_shared<SharedState>(std::move(settings));
    auto sink = std::make_shared<ActingSink>();
    {
        LockProbe& p = lock_probe();
        std::lock_guard lk(p.mu);
        p.state = state.get();
        p.path = clip.string();
        p.lock_was_free.reset();
    }
    sharing::ShareRequest request;
    request.path = clip.string();
    request.title = "t";
    const auto shared = sharing::share_clip_task(request, state, nullptr, std::make_shared<UploadRegistry>(), sink);
    EXPECT_EQ(shared.ok() ? std::string("shared") : shared.error(),
              "The selected clip is outside Vantle's output folder.");

    LockProbe& p = lock_probe();
    std::lock_guard lk(p.mu);
    p.state = nullptr;
    if (p.taker.valid()) p.taker.get();
    ASSERT_TRUE(p.lock_was_free.has_value()) << "the clip's path was never looked up";
    EXPECT_TRUE(*p.lock_was_free) << "the state lock was held while the clip's path was looked up";
    EXPECT_TRUE(sink->names().empty());
}

}  // namespace
}  // namespace vantle::testing
