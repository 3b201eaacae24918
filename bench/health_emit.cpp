// The cost the health taps add to an event on the emitting thread: a burst of 100
// `clip-saved` events with sharing on (each one raises `saves` and rewrites
// `release-health.json` through a synced temporary file and a rename), beside a burst of
// 100 events that no health tap or first step watches (the floor).
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "core/event_mirrors.h"
#include "core/event_sink.h"
#include "core/folders.h"
#include "core/services.h"
#include "health/event_taps.h"
#include "health/release_health.h"
#include "health/report.h"
#include "health/service.h"
#include "settings/record.h"
#include "stats/first_steps.h"

namespace {

using namespace vantle;

// Runs the taps as the daemon's sink does before it writes a line; writes nothing.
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

char g_home[] = "/tmp/vantle-bench-health-XXXXXX";

// A normal-mode home in a temporary folder with sharing on, made once and removed at
// exit.
TapOnlySink& health_on_sink() {
    static TapOnlySink sink;
    static const bool ready = [] {
        char* tmpl = ::mkdtemp(g_home);
        if (!tmpl) std::abort();
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(g_home, ec);
        });
        ::unsetenv("VANTLE_SANDBOX");
        ::setenv("XDG_CONFIG_HOME", tmpl, 1);
        config_dir_testing::reset_for_tests();
        std::filesystem::create_directories(*config_dir_path());
        Services s = Services::not_built();
        s.health = std::make_shared<health::RealHealthService>();
        install_services(s);
        health::register_capture_health_tap();
        stats::register_event_taps();
        health::register_release_health_tap();
        Settings settings;
        settings.share_capture_health = true;
        apply_health_setting(settings);
        load_first_steps(false);
        return true;
    }();
    (void)ready;
    return sink;
}

void burst(benchmark::State& state, const char* event) {
    TapOnlySink& sink = health_on_sink();
    const json::Json payload = "/clips/Game 2026.01.01 - 12.00.00.mp4";
    for (auto _ : state)
        for (int i = 0; i < 100; ++i) (void)sink.emit(event, payload);
    state.SetItemsProcessed(state.iterations() * 100);
}

void BM_EmitCountedBurst(benchmark::State& state) { burst(state, "clip-saved"); }
void BM_EmitUnwatchedBurst(benchmark::State& state) { burst(state, "clips-changed"); }

BENCHMARK(BM_EmitCountedBurst)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EmitUnwatchedBurst)->Unit(benchmark::kMicrosecond);

}  // namespace
