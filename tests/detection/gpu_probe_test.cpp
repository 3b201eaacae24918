// The GPU load probe over the simulated machine's accelerator clients.
#include "detection/gpu_probe.h"

#include <gtest/gtest.h>

#include "platform/sim/gpu.h"
#include "platform/sim/world.h"

namespace vantle::capture {
namespace {

using namespace std::chrono_literals;
using platform::sim::GpuClientSpec;
using platform::sim::SimGpu;
using platform::sim::World;

// Puts GPU clients with settable counters on a simulated machine, opens the probe over its
// platform and checks the loads sampled once the world's time has moved. A load is the growth of a
// client's nanosecond counter as a percentage of the time elapsed, summed over the connections of
// one pid. Order matters: a counter has to be read once, by opening the probe or by a sample,
// before the time and work to be measured are added. The parser of creator texts, which supplies
// pids from raw client properties, is tested on its own as well.
struct ProbeMachine {
    std::shared_ptr<World> world = World::create(World::Options{true, nullptr, nullptr});
    std::shared_ptr<SimGpu> gpu = world->gpu();

    std::uint64_t client(std::uint32_t pid, std::uint64_t ns = 0, std::string name = "game") {
        GpuClientSpec s;
        s.pid = pid;
        s.name = std::move(name);
        s.gpu_time_ns = ns;
        return gpu->add_client(s);
    }
    // The pid set here is a decoy: the probe is expected to take the pid from the creator text in
    // the properties, so 4242 must not turn up in its clients.
    std::uint64_t raw(json::Json properties) {
        GpuClientSpec s;
        s.pid = 4242;
        s.properties = std::move(properties);
        return gpu->add_client(s);
    }
    // A non-fatal check, since a helper that returns a value cannot use ASSERT; the empty probe
    // handed back on failure keeps the caller from dereferencing an empty optional.
    GpuProbe open() {
        auto probe = gpu_probe_open(*world->platform());
        EXPECT_TRUE(probe.has_value());
        return probe ? std::move(*probe) : GpuProbe{};
    }
};

json::Json usage(std::initializer_list<json::Json> records, std::string creator) {
    return json::Json{{"AppUsage", json::Json(records)}, {"IOUserClientCreator", std::move(creator)}};
}

TEST(GpuProbe, LoadIsTheCounterGrowthOverTheWallTimeBetweenSamples) {
    ProbeMachine m;
    // Starts above zero, so a load computed from the total instead of the growth would come out as
    // 25.5 instead of 25.
    const auto a = m.client(100, 5'000'000);
    const auto b1 = m.client(200);
    const auto b2 = m.client(200);  // a second connection of the same process
    auto probe = m.open();
    // Clients are held per connection, three here, while the loads below are keyed by pid and
    // number two.
    ASSERT_EQ(probe.clients.size(), 3u);

    // The sample right after opening only primes the counters.
    EXPECT_TRUE(gpu_probe_sample(probe).empty());

    m.world->advance(1s);
    m.gpu->add_gpu_time(a, 250'000'000);
    m.gpu->add_gpu_time(b1, 300'000'000);
    m.gpu->add_gpu_time(b2, 250'000'000);
    auto loads = gpu_probe_sample(probe);
    // Checked before the lookups below, because operator[] on the map would add a missing pid with
    // a load of 0.
    ASSERT_EQ(loads.size(), 2u);
    EXPECT_DOUBLE_EQ(loads[100], 25.0);
    EXPECT_DOUBLE_EQ(loads[200], 55.0);  // 30 + 25

    // No time passed: no loads at all.
    m.gpu->add_gpu_time(a, 100'000'000);
    EXPECT_TRUE(gpu_probe_sample(probe).empty());

    // A counter that went backwards gives no load (not a negative one); the others go on.
    m.world->advance(500ms);
    m.gpu->set_gpu_time(a, 1'000);
    // 50 ms of work in half a second is 10 %; b2 did not move and adds nothing to its pid's sum.
    m.gpu->add_gpu_time(b1, 50'000'000);
    loads = gpu_probe_sample(probe);
    EXPECT_EQ(loads.count(100), 0u);
    EXPECT_DOUBLE_EQ(loads[200], 10.0);

    // From the lowered value on, growth counts again.
    m.world->advance(1s);
    m.gpu->add_gpu_time(a, 100'000'000);
    // The counter went from 1'000 to 100'001'000, which is 100 ms in 1 s. Measured from the
    // earlier, higher value it would still look like a fall and give no load.
    EXPECT_DOUBLE_EQ(gpu_probe_sample(probe)[100], 10.0);
}

TEST(GpuProbe, ClientsComeAndGo) {
    ProbeMachine m;
    const auto a = m.client(100);
    auto probe = m.open();

    // A new client counts from its second sample on; one that went away is dropped.
    const auto b = m.client(300, 7'000'000'000);
    m.world->advance(1s);
    m.gpu->add_gpu_time(a, 100'000'000);
    auto loads = gpu_probe_sample(probe);
    // Without an earlier reading, its 7 s of past GPU time would count as 700 % of this one
    // second.
    EXPECT_EQ(loads.count(300), 0u);
    EXPECT_DOUBLE_EQ(loads[100], 10.0);

    m.gpu->remove_client(a);
    m.world->advance(1s);
    m.gpu->add_gpu_time(b, 400'000'000);
    loads = gpu_probe_sample(probe);
    EXPECT_EQ(loads.count(100), 0u);
    // The sample above took 7 s as the baseline, so just the 400 ms added since then count.
    EXPECT_DOUBLE_EQ(loads[300], 40.0);
    // The removed client leaves the probe's own map too, not just the loads.
    EXPECT_EQ(probe.clients.size(), 1u);
}

TEST(GpuProbe, ShareOfTheClockAccruesWhileTimeRuns) {
    ProbeMachine m;
    GpuClientSpec s;
    s.process = "fakegame";  // bound to processes: none of that name runs here
    m.gpu->add_client(s);
    GpuClientSpec fixed;
    fixed.pid = 77;
    fixed.percent = 40.0;
    m.gpu->add_client(fixed);
    // Opening takes the first reading, so the single sample after the advance already yields a
    // load.
    auto probe = m.open();
    m.world->advance(2s);
    const auto loads = gpu_probe_sample(probe);
    ASSERT_EQ(loads.size(), 1u);
    // 40 % of 2 s is 800 ms of GPU time, which over the same 2 s gives 40 again; the tolerance
    // allows for floating-point rounding.
    EXPECT_NEAR(loads.at(77), 40.0, 1e-9);
}

TEST(GpuProbe, CreatorTexts) {
    struct Case {
        const char* text;
        // Empty when the text must be refused; the name is then not compared.
        std::optional<std::uint32_t> pid;
        const char* name;
    };
    // A pid may carry a plus sign or surrounding spaces, and the name may be missing. Zero,
    // negative numbers, trailing letters and an upper-case prefix are refused, as is 4294967296,
    // one more than 32 bits can hold.
    const Case cases[] = {
        {"pid 123, WindowServer", 123, "WindowServer"},
        {"pid +123, Game", 123, "Game"},
        {"pid  42 ,  Spaced Name  ", 42, "Spaced Name"},
        {"pid 9", 9, ""},
        {"pid 0, kernel", std::nullopt, ""},
        {"pid -5, Bad", std::nullopt, ""},
        {"pid 12x, Bad", std::nullopt, ""},
        {"pid , Bad", std::nullopt, ""},
        {"pid 4294967296, Big", std::nullopt, ""},
        {"PID 5, Upper", std::nullopt, ""},
        {"process 5", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_client_creator(c.text);
        // A mismatch ends the whole test, not just this case; past it, both sides have a pid or
        // neither does.
        ASSERT_EQ(got.has_value(), c.pid.has_value());
        if (!got) continue;
        EXPECT_EQ(got->pid, *c.pid);
        EXPECT_EQ(got->name, c.name);
    }
}

TEST(GpuProbe, EntriesThatCannotBeReadAreLeftOut) {
    ProbeMachine m;
    // Usage records: dictionaries only, integer counters only, negative counted as 0.
    const auto mixed = m.raw(usage({json::Json{{"accumulatedGPUTime", 100}}, json::Json{{"accumulatedGPUTime", -50}},
                                    json::Json{{"accumulatedGPUTime", "7"}}, json::Json(12), json::Json::object()},
                                   "pid 10, mixed"));
    // From here each client but the last has one defect: usage that is no list, no usage at all,
    // pid 0, a creator that is a number, and a creator text over 300 characters long.
    m.raw(json::Json{{"AppUsage", json::Json::object()}, {"IOUserClientCreator", "pid 11, no list"}});
    m.raw(json::Json{{"IOUserClientCreator", "pid 12, no usage"}});
    m.raw(usage({}, "pid 0, zero pid"));
    m.raw(json::Json{{"AppUsage", json::Json::array()}, {"IOUserClientCreator", 13}});
    m.raw(usage({}, "pid 14, " + std::string(300, 'x')));
    // An empty list is still a valid report, so this client is kept.
    m.raw(usage({}, "pid 15, empty list"));
    auto probe = m.open();
    std::set<std::uint32_t> pids;
    for (const auto& [id, c] : probe.clients) pids.insert(c.pid);
    EXPECT_EQ(pids, (std::set<std::uint32_t>{10, 15}));
    const auto it = probe.clients.find(mixed);
    ASSERT_NE(it, probe.clients.end());
    // 100 + 0 for the negative record. Adding -50 as it stands would give 50, and reading the text
    // "7" as a number would give 107.
    EXPECT_EQ(it->second.gpu_time, 100u);
}

TEST(GpuProbe, NoProbeWithoutAcceleratorsOrReportingClients) {
    {
        ProbeMachine m;  // one accelerator, no clients
        EXPECT_FALSE(gpu_probe_open(*m.world->platform()).has_value());
    }
    {
        ProbeMachine m;
        m.client(100);
        // The client is still there; with no accelerator to find it under, opening fails all the
        // same.
        m.gpu->set_accelerators({});
        EXPECT_FALSE(gpu_probe_open(*m.world->platform()).has_value());
    }
    {
        ProbeMachine m;
        m.client(100);
        m.gpu->set_lookup_fails(true);
        EXPECT_FALSE(gpu_probe_open(*m.world->platform()).has_value());
    }
    {
        platform::Platform bare;  // a machine without per-process GPU counters
        EXPECT_FALSE(gpu_probe_open(bare).has_value());
    }
}

TEST(GpuProbe, AnAcceleratorWhoseChildrenCannotBeReadIsSkipped) {
    ProbeMachine m;
    // The second accelerator has no name, yet it is opened and its clients are read like the first
    // one's.
    m.gpu->set_accelerators({std::string("AccelA"), std::nullopt});
    const auto a = m.client(100);
    GpuClientSpec second;
    second.pid = 200;
    // An index into the list set above; the client of pid 100 names none and lands on index 0.
    second.accelerator = 1;
    const auto b = m.gpu->add_client(second);
    auto probe = m.open();
    EXPECT_EQ(probe.accelerators.size(), 2u);
    EXPECT_EQ(probe.clients.size(), 2u);

    // Fails after opening, so the probe already knows both clients when one accelerator stops
    // listing its own.
    m.gpu->set_children_fail(0, true);
    m.world->advance(1s);
    m.gpu->add_gpu_time(a, 100'000'000);
    m.gpu->add_gpu_time(b, 200'000'000);
    const auto loads = gpu_probe_sample(probe);
    EXPECT_EQ(loads.count(100), 0u);
    // 200 ms in 1 s: the failure on index 0 costs pid 100 its load but does not end the sample for
    // the other accelerator.
    EXPECT_DOUBLE_EQ(loads.at(200), 20.0);
}

TEST(GpuProbe, ScenarioAndControlRequestsDriveTheClients) {
    ProbeMachine m;
    ASSERT_TRUE(m.world
                    ->load_scenario(json::Json{{"gpu",
                                                {{"accelerators", {"SimGPU"}},
                                                 {"clients", {{{"pid", 500}, {"percent", 30}}}}}}})
                    .ok());
    auto probe = m.open();
    // Added after the probe was opened, so this client has no baseline until the extra sample
    // below.
    auto r = m.world->control(json::Json{{"op", "gpu.client"}, {"pid", 600}, {"gpu_time_ns", 0}});
    ASSERT_TRUE(r["ok"].get<bool>()) << r.dump();
    const auto id = r["client"].get<std::uint64_t>();
    gpu_probe_sample(probe);  // sees the new client once
    m.world->advance(1s);
    // Sets the counter to an absolute value instead of adding to it: from 0 to 500 ms within 1 s
    // gives the 50 % expected below.
    EXPECT_TRUE(m.world->control(json::Json{{"op", "gpu.set"}, {"client", id}, {"gpu_time_ns", 500'000'000}})["ok"]
                    .get<bool>());
    const auto loads = gpu_probe_sample(probe);
    EXPECT_NEAR(loads.at(500), 30.0, 1e-9);
    EXPECT_DOUBLE_EQ(loads.at(600), 50.0);

    // Removing an id that no client has is answered with a refusal, not silently accepted.
    EXPECT_FALSE(m.world->control(json::Json{{"op", "gpu.remove"}, {"client", 9999}})["ok"].get<bool>());
    // A scenario with a bad client changes nothing.
    EXPECT_FALSE(m.world->load_scenario(json::Json{{"gpu", {{"clients", {{{"percent", 5}}}}}}}).ok());
}

}  // namespace
}  // namespace vantle::capture
