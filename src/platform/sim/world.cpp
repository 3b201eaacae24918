/*
 * Simulates the displays, windows and screen capture of a desktop machine behind the platform
 * interfaces, with state that can be changed while streams run. World, the facility classes and
 * the streams share one Core, whose mutex guards that state. A started stream is a chain of clock
 * timers: a firing first schedules its successor, then posts one task to the stream's own queue,
 * which draws and delivers the frame without the mutex. Completions and stop errors travel over a
 * single system queue instead of running inside the call that caused them. World::create builds
 * Core first, then the facilities that point at it, and registers the control operations last.
 */
#include "platform/sim/world.h"

#include "platform/sim/audio.h"
#include "platform/sim/camera.h"
#include "platform/sim/faces.h"
#include "platform/sim/input.h"
#include "platform/sim/pixel_buffer.h"
#include "platform/sim/process_scope.h"
#include "platform/sim/gpu.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

#include "core/log.h"

namespace vantle::platform::sim {

namespace {

using Clock_ = std::chrono::steady_clock;
constexpr std::size_t kWorldCallLogMax = 4096;

// Processor time of the calling thread.
std::uint64_t thread_cpu_ns() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // The seconds are widened to 64 bits before the multiplication, so 2 s and 5 ns give
    // 2'000'000'005. A difference means something only between two readings taken on the same
    // thread.
    return std::uint64_t(ts.tv_sec) * 1'000'000'000u + std::uint64_t(ts.tv_nsec);
}

// Shared by a refused start, a refused content query and the revocation of a running stream, so a
// client meets the same code in all three.
NSError permission_error() {
    return NSError{kSCStreamErrorUserDeclined,
                   "The user declined TCCs for application, window, display capture"};
}

NSError lost_source_error() {
    return NSError{kSCStreamErrorNoCaptureSource, "Failed to find any displays or windows to capture"};
}

// True for the last index of each group of n, with k counted from 0: n = 3 picks 2, 5, 8. Zero
// switches a modifier off, and testing it first keeps the modulo from dividing by zero.
bool every(std::uint32_t n, std::uint64_t k) { return n > 0 && (k + 1) % n == 0; }

// Hashes the frame index, so a given frame gets the same jitter in each run. Without the + 1,
// index 0 would stay 0 through all the steps and come out as -1. The remainder lies in 0 .. 2000;
// 1500, for example, gives 0.5.
double jitter_of(std::uint64_t k) {
    std::uint64_t h = (k + 1) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    h *= 0xBF58476D1CE4E5B9ull;
    h ^= h >> 29;
    return static_cast<double>(h % 2001) / 1000.0 - 1.0;  // -1 .. 1
}

// One delivered sample, built on the stack of the queue task in fire_frame. It points at its image
// without owning it, so sample and image are valid only during the output's callback.
class SimSampleBuffer final : public SampleBuffer {
public:
    std::optional<json::Json> attachments;
    CMTime pts{};
    SimPixelBuffer* image = nullptr;

    const json::Json* sample_attachments() const override {
        return attachments ? &*attachments : nullptr;
    }
    CMTime presentation_time_stamp() const override { return pts; }
    PixelBuffer* image_buffer() const override { return image; }
};

// What a frame needs, copied from the shared state under the mutex so that the queue task can work
// without it. A later change of pattern, modifiers or configuration therefore doesn't touch a
// frame that is already posted.
struct FrameJob {
    std::uint64_t index = 0;
    // Derived from the timer's due time, not from the moment of drawing.
    std::int64_t pts_ns = 0;
    bool pts_valid = true;
    std::size_t width = 0, height = 0, stride = 0;
    std::uint32_t format = kPixelFormat32BGRA;
    Pattern pattern;
    bool attachments = true;
    std::int64_t status = kSCFrameStatusComplete;
    bool image = true;
    std::int64_t type = kSCStreamOutputTypeScreen;
    bool lock_fails = false;
};

}  // namespace

// ---------------------------------------------------------------------------------

struct StreamCore {
    std::uint64_t id = 0;
    ContentFilter filter;
    StreamConfiguration config;
    // Weak, so a stream doesn't keep its client alive. A stop error for a delegate that is gone by
    // then is dropped.
    std::weak_ptr<StreamOutput> delegate;
    std::shared_ptr<StreamOutput> output;
    std::shared_ptr<SimQueue> queue;
    bool running = false;
    // Moves on with each start and stop. A timer carries the generation it was scheduled under and
    // fire_frame drops it on a mismatch, so a stop followed quickly by a start doesn't leave two
    // chains of frames running.
    std::uint64_t generation = 0;
    // Advances only when a frame is posted, and a restart doesn't reset it. The modifiers are
    // chosen by this index, so the tick after a skipped one meets the same index again.
    std::uint64_t frame_index = 0;
    std::uint64_t frames_produced = 0;
    std::uint64_t frames_skipped = 0;
    bool stopped_for_loss = false;
    // The picture the machine draws each frame into (touched only on the stream's
    // queue), counted in the machine's drawing bytes while it lives.
    struct DrawBuffer {
        // Shared with Core rather than reached through it, because a task still on the queue can
        // keep this buffer alive after Core is gone.
        std::shared_ptr<std::atomic<std::uint64_t>> counted;
        std::vector<std::uint8_t> bytes;
        DrawBuffer() = default;
        // A copy would subtract the same bytes from the count a second time when it is destroyed.
        DrawBuffer(const DrawBuffer&) = delete;
        DrawBuffer& operator=(const DrawBuffer&) = delete;
        ~DrawBuffer() {
            if (counted) counted->fetch_sub(bytes.capacity(), std::memory_order_relaxed);
        }
        // `n` bytes, zeroed when the size changes (so every page is resident).
        std::uint8_t* sized(std::size_t n) {
            // At an unchanged size the bytes stay as the previous frame left them.
            if (bytes.size() != n) {
                const std::size_t before = bytes.capacity();
                bytes.assign(n, 0);  // never shrinks the capacity
                // Counts capacity, as the destructor does, and adds only the growth: from 4000 to
                // 8000 bytes adds 4000. A smaller size leaves the capacity alone, so the
                // difference is 0 and the unsigned subtraction can't wrap.
                if (counted) counted->fetch_add(bytes.capacity() - before, std::memory_order_relaxed);
            }
            return bytes.data();
        }
    };
    DrawBuffer pixels;
};

// The pointers above `mu` are set while World::create runs and only read afterwards; the plain
// data below it needs the mutex, while the two drawing counters are atomics that the stream queues
// update without it. An instance must be owned by a shared_ptr, because schedule_frame takes a
// weak pointer to it.
struct World::Core : std::enable_shared_from_this<World::Core> {
    std::shared_ptr<ProcessTable> processes;
    std::shared_ptr<SystemInfo> system;
    std::shared_ptr<SimClock> clock;
    std::shared_ptr<SimGpu> gpu;
    std::shared_ptr<SimAudio> audio;
    std::shared_ptr<SimCameras> cameras;
    std::shared_ptr<SimFaces> faces = std::make_shared<SimFaces>();
    std::shared_ptr<SimInput> input = std::make_shared<SimInput>();
    // One serial queue for all completions and stop errors, so they arrive in the order in which
    // they were posted.
    std::shared_ptr<SimQueue> system_queue;
    std::shared_ptr<const Platform> platform;

