// The event sink interface: payload conversion and the registry of event taps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/event_sink.h"
#include "core/log.h"
#include "core/tap_sink_fixture.h"

namespace vantle {
namespace {

using json::Json;
using testing::TapTest;

using EventSinkTest = TapTest;

TEST_F(EventSinkTest, PayloadThatDoesNotConvertIsDroppedAndLogged) {
    auto r = emit_json_value(*sink, "clip-saved", [] () -> Json {
        throw std::runtime_error("bad float");
    });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "payload did not serialize: bad float");
    EXPECT_TRUE(sink->events.empty());
    // The drop is looked for in the newest ring line, so nothing else may log between the emit and
    // this snapshot.
    const auto ring = log_ring_snapshot();
    ASSERT_FALSE(ring.empty());
    EXPECT_NE(ring.back().find("events: dropping 'clip-saved' — payload did not serialize: bad float"),
              std::string::npos);
}

TEST_F(EventSinkTest, TapsRunInRegistrationOrderUntilCleared) {
    // Both taps hold `seen` by reference, so they must be cleared before it goes out of scope.
    std::vector<std::string> seen;
    register_event_tap([&](std::string_view name, const Json& payload) {
        seen.push_back("a:" + std::string(name) + ":" + payload_string(payload, "k"));
    });
    register_event_tap([&](std::string_view name, const Json&) { seen.push_back("b:" + std::string(name)); });
    run_event_taps("one", Json{{"k", "v"}});
    // Here k is a number, and `payload_string` gives empty text for it, hence `a:two:` with
    // nothing after the colon.
    run_event_taps("two", Json{{"k", 3}});
    EXPECT_EQ(seen, (std::vector<std::string>{"a:one:v", "b:one", "a:two:", "b:two"}));
    clear_event_taps_for_tests();
    // With the taps gone this adds nothing, and the count stays at two events times two taps.
    run_event_taps("three", nullptr);
    EXPECT_EQ(seen.size(), 4u);
}

}  // namespace
}  // namespace vantle
