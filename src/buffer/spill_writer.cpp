#include "buffer/spill_writer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <vector>

#include "core/log.h"
#include "util/threads.h"

namespace vantle {

// The writer's way into the journals it adopted.
struct SpillWriterAccess {
    static void begin_deferred(SessionJournal& j) { j.begin_deferred(); }
    static void write_out(SessionJournal& j) { j.writer_pass(); }
    // Reached a flush point since the last look (and no longer).
    static bool take_due(SessionJournal& j) { return j.spill_.due_.exchange(false); }
    static Result<std::unique_ptr<SessionJournal>> create_unwritten(const std::filesystem::path& clip_folder,
                                                                    const SessionIdentity* identity,
                                                                    JournalStream stream, SpillEnv env) {
        return SessionJournal::create(clip_folder, identity, stream, std::move(env), false);
    }
};

namespace {

// Every adopted journal is written out at least this often, appends or not. Real time:
// the writer serves every stream, whatever clock each one reads.
constexpr auto kIdleWriteOut = std::chrono::seconds(1);

struct Writer {
    std::mutex mu;
    std::condition_variable wake;     // the writer thread waits here
    std::condition_variable drained;  // `spill_writer_drain` waits here
    // A journal reached a flush point (or was adopted) since the thread last looked.
    std::atomic<bool> signaled{false};
    bool started = false;
    bool unavailable = false;  // the thread could not be started: journals stay synchronous
    // The writer's own references; the buffers hold handles (below).
    std::vector<std::shared_ptr<SessionJournal>> adopted;
    std::vector<std::shared_ptr<SessionJournal>> released;
    std::uint64_t drain_asked = 0, drain_done = 0;
};

Writer& writer() {
    static Writer* w = new Writer;  // lives until the process ends
    return *w;
}

thread_local bool on_writer_thread = false;

// What a buffer holds: the last copy going hands the journal back to the writer, which
// writes out what waits and drops it on its own thread.
struct Handle {
    std::shared_ptr<SessionJournal> core;
    Handle() = default;
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (!core) return;
        Writer& w = writer();
        std::lock_guard lk(w.mu);
        w.released.push_back(std::move(core));
        w.wake.notify_one();
    }
};

void run() {
    on_writer_thread = true;
    Writer& w = writer();
    std::vector<std::shared_ptr<SessionJournal>> mine, gone;
    auto next_tick = std::chrono::steady_clock::now() + kIdleWriteOut;
    for (;;) {
        std::uint64_t target = 0;
        bool all = false;
        {
            std::unique_lock lk(w.mu);
            w.wake.wait_until(lk, next_tick, [&] {
                return w.signaled.load() || !w.released.empty() || w.drain_asked > w.drain_done;
            });
            // Cleared before the journals are looked at: a flush point reached from
            // here on wakes the thread again.
            w.signaled.exchange(false);
            const auto now = std::chrono::steady_clock::now();
            if (now >= next_tick) {
                all = true;
                next_tick = now + kIdleWriteOut;
            }
            target = w.drain_asked;
            if (target > w.drain_done) all = true;
            gone.swap(w.released);
            for (const auto& g : gone) std::erase(w.adopted, g);
            mine = w.adopted;
        }
        try {
            for (const auto& j : mine) {
                const bool due = SpillWriterAccess::take_due(*j);
                if (due || all) SpillWriterAccess::write_out(*j);
            }
            mine.clear();
            // The released journals end here (their destructors write out what is left).
            gone.clear();
        } catch (...) {
            report_panic(panic_payload_text(std::current_exception()));
            mine.clear();
            gone.clear();
        }
        if (target > 0) {
            std::lock_guard lk(w.mu);
            w.drain_done = std::max(w.drain_done, target);
            w.drained.notify_all();
        }
    }
}

}  // namespace

std::shared_ptr<SessionJournal> spill_writer_adopt(std::unique_ptr<SessionJournal> journal) {
    if (!journal) return nullptr;
    Writer& w = writer();
    std::unique_lock lk(w.mu);
    if (!w.started && !w.unavailable) {
        auto thread = spawn_named_thread("vantled-spill", run);
        if (thread.ok()) {
            thread->detach();
            w.started = true;
        } else {
            w.unavailable = true;
            write_log_line("spill: no writer thread (" + thread.error() + "); spilled bytes are written as they come");
        }
    }
    if (!w.started) return std::shared_ptr<SessionJournal>(std::move(journal));
    SpillWriterAccess::begin_deferred(*journal);
    std::shared_ptr<SessionJournal> core(std::move(journal));
    w.adopted.push_back(core);
    w.signaled.store(true);
    w.wake.notify_one();
    lk.unlock();
    auto handle = std::make_shared<Handle>();
    handle->core = core;
    return std::shared_ptr<SessionJournal>(std::move(handle), core.get());
}

Result<std::shared_ptr<SessionJournal>> spill_writer_create(const std::filesystem::path& clip_folder,
                                                            const SessionIdentity* identity,
                                                            JournalStream stream, SpillEnv env) {
    VANTLE_ASSIGN_OR_RETURN(auto journal,
                            SpillWriterAccess::create_unwritten(clip_folder, identity, stream, std::move(env)));
    return spill_writer_adopt(std::move(journal));
}

void spill_writer_release(std::shared_ptr<SessionJournal> journal) {
    // The handle's end does the rest (when this was the last copy).
    journal.reset();
}

void spill_writer_drain() {
    if (on_writer_thread) return;
    Writer& w = writer();
    std::unique_lock lk(w.mu);
    if (!w.started) return;
    const std::uint64_t ticket = ++w.drain_asked;
    w.wake.notify_one();
    w.drained.wait(lk, [&] { return w.drain_done >= ticket; });
}

void spill_writer_wake() {
    Writer& w = writer();
    if (w.signaled.exchange(true)) return;
    // Passing through the lock orders the flag before the thread's next look; the
    // notification comes after it, so the woken thread does not wait for the lock.
    { std::lock_guard lk(w.mu); }
    w.wake.notify_one();
}

}  // namespace vantle