    mutable std::mutex mu;
    std::vector<DisplaySpec> displays;
    // A window's description together with the numbers it was given. A slot bound to a process
    // name stands for one window per matching process, so it can resolve to none or to several; an
    // unbound slot is one window with `fixed_number`.
    struct WindowSlot {
        WindowSpec spec;
        // Closing only marks the slot. Both instances and find_inst pass over it from then on.
        bool closed = false;
        std::uint32_t fixed_number = 0;
        // Filled when a process is first seen and kept, so a process shows the same window number
        // in each query. An entry can outlive its process, which is why find_inst asks the process
        // table again.
        std::map<std::uint32_t, std::uint32_t> numbers;  // pid -> number
    };
    std::vector<WindowSlot> windows;
    std::uint32_t next_window_number = 100;
    std::vector<SCRunningApplication> applications;
    Pattern pattern;
    Modifiers mods;
    Faults faults;
    bool screen_permission = true;
    std::optional<Point> pointer = Point{0, 0};
    // Weak, so being listed here doesn't keep a stream alive. for_each_stream drops the entries
    // that have died.
    std::vector<std::weak_ptr<StreamCore>> streams;
    std::uint64_t next_stream_id = 1;
    std::vector<std::function<void()>> held;  // answers that never come
    std::deque<json::Json> calls;
    std::uint64_t frames_produced = 0;
    std::uint64_t frames_skipped = 0;
    // Processor time the streams' queues spent drawing pictures (the machine's own
    // work, which a measure of the daemon's leaves out).
    std::shared_ptr<std::atomic<std::uint64_t>> draw_cpu_ns = std::make_shared<std::atomic<std::uint64_t>>(0);
    // Bytes the streams' drawing buffers hold now (the machine's memory, likewise).
    std::shared_ptr<std::atomic<std::uint64_t>> draw_bytes = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::map<std::string, ControlOp, std::less<>> extra_ops;

    // One resolved window.
    struct Inst {
        // An index into `windows`, good only while the mutex stays held, since raise_window
        // reorders the slots.
        std::size_t slot = 0;
        // 0 for a window that has no owner.
        std::uint32_t pid = 0;
        std::uint32_t number = 0;
        std::string process_name;
    };

    // Mutex held. Appends first and trims afterwards, so the newest entries are the ones that
    // remain.
    void log_call(json::Json entry) {
        calls.push_back(std::move(entry));
        while (calls.size() > kWorldCallLogMax) calls.pop_front();
    }

    // Mutex held. Reads the process table for process-bound windows.
    std::vector<Inst> instances() {
        // The result follows the order of the slots and, within one slot, the order of the process
        // snapshot.
        std::vector<Inst> out;
        // Taken at most once per call, and only when some window is bound by process name, so all
        // such windows are matched against the same set of processes.
        std::optional<std::vector<ProcessInfo>> snap;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto& slot = windows[i];
            if (slot.closed) continue;
            const auto& s = slot.spec;
            // These windows don't depend on a process being there: each resolves to exactly one
            // instance. add_window uses the exact opposite of this condition to decide who gets a
            // fixed number, so the two must change together.
            if (s.raw || s.fixed_pid || (!s.owner_pid && !s.owner_process)) {
                out.push_back(Inst{i, s.fixed_pid.value_or(0), slot.fixed_number, {}});
                continue;
            }
            // Gives out a new number the first time a pid is seen, which means that merely listing
            // the windows can change the state.
            auto number_for = [&](std::uint32_t pid) {
                auto it = slot.numbers.find(pid);
                if (it != slot.numbers.end()) return it->second;
                const std::uint32_t n = next_window_number++;
                slot.numbers.emplace(pid, n);
                return n;
            };
            if (s.owner_pid) {
                auto p = processes->process(static_cast<pid_t>(*s.owner_pid));
                // The window disappears from the list while its owner isn't in the process table.
                if (!p) continue;
                out.push_back(Inst{i, *s.owner_pid, number_for(*s.owner_pid), p->name});
                continue;
            }
            if (!snap) snap = processes->snapshot();
            for (const auto& p : *snap) {
                // Each process of that name gets a window of its own. On a new machine with this
                // as its only window, two matching processes receive the numbers 100 and 101.
                if (p.name != *s.owner_process) continue;
                const auto pid = static_cast<std::uint32_t>(p.pid);
                out.push_back(Inst{i, pid, number_for(pid), p.name});
            }
        }
        return out;
    }

    // Mutex held. The window with that number, when it exists now.
    std::optional<Inst> find_inst(std::uint32_t number) {
        // 0 is what add_window and window_number return when there is no window, so it must not
        // match anything.
        if (number == 0) return std::nullopt;
        for (std::size_t i = 0; i < windows.size(); ++i) {
            auto& slot = windows[i];
            if (slot.closed) continue;
            const auto& s = slot.spec;
            if (slot.fixed_number == number && slot.fixed_number != 0)
                return Inst{i, s.fixed_pid.value_or(0), number, {}};
            // Finds only numbers already given out. A window bound by process name has to be
            // listed by instances once before it can be looked up here.
            for (const auto& [pid, n] : slot.numbers) {
                if (n != number) continue;
                auto p = processes->process(static_cast<pid_t>(pid));
                if (!p) return std::nullopt;
                // The pid may meanwhile belong to a process with another name, and then the number
                // no longer stands for a window.
                if (s.owner_process && p->name != *s.owner_process) return std::nullopt;
                return Inst{i, pid, number, p->name};
            }
        }
        return std::nullopt;
    }

    // Mutex held. A raw window is handed back exactly as it was given, so it may lack keys or hold
    // odd values; the others get the full set of keys built here.
    json::Json window_dict(const Inst& in) const {
        const auto& s = windows[in.slot].spec;
        if (s.raw) return *s.raw;
        json::Json d = json::Json::object();
        // A name set in the spec wins over the name of the owning process.
        d["kCGWindowOwnerName"] = s.owner_name ? *s.owner_name : in.process_name;
        d["kCGWindowName"] = s.title;
        d["kCGWindowBounds"] = json::Json{{"X", s.bounds.x},
                                          {"Y", s.bounds.y},
                                          {"Width", s.bounds.width},
                                          {"Height", s.bounds.height}};
        d["kCGWindowLayer"] = s.layer;
        d["kCGWindowAlpha"] = s.alpha;
        d["kCGWindowNumber"] = in.number;
        d["kCGWindowOwnerPID"] = in.pid;
        d["kCGWindowIsOnscreen"] = s.onscreen;
        return d;
    }

    // Mutex held. The pointer leads into `displays`, so it must not be used once the mutex is
    // released or the list has changed.
    const DisplaySpec* display(std::uint32_t id) const {
        for (const auto& d : displays)
            if (d.id == id) return &d;
        return nullptr;
    }

    // Mutex held. Falls back to the first display when none is marked main, so null means that
    // there are no displays at all.
    const DisplaySpec* main_display() const {
        for (const auto& d : displays)
            if (d.main) return &d;
        return displays.empty() ? nullptr : &displays.front();
    }

    // Mutex held. A registered application for the pid wins; otherwise an entry is made up from
    // the pid and the name.
    SCRunningApplication app_for(std::uint32_t pid, const std::string& name) const {
        for (const auto& a : applications)
            if (static_cast<std::uint32_t>(a.process_id) == pid) return a;
        return SCRunningApplication{static_cast<std::int32_t>(pid), "", name};
    }

    // Mutex held.
    ShareableContent content() {
        ShareableContent c;
        for (const auto& d : displays) {
            if (!d.shareable) continue;
            c.displays.push_back(SCDisplay{d.id, std::llround(d.bounds.width),
                                           std::llround(d.bounds.height), d.bounds});
        }
        // Keyed by pid, so a process appears once and the final list is sorted by pid. Registered
        // applications go in first, and what is added later doesn't replace them.
        std::map<std::uint32_t, SCRunningApplication> apps;
        for (const auto& a : applications) apps[static_cast<std::uint32_t>(a.process_id)] = a;
        // The program itself and its parent are listed even when they own no window. A pid of 0 or
        // 1 is left out.
        for (std::uint32_t pid : {system->self_pid(), system->parent_pid()}) {
            if (pid <= 1 || apps.count(pid)) continue;
            auto p = processes->process(static_cast<pid_t>(pid));
            apps[pid] = app_for(pid, p ? p->name : std::string());
        }
        for (const auto& in : instances()) {
            const auto& s = windows[in.slot].spec;
            // A raw window has only its dictionary and no fields to fill an SCWindow from, so it
            // appears in the window list but not here.
            if (s.raw || !s.shareable) continue;
            SCWindow w;
            w.window_id = in.number;
            w.frame = s.bounds;
            w.title = s.title;
            w.window_layer = s.layer;
            w.on_screen = s.onscreen;
            if (in.pid != 0) {
                auto app = app_for(in.pid, s.owner_name.value_or(in.process_name));
                w.owning_application = app;
                // emplace keeps an entry that is already there, such as a registered application
                // or the program itself.
                apps.emplace(in.pid, app);
            }
            c.windows.push_back(std::move(w));
        }
        for (auto& [pid, a] : apps) c.applications.push_back(a);
        return c;
    }

    // Mutex held. Whether the stream's target is there.
    bool target_alive(const StreamCore& s) {
        // A window stream lives as long as its window number resolves. A display stream needs only
        // its display, whatever it excludes.
        if (s.filter.kind == ContentFilter::Kind::DesktopIndependentWindow)
            return find_inst(s.filter.window_id).has_value();
        return display(s.filter.display_id) != nullptr;
    }

    // Mutex held. The refresh rate of the stream's source.
    double source_rate(const StreamCore& s) {
        // The rate modifier overrides everything else. Otherwise a window stream takes the rate of
        // the display that holds the window's centre, or of the main display if the centre lies on
        // none, and 60 stands in for a missing display or a rate that isn't positive.
        if (mods.rate_hz && *mods.rate_hz > 0) return *mods.rate_hz;
        const DisplaySpec* d = nullptr;
        if (s.filter.kind == ContentFilter::Kind::DesktopIndependentWindow) {
            if (auto in = find_inst(s.filter.window_id)) {
                const auto& b = windows[in->slot].spec.bounds;
                // The bounds tests below are half open, so a centre on a shared edge belongs to
                // one display: with displays at x 0 .. 1920 and 1920 .. 3840, a centre at 1920
                // falls to the second.
                const double cx = b.x + b.width / 2, cy = b.y + b.height / 2;
                for (const auto& dd : displays)
                    if (cx >= dd.bounds.x && cx < dd.bounds.x + dd.bounds.width &&
                        cy >= dd.bounds.y && cy < dd.bounds.y + dd.bounds.height) {
                        d = &dd;
                        break;
                    }
            }
            if (!d) d = main_display();
        } else {
            d = display(s.filter.display_id);
        }
        return d && d->refresh_hz > 0 ? d->refresh_hz : 60.0;
    }

    // Delivers an answer on the system queue as the fault says.
    void answer(const Answer& a, std::function<void()> deliver) {
        // Mutex held, because `held` changes here. The callback is kept rather than dropped, so
        // whatever it captured stays alive as it would during a call that is still in progress;
        // ~World lets it go.
        if (a.mode == Answer::Mode::Never) {
            held.push_back(std::move(deliver));
            return;
        }
        auto q = system_queue;
        const auto delay = a.mode == Answer::Mode::After ? a.after : std::chrono::milliseconds(0);
        // On manual time even an undelayed answer goes through the clock. It then arrives during
        // an advance, at a definite place among the other timers, and the returned latch makes the
        // clock wait for it.
        if (delay.count() == 0 && !clock->manual()) {
            q->post(std::move(deliver));
            return;
        }
        clock->schedule(clock->now() + delay,
                        [q, deliver = std::move(deliver)]() mutable { return q->post(std::move(deliver)); });
    }

    // Mutex held. Ends a running stream with an error sent to its delegate.
    void stop_stream_with(StreamCore& s, const NSError& err) {
        // A stream that has already stopped gets no second error.
        if (!s.running) return;
        s.running = false;
        // Makes the timer still waiting in the clock drop itself when it fires.
        ++s.generation;
        log_call({{"call", "stream.stopped_by_system"}, {"stream", s.id}, {"code", err.code}});
        auto delegate = s.delegate;
        // Posted and not called directly: the mutex is held here, and a delegate that called back
        // into its stream would lock it a second time.
        system_queue->post([delegate, err] {
            if (auto d = delegate.lock()) d->stream_did_stop_with_error(err);
        });
    }

    // Mutex held. `fn` must not add a stream, because the list is being walked and is replaced at
    // the end by the entries that were found alive.
    void for_each_stream(const std::function<void(StreamCore&)>& fn) {
        std::vector<std::weak_ptr<StreamCore>> kept;
        for (auto& w : streams) {
            if (auto s = w.lock()) {
                fn(*s);
                kept.push_back(w);
            }
        }
        streams.swap(kept);
    }

    void schedule_frame(const std::shared_ptr<StreamCore>& s, std::uint64_t gen,
                        Clock_::time_point due);
    LatchRef fire_frame(const std::weak_ptr<StreamCore>& ws, std::uint64_t gen,
                        Clock_::time_point due);
};

