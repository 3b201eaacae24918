// The cost the local API's stream publish step adds to an event on the emitting thread:
// `clip-saved` with no open stream and with eight, beside an event no stream takes (the
// floor). Each stream here takes the message into a bounded queue and a reader thread
// drains it, as a stream's own thread does.
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/event_sink.h"
#include "integrations/local_api/event_streams.h"

namespace {

using namespace vantle;

class TapOnlySink final : public EventSink {
public:
    Status emit(std::string_view name, const json::Json& payload) override {
        run_event_taps(name, payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
};

TapOnlySink& sink() {
    static TapOnlySink s;
    static const bool ready = [] {
        local_api::register_event_taps();
        return true;
    }();
    (void)ready;
    return s;
}

// Eight streams whose queues a thread empties while the benchmark runs.
struct Streams {
    struct Queue {
        std::mutex mu;
        std::deque<std::string> items;
    };
    std::vector<std::shared_ptr<Queue>> queues;
    std::atomic<bool> stop{false};
    std::thread drain;

    explicit Streams(int n) {
        for (int i = 0; i < n; ++i) {
            auto q = std::make_shared<Queue>();
            queues.push_back(q);
            (void)add_event_stream([q](const std::string& text) {
                std::lock_guard<std::mutex> lk(q->mu);
                if (q->items.size() >= kEventStreamQueueLength) return false;
                q->items.push_back(text);
                return true;
            });
        }
        drain = std::thread([this] {
            while (!stop.load()) {
                for (auto& q : queues) {
                    std::lock_guard<std::mutex> lk(q->mu);
                    q->items.clear();
                }
                std::this_thread::yield();
            }
        });
    }
    ~Streams() {
        stop = true;
        drain.join();
        close_event_streams();
    }
};

void run(benchmark::State& state, const char* name, int streams) {
    auto& s = sink();
    Streams open(streams);
    const json::Json payload = "/home/player/Videos/Vantle/Fake Game 2026.12.15 - 01.19.31.mp4";
    for (auto _ : state) (void)s.emit(name, payload);
    state.counters["open"] = static_cast<double>(event_stream_count());
}

void BM_EmitUnwatchedEvent(benchmark::State& state) { run(state, "clip-saving", 0); }
void BM_EmitClipSavedNoStreams(benchmark::State& state) { run(state, "clip-saved", 0); }
void BM_EmitClipSavedEightStreams(benchmark::State& state) { run(state, "clip-saved", 8); }

BENCHMARK(BM_EmitUnwatchedEvent);
BENCHMARK(BM_EmitClipSavedNoStreams);
BENCHMARK(BM_EmitClipSavedEightStreams);

}  // namespace