// Both pointers are weak, so a waiting timer keeps neither the stream nor the machine alive; a
// strong pointer to Core would also close a cycle, as Core owns the clock that stores the timer.
// Callers hold the mutex, so this relies on the clock firing later and not inside schedule, since
// fire_frame locks the same mutex.
void World::Core::schedule_frame(const std::shared_ptr<StreamCore>& s, std::uint64_t gen,
                                 Clock_::time_point due) {
    std::weak_ptr<StreamCore> ws = s;
    std::weak_ptr<Core> wc = weak_from_this();
    clock->schedule(due, [wc, ws, gen, due]() -> LatchRef {
        auto core = wc.lock();
        if (!core) return nullptr;
        return core->fire_frame(ws, gen, due);
    });
}

// Handles one tick. Under the mutex it renews the chain, decides whether this tick yields a frame
// and copies the settings into a job; drawing and delivery follow on the stream's queue. The latch
// of that task lets manual time wait until the client has had the frame, and null says that there
// is nothing to wait for.
LatchRef World::Core::fire_frame(const std::weak_ptr<StreamCore>& ws, std::uint64_t gen,
                                 Clock_::time_point due) {
    auto s = ws.lock();
    if (!s) return nullptr;
    FrameJob job;
    std::shared_ptr<StreamOutput> out;
    std::shared_ptr<SimQueue> queue;
    {
        std::lock_guard lk(mu);
        // A timer from before a stop or a restart ends here without scheduling a successor, which
        // is how a chain dies out.
        if (!s->running || s->generation != gen) return nullptr;
        const std::uint64_t k = s->frame_index;

        // The next frame of the chain.
        double rate = source_rate(*s);
        // The configured interval can lower the rate but not raise it: on a 60 Hz source, 1/30
        // gives 30 frames a second and 1/120 still gives 60. Rate and interval are read anew at
        // each tick, so a change takes hold without a restart.
        const auto& mi = s->config.minimum_frame_interval;
        if (mi.value > 0 && mi.timescale > 0)
            rate = std::min(rate, static_cast<double>(mi.timescale) / static_cast<double>(mi.value));
        // Counted from the due time and not from the current time, so a timer that fires late
        // doesn't push the later frames back. At 60 frames a second the step is 16'666'666 ns,
        // with the fraction cut off.
        auto next = due + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate));
        // Inside a burst the next frame falls due at the same time as this one. With burst_every
        // 10 and burst_count 3, frames 0 and 1 leave the time unchanged, so 0, 1 and 2 come
        // together and frame 3 follows one interval later.
        if (mods.burst_every > 0 && mods.burst_count > 1 &&
            (k % mods.burst_every) < mods.burst_count - 1)
            next = due;
        // Added on top of the time chosen above. Later frames count from the delayed one, so the
        // gap isn't made up.
        if (every(mods.stall_every, k))
            next += std::chrono::nanoseconds(static_cast<std::int64_t>(mods.stall_ms * 1e6));
        // Scheduled ahead of the checks below, so a tick without a frame doesn't break the chain
        // and a target that comes back gets frames again. If the stream is stopped further down,
        // the generation has moved on and this timer does nothing.
        schedule_frame(s, gen, next);

        // Without stop_on_loss a missing target only costs frames, and the delegate hears nothing
        // of it.
        if (!target_alive(*s)) {
            ++s->frames_skipped;
            ++frames_skipped;
            if (faults.stop_on_loss) {
                stop_stream_with(*s, lost_source_error());
            }
            return nullptr;
        }
        // A stream may run before an output is added or after it was removed; such ticks count as
        // skipped.
        if (!s->output || !s->queue) {
            ++s->frames_skipped;
            ++frames_skipped;
            return nullptr;
        }
        // On real time a slow client loses frames once queue_depth tasks are unfinished. A depth
        // below 1 counts as 1, as otherwise an idle queue would already be full. Manual time waits
        // for each frame's latch, and leaving this test out there keeps the result independent of
        // thread speed.
        if (!clock->manual() &&
            s->queue->pending() >= static_cast<std::size_t>(std::max<std::int64_t>(s->config.queue_depth, 1))) {
            ++s->frames_skipped;
            ++frames_skipped;
            return nullptr;
        }
        ++s->frame_index;
        ++s->frames_produced;
        ++frames_produced;

        job.index = k;
        // Built on the due time, so a manual run repeats its stamps exactly. With jitter_ms 2, a
        // factor of 0.5 adds 1'000'000 ns. Jitter larger than the frame interval can make stamps
        // run backwards.
        job.pts_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch()).count() +
                     static_cast<std::int64_t>(jitter_of(k) * mods.jitter_ms * 1e6);
        job.pts_valid = !every(mods.invalid_time_every, k);
        // The modifier overrides the configuration, so a client can be sent a format that it
        // didn't ask for.
        job.format = mods.pixel_format.value_or(s->config.pixel_format);
        // A configured size of 0 becomes 1, so the buffer is not empty. odd_size then adds one
        // pixel on each side of the calculation: 1920 x 1080 is delivered as 1921 x 1081.
        job.width = std::max<std::size_t>(s->config.width, 1) + (mods.odd_size ? 1 : 0);
        job.height = std::max<std::size_t>(s->config.height, 1) + (mods.odd_size ? 1 : 0);
        // Any format other than the two named here is sized at one byte per pixel, and the queue
        // task doesn't draw it.
        const std::size_t bpp = job.format == kPixelFormat64RGBAHalf ? 8
                                : job.format == kPixelFormat32BGRA   ? 4
                                                                     : 1;
        // In bytes: 1921 pixels of 4 bytes with a padding of 64 make 7684 + 64 = 7748, so a client
        // has to step by the stride and not by the width.
        job.stride = job.width * bpp + mods.row_padding;
        job.pattern = pattern;
        job.attachments = !mods.no_attachments;
        // The modifiers from here on are all judged by the same index k, so several of them can
        // hit one frame.
        job.status = every(mods.incomplete_every, k) ? kSCFrameStatusIdle : kSCFrameStatusComplete;
        job.image = !every(mods.no_image_every, k);
        job.type = every(mods.other_type_every, k) ? kSCStreamOutputTypeAudio : kSCStreamOutputTypeScreen;
        job.lock_fails = every(mods.lock_fail_every, k);
        // A second owner for the output: if it is removed from the stream after this point, the
        // posted frame still reaches it.
        out = s->output;
        queue = s->queue;
    }
    // Posted after the mutex is released and run without it, so the output may call back into its
    // stream. The task owns the stream's state, which keeps the pixels alive until delivery is
    // over, and takes the counter instead of Core so as not to prolong the machine's life.
    return queue->post([s, out, job, drawn = draw_cpu_ns] {
        // The next frame reuses this memory. The serial queue keeps two frames from overlapping,
        // but an output that wants the pixels after its callback returns must copy them.
        std::uint8_t* const px = s->pixels.sized(job.stride * job.height);
        const bool half = job.format == kPixelFormat64RGBAHalf;
        if (job.format == kPixelFormat32BGRA || half) {
            // Processor time instead of elapsed time, so a spell in which the thread is not
            // running isn't counted as drawing.
            const std::uint64_t before = thread_cpu_ns();
            render_frame(job.pattern, job.index, job.width, job.height, job.stride, half, px);
            drawn->fetch_add(thread_cpu_ns() - before, std::memory_order_relaxed);
        }
        SimPixelBuffer image;
        image.format = job.format;
        image.w = job.width;
        image.h = job.height;
        image.stride = job.stride;
        image.memory = px;
        image.lock_fails = job.lock_fails;
        SimSampleBuffer sample;
        if (job.attachments)
            sample.attachments = json::Json::array({json::Json{{kSCStreamFrameInfoStatus, job.status}}});
        // pts_ns is a count of nanoseconds, hence the timescale of 1'000'000'000. A frame chosen
        // for an invalid time gets a default CMTime in its place.
        sample.pts = job.pts_valid ? CMTime{job.pts_ns, 1'000'000'000, kCMTimeFlagsValid, 0} : CMTime{};
        // The picture has been drawn even when it is withheld here, so the cost of drawing is the
        // same for such a frame.
        sample.image = job.image ? &image : nullptr;
        out->stream_did_output_sample_buffer(sample, job.type);
    });
}

// ---------------------------------------------------------------------------------
// The facilities.

namespace {

using Core = World::Core;

// Answers each query from the state at the moment of the call. Core is held weakly, so a Platform
// may outlive the machine; its queries then return their empty, zero or false result.
class SimDisplays final : public DisplayServer {
public:
    explicit SimDisplays(std::weak_ptr<Core> c) : c_(std::move(c)) {}

    std::optional<std::vector<std::uint32_t>> active_display_list(std::uint32_t max) const override {
        auto c = c_.lock();
        if (!c) return std::nullopt;
        std::lock_guard lk(c->mu);
        if (c->faults.display_list_fails) return std::nullopt;
        std::vector<std::uint32_t> ids;
        for (const auto& d : c->displays) {
            // Tested before adding, so a `max` of 0 gives an empty list. That differs from
            // nullopt, which reports that the query itself failed.
            if (ids.size() >= max) break;
            ids.push_back(d.id);
        }
        return ids;
    }
    std::uint32_t main_display_id() const override {
        auto c = c_.lock();
        if (!c) return 0;
        std::lock_guard lk(c->mu);
        const auto* d = c->main_display();
        return d ? d->id : 0;
    }
    Rect display_bounds(std::uint32_t id) const override {
        auto c = c_.lock();
        if (!c) return {};
        std::lock_guard lk(c->mu);
        const auto* d = c->display(id);
        return d ? d->bounds : Rect{};
    }
    // The size in physical pixels: bounds of 1440 x 900 with a scale of 2 give 2880 x 1800. An
    // unknown display and one without a mode both give nullopt.
    std::optional<PixelSize> display_mode_pixel_size(std::uint32_t id) const override {
        auto c = c_.lock();
        if (!c) return std::nullopt;
        std::lock_guard lk(c->mu);
        const auto* d = c->display(id);
        if (!d || !d->has_mode) return std::nullopt;
        return PixelSize{static_cast<std::size_t>(std::llround(d->bounds.width * d->scale)),
                         static_cast<std::size_t>(std::llround(d->bounds.height * d->scale))};
    }
    // The size without the scale: the same 1440 x 900 display reports 1440 x 900 here.
    PixelSize display_pixels(std::uint32_t id) const override {
        auto c = c_.lock();
        if (!c) return {};
        std::lock_guard lk(c->mu);
        const auto* d = c->display(id);
        if (!d) return {};
        return PixelSize{static_cast<std::size_t>(std::llround(d->bounds.width)),
                         static_cast<std::size_t>(std::llround(d->bounds.height))};
    }
    bool display_is_builtin(std::uint32_t id) const override {
        auto c = c_.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        const auto* d = c->display(id);
        return d && d->builtin;
    }
    std::optional<Point> pointer_location() const override {
        auto c = c_.lock();
        if (!c) return std::nullopt;
        std::lock_guard lk(c->mu);
        if (c->faults.pointer_unreadable) return std::nullopt;
        return c->pointer;
    }
    bool preflight_screen_capture_access() const override {
        auto c = c_.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        return c->screen_permission;
    }
    // Differs from the preflight only by its log entry. Asking grants nothing; the permission
    // changes through World::set_screen_permission.
    bool request_screen_capture_access() const override {
        auto c = c_.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        c->log_call({{"call", "request_screen_capture_access"}});
        return c->screen_permission;
    }
    bool load_appkit() const override {
        auto c = c_.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        return !c->faults.appkit_missing;
    }
    // Fails for either of two faults, so the missing screen class can be tried while load_appkit
    // still succeeds.
    std::optional<std::vector<ScreenDescription>> screens() const override {
        auto c = c_.lock();
        if (!c) return std::nullopt;
        std::lock_guard lk(c->mu);
        if (c->faults.appkit_missing || c->faults.screen_class_missing) return std::nullopt;
        std::vector<ScreenDescription> out;
        for (const auto& d : c->displays) {
            ScreenDescription s;
            // Carries the display's id, which lets a client match a screen with the other display
            // queries.
            s.device_description = json::Json{{"NSScreenNumber", d.id}};
            s.maximum_extended_dynamic_range = d.headroom;
            s.maximum_potential_extended_dynamic_range = d.potential_headroom;
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    std::weak_ptr<Core> c_;
};

class SimWindows final : public WindowServer {
public:
    explicit SimWindows(std::weak_ptr<Core> c) : c_(std::move(c)) {}

    // Works in two ways. With the including-window option only the window numbered `relative` is
    // returned, and the on-screen and desktop filters don't apply; without it those filters do,
    // though raw windows pass them unchecked. The order is that of the slots, front to back.
    std::optional<std::vector<json::Json>> copy_window_info(std::uint32_t options,
                                                            std::uint32_t relative) const override {
        auto c = c_.lock();
        if (!c) return std::nullopt;
        std::lock_guard lk(c->mu);
        if (c->faults.window_list_fails) return std::nullopt;
        std::vector<json::Json> out;
        const bool including = (options & kWindowListOptionIncludingWindow) != 0;
        for (const auto& in : c->instances()) {
            const auto& s = c->windows[in.slot].spec;
            if (s.raw) {
                const auto& r = *s.raw;
                if (including) {
                    // A raw window is matched by the number inside its own dictionary, compared as
                    // a double so that 7 and 7.0 are equal. One without a numeric entry doesn't
                    // match.
                    const auto* n = r.is_object() && r.contains(kWindowNumber) ? &r[kWindowNumber] : nullptr;
                    if (!n || !n->is_number() || n->get<double>() != static_cast<double>(relative))
                        continue;
                }
                out.push_back(r);
                continue;
            }
            if (including) {
                if (in.number != relative) continue;
            } else {
                if ((options & kWindowListOptionOnScreenOnly) && !s.onscreen) continue;
                if ((options & kWindowListExcludeDesktopElements) && s.desktop) continue;
            }
            out.push_back(c->window_dict(in));
        }
        return out;
    }

private:
    std::weak_ptr<Core> c_;
};

// The client's handle on a stream. It holds Core strongly, unlike the facilities, and its
// destructor depends on that to be able to lock the mutex.
class SimStream final : public Stream {
public:
    SimStream(std::shared_ptr<Core> c, std::shared_ptr<StreamCore> s) : c_(std::move(c)), s_(std::move(s)) {}

    // Dropping the handle ends the chain of frames without telling the delegate. A task already
    // posted still runs, since it owns the StreamCore.
    ~SimStream() override {
        std::lock_guard lk(c_->mu);
        if (s_->running) {
            s_->running = false;
            ++s_->generation;
        }
    }

    ErrorRef add_stream_output(std::shared_ptr<StreamOutput> output, std::int64_t type,
                               QueueRef queue) override {
        std::lock_guard lk(c_->mu);
        // Any other kind of queue casts to null and is refused below, because fire_frame needs the
        // pending count and the latch of a SimQueue.
        auto q = std::dynamic_pointer_cast<SimQueue>(queue);
        // Logged before the checks, so refused calls appear in the log too.
        c_->log_call({{"call", "add_stream_output"},
                      {"stream", s_->id},
                      {"type", type},
                      {"queue", queue ? queue->label() : std::string()}});
        if (c_->faults.add_output_error) return c_->faults.add_output_error;
        if (type != kSCStreamOutputTypeScreen || !q) return NSError{-3813, "Invalid parameter"};
        // There is room for one output; a second successful call replaces the first along with its
        // queue.
        s_->output = std::move(output);
        s_->queue = std::move(q);
        return std::nullopt;
    }

    ErrorRef remove_stream_output(const std::shared_ptr<StreamOutput>& output, std::int64_t) override {
        std::lock_guard lk(c_->mu);
        c_->log_call({{"call", "remove_stream_output"}, {"stream", s_->id}});
        if (s_->output != output) return NSError{-3813, "Invalid parameter"};
        // The stream keeps running without an output, and its ticks count as skipped until another
        // is added.
        s_->output.reset();
        return std::nullopt;
    }

    // Whether the start succeeds is settled now, but it takes effect when the answer is delivered:
    // only then is the stream marked running and its first timer set. An answer that never comes
    // therefore leaves the stream stopped.
    void start_capture(CompletionHandler completion) override {
        std::lock_guard lk(c_->mu);
        c_->log_call({{"call", "start_capture"}, {"stream", s_->id}});
        // A missing permission outranks this fault. With start_error_hdr_only set, the fault hits
        // only a stream whose capture_dynamic_range is 1.
        const auto& f = c_->faults.start;
        std::optional<NSError> err;
        if (!c_->screen_permission)
            err = permission_error();
        else if (f.error && (!c_->faults.start_error_hdr_only || s_->config.capture_dynamic_range == 1))
            err = f.error;
        // Weak, because an answer that never comes is stored inside Core, and a strong pointer
        // there would keep Core alive through itself.
        std::weak_ptr<Core> wc = c_;
        auto s = s_;
        c_->answer(f, [wc, s, err, completion = std::move(completion)] {
            if (!err) {
                if (auto c = wc.lock()) {
                    std::lock_guard lk(c->mu);
                    s->running = true;
                    s->stopped_for_loss = false;
                    // A second start gets a new generation, so it replaces the running chain
                    // instead of adding another.
                    const auto gen = ++s->generation;
                    double rate = c->source_rate(*s);
                    const auto& mi = s->config.minimum_frame_interval;
                    if (mi.value > 0 && mi.timescale > 0)
                        rate = std::min(rate, static_cast<double>(mi.timescale) / static_cast<double>(mi.value));
                    // The first frame comes one full interval after the start: 33'333'333 ns at 30
                    // frames a second.
                    c->schedule_frame(s, gen,
                                      c->clock->now() + std::chrono::nanoseconds(static_cast<std::int64_t>(1e9 / rate)));
                }
            }
            // The lock above ends with its block, so the handler runs without the mutex and may
            // call the stream again.
            completion(err);
        });
    }

    // Takes effect at once, unlike a start; only the completion waits as the fault says. A frame
    // that was posted before can still reach the output afterwards.
    void stop_capture(CompletionHandler completion) override {
        std::lock_guard lk(c_->mu);
        c_->log_call({{"call", "stop_capture"}, {"stream", s_->id}});
        s_->running = false;
        ++s_->generation;
        c_->answer(c_->faults.stop, [completion = std::move(completion)] { completion(std::nullopt); });
    }

    // The next tick uses the new size, format and interval, while frames already posted keep the
    // old ones. The completion may be empty, and then no answer is sent.
    void update_configuration(const StreamConfiguration& config, CompletionHandler completion) override {
        std::lock_guard lk(c_->mu);
        c_->log_call({{"call", "update_configuration"}, {"stream", s_->id}, {"config", config_to_json(config)}});
        s_->config = config;
        if (completion) c_->answer(Answer{}, [completion = std::move(completion)] { completion(std::nullopt); });
    }

    // Switches the source of a running stream without a restart: its chain of timers and its frame
    // index carry on.
    void update_content_filter(const ContentFilter& filter, CompletionHandler completion) override {
        std::lock_guard lk(c_->mu);
        c_->log_call({{"call", "update_content_filter"}, {"stream", s_->id}, {"filter", filter_to_json(filter)}});
        s_->filter = filter;
        if (completion) c_->answer(Answer{}, [completion = std::move(completion)] { completion(std::nullopt); });
    }

private:
    std::shared_ptr<Core> c_;
    std::shared_ptr<StreamCore> s_;
};

class SimCaptureKit final : public ScreenCaptureKit {
public:
    explicit SimCaptureKit(std::weak_ptr<Core> c) : c_(std::move(c)) {}

    // The list is built at the time of the call, so a delayed answer delivers what was there then
    // and not what is there on arrival. The completion gets either content or an error, not both.
    void get_shareable_content(ContentHandler completion) const override {
        auto c = c_.lock();
        if (!c) return;
        std::lock_guard lk(c->mu);
        c->log_call({{"call", "get_shareable_content"}});
        const auto& f = c->faults.shareable_content;
        std::shared_ptr<const ShareableContent> content;
        std::optional<NSError> err;
        if (!c->screen_permission)
            err = permission_error();
        else if (f.error)
            err = f.error;
        else
            content = std::make_shared<const ShareableContent>(c->content());
        c->answer(f, [content, err, completion = std::move(completion)] { completion(content, err); });
    }

    // Only registers the stream. No timer exists until a start is answered, and the list in Core
    // doesn't keep the stream alive; the returned handle does.
    std::shared_ptr<Stream> make_stream(const ContentFilter& filter, const StreamConfiguration& config,
                                        std::weak_ptr<StreamOutput> delegate) const override {
        auto c = c_.lock();
        if (!c) return nullptr;
        std::lock_guard lk(c->mu);
        auto s = std::make_shared<StreamCore>();
        s->id = c->next_stream_id++;
        s->filter = filter;
        s->config = config;
        s->delegate = std::move(delegate);
        // Has to be set before the first frame is drawn, or the destructor would subtract bytes
        // that were never added.
        s->pixels.counted = c->draw_bytes;
        c->streams.push_back(s);
        c->log_call({{"call", "stream.init"},
                     {"stream", s->id},
                     {"filter", filter_to_json(filter)},
                     {"config", config_to_json(config)}});
        return std::make_shared<SimStream>(c, s);
    }

    bool configuration_responds_to(ConfigSelector sel) const override {
        auto c = c_.lock();
        if (!c) return false;
        std::lock_guard lk(c->mu);
        if (sel == ConfigSelector::SetCaptureDynamicRange) return !c->faults.hdr_unsupported;
        return !c->faults.aspect_unsupported;
    }

    // The queue works without the machine; only the log entry needs Core.
    QueueRef make_serial_queue(std::string label, bool user_interactive) const override {
        if (auto c = c_.lock()) {
            std::lock_guard lk(c->mu);
            c->log_call({{"call", "make_serial_queue"}, {"label", label}, {"user_interactive", user_interactive}});
        }
        return std::make_shared<SimQueue>(std::move(label));
    }

    // Reads the same clock and epoch as the frame stamps, so a client can subtract one from the
    // other to get a frame's age.
    CMTime host_clock_time() const override {
        auto c = c_.lock();
        if (!c) return CMTime{};
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(c->clock->now().time_since_epoch());
        return CMTime{ns.count(), 1'000'000'000, kCMTimeFlagsValid, 0};
    }

private:
    std::weak_ptr<Core> c_;
};

}  // namespace

// ---------------------------------------------------------------------------------
// World

World::World(std::shared_ptr<Core> core) : core_(std::move(core)) {}

// Stopping the streams makes their waiting timers drop themselves. The held answers are moved out
// and destroyed after the mutex is released, without being called: they may own the last reference
// to a stream handle, whose destructor takes the same mutex.
World::~World() {
    std::vector<std::function<void()>> held;
    {
        std::lock_guard lk(core_->mu);
        held.swap(core_->held);
        core_->for_each_stream([](StreamCore& s) {
            s.running = false;
            ++s.generation;
        });
    }
}

std::shared_ptr<World> World::create(Options o) {
    auto core = std::make_shared<Core>();
    core->processes = o.processes ? o.processes : sim_process_table();
    core->system = o.system ? o.system : system_info();
    core->clock = std::make_shared<SimClock>(o.manual_time);
    core->system_queue = std::make_shared<SimQueue>("sim.system");
    auto p = std::make_shared<Platform>();
    // Core owns the Platform below, so facilities that held Core strongly would form a cycle and
    // neither would be freed.
    std::weak_ptr<Core> wc = core;
    p->displays = std::make_shared<SimDisplays>(wc);
    p->windows = std::make_shared<SimWindows>(wc);
    p->screen_capture = std::make_shared<SimCaptureKit>(wc);
    p->processes = core->processes;
    p->system = core->system;
    p->clock = core->clock;
    core->gpu = std::make_shared<SimGpu>(core->processes, core->clock);
    p->gpu = core->gpu;
    core->audio = SimAudio::create(core->processes, core->system, core->clock);
    // One object serves as both the audio and the device list, so the two give a consistent
    // picture; the event taps and the pad script share the input object in the same way.
    p->audio = core->audio;
    p->audio_devices = core->audio;
    core->cameras = SimCameras::create(core->clock);
    p->camera = core->cameras;
    p->media_access = combined_media_access(core->audio, core->cameras);
    p->event_taps = core->input;
    p->pad_script = core->input;
    p->faces = core->faces;
    p->capture_backend = "simulated";
    p->audio_backend = "simulated";
    core->platform = p;
    auto world = std::shared_ptr<World>(new World(core));
    // All operations of a group share one handler that is told the name it was registered under.
    // control_op hands out copies that may outlive the machine, and the weak pointer turns such a
    // late call into an error.
    for (const char* op : {"gpu.client", "gpu.set", "gpu.remove"}) {
        std::weak_ptr<SimGpu> gpu = core->gpu;
        world->add_control_op(op, [gpu, name = std::string(op)](const json::Json& req) -> Result<json::Json> {
            auto g = gpu.lock();
            if (!g) return Err("the machine has no GPU");
            return g->control(name, req);
        });
    }
    for (const char* op : {"audio.unplug", "audio.plug", "audio.mic", "audio.mic_stall", "audio.process",
                           "audio.desktop", "audio.hole", "audio.stall", "audio.fail", "audio.taps_supported",
                           "audio.permission", "audio.output_changed", "audio.stats"}) {
        std::weak_ptr<SimAudio> audio = core->audio;
        world->add_control_op(op, [audio, name = std::string(op)](const json::Json& req) -> Result<json::Json> {
            auto a = audio.lock();
            if (!a) return Err("the machine has no sound");
            return a->control(name, req);
        });
    }
    for (const char* op : {"camera.add", "camera.unplug", "camera.plug", "camera.permission", "camera.fault",
                           "camera.error", "camera.size", "camera.stats"}) {
        std::weak_ptr<SimCameras> cameras = core->cameras;
        world->add_control_op(op, [cameras, name = std::string(op)](const json::Json& req) -> Result<json::Json> {
            auto c = cameras.lock();
            if (!c) return Err("the machine has no cameras");
            return c->control(name, req);
        });
    }
    // The keyboard and mouse behind the event tap.
    for (const char* op : {"key.press", "key.down", "key.up", "flags", "mouse.press", "mouse.down", "mouse.up",
                           "tap.disable", "input.stats", "input.perm", "pad.attach", "pad.button", "pad.axis"}) {
        std::weak_ptr<SimInput> input = core->input;
        world->add_control_op(op, [input, name = std::string(op)](const json::Json& req) -> Result<json::Json> {
            auto in = input.lock();
            if (!in) return Err("the machine has no keyboard");
            return in->control(name, req);
        });
    }
    // The named outputs: added, read back, made to fail.
    for (const char* op : {"audio.output", "audio.output_record", "audio.output_error"}) {
        std::weak_ptr<SimAudio> audio = core->audio;
        world->add_control_op(op, [audio, name = std::string(op)](const json::Json& req) -> Result<json::Json> {
            auto a = audio.lock();
            if (!a) return Err("the machine has no sound");
            return a->control(name, req);
        });
    }
    return world;
}

// Starts from create and adds one main display with id 1, a pointer position and the default audio
// devices. The display's other fields keep their defaults.
std::shared_ptr<World> World::create_default(Options o) {
    auto w = create(std::move(o));
    DisplaySpec d;
    d.id = 1;
    d.main = true;
    w->add_display(d);
    w->set_pointer(Point{960, 540});
    w->audio()->add_defaults();
    return w;
}

std::shared_ptr<const Platform> World::platform() const { return core_->platform; }
std::shared_ptr<SimClock> World::clock() const { return core_->clock; }
std::shared_ptr<SimGpu> World::gpu() const { return core_->gpu; }
std::shared_ptr<SimAudio> World::audio() const { return core_->audio; }
std::shared_ptr<SimCameras> World::cameras() const { return core_->cameras; }
std::shared_ptr<SimFaces> World::faces() const { return core_->faces; }
std::shared_ptr<SimInput> World::input() const { return core_->input; }
// On manual time this returns after the frames that fell due have been delivered, since fire_frame
// gives the clock the latch of each one.
void World::advance(std::chrono::nanoseconds d) const { core_->clock->advance(d); }

void World::add_display(DisplaySpec d) {
    std::lock_guard lk(core_->mu);
    // A known id is replaced in place, so the display keeps its position in the list.
    for (auto& existing : core_->displays) {
        if (existing.id == d.id) {
            existing = d;
            return;
        }
    }
    if (d.main)
        for (auto& existing : core_->displays) existing.main = false;
    core_->displays.push_back(d);
}

bool World::remove_display(std::uint32_t id) {
    std::lock_guard lk(core_->mu);
    auto& ds = core_->displays;
    auto it = std::find_if(ds.begin(), ds.end(), [&](const DisplaySpec& d) { return d.id == id; });
    if (it == ds.end()) return false;
    const bool was_main = it->main;
    ds.erase(it);
    // Hands the main role to the first display that is left.
    if (was_main && !ds.empty()) ds.front().main = true;
    // Tells the affected streams at once. Without the fault they stay running and skip frames
    // while the display is missing.
    if (core_->faults.stop_on_loss) {
        core_->for_each_stream([&](StreamCore& s) {
            if (s.filter.kind != ContentFilter::Kind::DesktopIndependentWindow && s.filter.display_id == id)
                core_->stop_stream_with(s, lost_source_error());
        });
    }
    return true;
}

bool World::set_headroom(std::uint32_t id, double current, double potential) {
    std::lock_guard lk(core_->mu);
    for (auto& d : core_->displays) {
        if (d.id != id) continue;
        d.headroom = current;
        d.potential_headroom = potential;
        return true;
    }
    return false;
}

// Returns the window's number, or 0 when the process it is bound to isn't there at the moment.
// Such a window turns up in the lists once the process does.
std::uint32_t World::add_window(WindowSpec w) {
    std::lock_guard lk(core_->mu);
    Core::WindowSlot slot;
    const bool bound = !w.raw && !w.fixed_pid && (w.owner_pid || w.owner_process);
    if (!bound) {
        slot.fixed_number = w.number ? *w.number : core_->next_window_number++;
        // A positive integer in the raw dictionary becomes the slot's number too, so a lookup by
        // number agrees with what a client reads in the dictionary.
        if (w.raw && w.raw->is_object() && w.raw->contains(kWindowNumber) &&
            (*w.raw)[kWindowNumber].is_number_integer() && (*w.raw)[kWindowNumber].get<std::int64_t>() > 0)
            slot.fixed_number = (*w.raw)[kWindowNumber].get<std::uint32_t>();
    } else if (w.owner_pid && w.number) {
        // Set in advance, so that instances finds it and doesn't give out a new one. This needs a
        // known pid; for a window bound by process name each process gets its number later.
        slot.numbers.emplace(*w.owner_pid, *w.number);
    }
    slot.spec = std::move(w);
    core_->windows.push_back(std::move(slot));
    if (!bound) return core_->windows.back().fixed_number;
    // Listing the windows is what assigns the number. With several matching processes, the first
    // in snapshot order is the one returned.
    for (const auto& in : core_->instances())
        if (in.slot == core_->windows.size() - 1) return in.number;
    return 0;
}

bool World::close_window(std::uint32_t number) {
    std::lock_guard lk(core_->mu);
    auto in = core_->find_inst(number);
    if (!in) return false;
    // Closes the whole slot. For a window bound by process name, the windows of the other matching
    // processes go as well; only streams on this number are stopped below, and with the same fault
    // set the others stop at their next tick.
    core_->windows[in->slot].closed = true;
    if (core_->faults.stop_on_loss) {
        core_->for_each_stream([&](StreamCore& s) {
            if (s.filter.kind == ContentFilter::Kind::DesktopIndependentWindow && s.filter.window_id == number)
                core_->stop_stream_with(s, lost_source_error());
        });
    }
    return true;
}

bool World::resize_window(std::uint32_t number, double width, double height) {
    std::lock_guard lk(core_->mu);
    auto in = core_->find_inst(number);
    if (!in) return false;
    // The bounds belong to the slot, so all of its windows change together. A stream's frame size
    // comes from its configuration and stays as it is.
    auto& b = core_->windows[in->slot].spec.bounds;
    b.width = width;
    b.height = height;
    return true;
}

// Can change the frame rate of a stream on this window, as source_rate looks for the display under
// the window's centre at each tick.
bool World::move_window(std::uint32_t number, double x, double y) {
    std::lock_guard lk(core_->mu);
    auto in = core_->find_inst(number);
    if (!in) return false;
    auto& b = core_->windows[in->slot].spec.bounds;
    b.x = x;
    b.y = y;
    return true;
}

bool World::raise_window(std::uint32_t number) {
    std::lock_guard lk(core_->mu);
    auto in = core_->find_inst(number);
    if (!in) return false;
    // The list runs front to back in the order of the slots.
    auto& w = core_->windows;
    // Brings one slot to the front and shifts those before it back by one: raising the third of A
    // B C D gives C A B D.
    std::rotate(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(in->slot),
                w.begin() + static_cast<std::ptrdiff_t>(in->slot) + 1);
    return true;
}

bool World::set_window_onscreen(std::uint32_t number, bool onscreen) {
    std::lock_guard lk(core_->mu);
    auto in = core_->find_inst(number);
    if (!in) return false;
    // Affects what the lists report. A stream on the window goes on, because target_alive doesn't
    // look at this flag.
    core_->windows[in->slot].spec.onscreen = onscreen;
    return true;
}

// Returns the frontmost match when several windows share a title, and 0 for none. Raw windows are
// passed over, and a window seen here for the first time gets its number now.
std::uint32_t World::window_number(const std::string& title) const {
    std::lock_guard lk(core_->mu);
    for (const auto& in : core_->instances())
        if (!core_->windows[in.slot].spec.raw && core_->windows[in.slot].spec.title == title) return in.number;
    return 0;
}

void World::add_application(SCRunningApplication app) {
    std::lock_guard lk(core_->mu);
    core_->applications.push_back(std::move(app));
}

void World::set_pattern(Pattern p) {
    std::lock_guard lk(core_->mu);
    core_->pattern = p;
}

void World::set_modifiers(Modifiers m) {
    std::lock_guard lk(core_->mu);
    core_->mods = std::move(m);
}

// Replaces the whole set. To change a single fault, read the set with faults(), alter the copy and
// pass it back. Answers already scheduled keep their old outcome.
void World::set_faults(Faults f) {
    std::lock_guard lk(core_->mu);
    core_->faults = std::move(f);
}

Faults World::faults() const {
    std::lock_guard lk(core_->mu);
    return core_->faults;
}

// Revoking stops the running streams with an error. Granting again doesn't restart them; the
// client has to do that.
void World::set_screen_permission(bool granted) {
    std::lock_guard lk(core_->mu);
    core_->screen_permission = granted;
    if (!granted)
        core_->for_each_stream([&](StreamCore& s) { core_->stop_stream_with(s, permission_error()); });
}

void World::set_pointer(std::optional<Point> p) {
    std::lock_guard lk(core_->mu);
    core_->pointer = p;
}

void World::stop_streams(const NSError& error) {
    std::lock_guard lk(core_->mu);
    core_->for_each_stream([&](StreamCore& s) { core_->stop_stream_with(s, error); });
}

// Counts frames when they are posted, so on real time the newest may not have been delivered yet.
// The total includes streams that no longer exist.
std::uint64_t World::frames_produced() const {
    std::lock_guard lk(core_->mu);
    return core_->frames_produced;
}

// Read without the mutex, as the stream queues update the counters without it. Relaxed order is
// enough because no other data is read on the strength of these values.
std::uint64_t World::draw_cpu_ns() const { return core_->draw_cpu_ns->load(std::memory_order_relaxed); }
std::uint64_t World::draw_bytes() const { return core_->draw_bytes->load(std::memory_order_relaxed); }

std::uint64_t World::frames_skipped() const {
    std::lock_guard lk(core_->mu);
    return core_->frames_skipped;
}

// Includes stopped streams as long as their state is alive. Although const, the walk also prunes
// dead entries from Core's list.
std::vector<StreamStats> World::streams() const {
    std::lock_guard lk(core_->mu);
    std::vector<StreamStats> out;
    core_->for_each_stream([&](StreamCore& s) {
        out.push_back(StreamStats{s.id, s.running, s.filter, s.config, s.frames_produced, s.frames_skipped});
    });
    return out;
}

std::vector<json::Json> World::call_log() const {
    std::lock_guard lk(core_->mu);
    return {core_->calls.begin(), core_->calls.end()};
}

void World::clear_call_log() {
    std::lock_guard lk(core_->mu);
    core_->calls.clear();
}

// Unlike remove_display, this sends no error itself. A running display stream finds its target
// missing at its next tick, and the stop_on_loss fault decides what follows.
void World::clear_displays() {
    std::lock_guard lk(core_->mu);
    core_->displays.clear();
}

// Returns a copy, so the caller runs the operation without holding the mutex. An unknown name
// gives an empty function, which must be tested before it is called.
World::ControlOp World::control_op(const std::string& name) const {
    std::lock_guard lk(core_->mu);
    auto it = core_->extra_ops.find(name);
    return it == core_->extra_ops.end() ? ControlOp{} : it->second;
}

void World::add_control_op(std::string name, ControlOp op) {
    std::lock_guard lk(core_->mu);
    core_->extra_ops[std::move(name)] = std::move(op);
}

// ---------------------------------------------------------------------------------
// JSON forms for the call log.

std::string fourcc_text(std::uint32_t code) {
    // Takes the bytes from the highest down, so 0x42475241 reads "BGRA". A single byte outside
    // printable ASCII turns the whole code into decimal text: 32 has a zero byte first and gives
    // "32".
    std::string s;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char ch = static_cast<char>((code >> shift) & 0xFF);
        if (ch < 0x20 || ch > 0x7E) return std::to_string(code);
        s.push_back(ch);
    }
    return s;
}

json::Json config_to_json(const StreamConfiguration& c) {
    json::Json j{{"width", c.width},
                 {"height", c.height},
                 {"minimum_frame_interval",
                  json::Json::array({c.minimum_frame_interval.value, c.minimum_frame_interval.timescale})},
                 {"pixel_format", fourcc_text(c.pixel_format)},
                 {"queue_depth", c.queue_depth},
                 {"shows_cursor", c.shows_cursor},
                 {"scales_to_fit", c.scales_to_fit},
                 {"preserves_aspect_ratio", c.preserves_aspect_ratio},
                 {"capture_dynamic_range", c.capture_dynamic_range},
                 {"color_space", c.color_space_name}};
    // The key is present either way, with null for no rectangle, so a reader of the log needn't
    // tell a missing key from an unset value.
    if (c.source_rect)
        j["source_rect"] =
            json::Json::array({c.source_rect->x, c.source_rect->y, c.source_rect->width, c.source_rect->height});
    else
        j["source_rect"] = nullptr;
    return j;
}

json::Json filter_to_json(const ContentFilter& f) {
    switch (f.kind) {
        case ContentFilter::Kind::DesktopIndependentWindow:
            return {{"kind", "window"}, {"window", f.window_id}};
        case ContentFilter::Kind::DisplayExcludingWindows:
            return {{"kind", "display"}, {"display", f.display_id}, {"excluded_windows", f.excluded_windows}};
        case ContentFilter::Kind::DisplayExcludingApplications: {
            // Only the pids are logged, not the whole application entries.
            json::Json pids = json::Json::array();
            for (const auto& a : f.excluded_applications) pids.push_back(a.process_id);
            return {{"kind", "display_excluding_apps"},
                    {"display", f.display_id},
                    {"excluded_pids", pids},
                    {"excepted_windows", f.excepted_windows}};
        }
    }
    // Reached only when `kind` holds none of the values handled above; a new kind needs its own
    // case or it is logged as null.
    return nullptr;
}

}  // namespace vantle::platform::sim
