/*
 * Fetches the sound that a simulated output recorded, by asking the machine's control socket for
 * it, and compares it with an expected sound. Polling waits for enough samples before the final
 * read, and both sides lose their silent tails before a sample-by-sample comparison.
 */
#include "e2e/chime_fixture.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "json/writer.h"
#include "util/text.h"

namespace vantle::testing {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

std::vector<float> trimmed(std::vector<float> v) {
    while (!v.empty() && v.back() == 0.0f) v.pop_back();
    return v;
}

void expect_same_sound(const std::vector<float>& got, const std::vector<float>& sound, float gain,
                       const std::string& what) {
    std::vector<float> want = trimmed(sound);
    for (float& v : want) v *= gain;
    const std::vector<float> heard = trimmed(got);
    ASSERT_EQ(heard.size(), want.size()) << what;
    for (std::size_t i = 0; i < want.size(); ++i) ASSERT_EQ(heard[i], want[i]) << what << " sample " << i;
    // 48000 / 100 * 2 is 960 values, or 10 ms of stereo at 48 kHz.
    EXPECT_LT(got.size() - heard.size(), 48000u / 100 * 2) << what << ": only the last block's rest is silent";
}

std::vector<float> output_recorded(const fs::path& root, const std::string& output) {
    const Json r = sim_control(root / "sim.sock", Json{{"op", "audio.output_record"}, {"name", output}});
    // A refused request reads as an empty recording, so a caller that polls simply tries again.
    if (!r.is_object() || !r.value("ok", false)) return {};
    const auto bytes = text::base64_decode(r["data_base64"].get<std::string>());
    if (!bytes) return {};
    std::vector<float> v(bytes->size() / 4);
    if (!v.empty()) std::memcpy(v.data(), bytes->data(), v.size() * 4);
    return v;
}

std::vector<float> output_recording_of(const fs::path& root, const std::string& output, std::size_t samples) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // At the deadline the wait ends without an error; the short recording then fails the caller's
    // comparison.
    while (output_recorded(root, output).size() < samples && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(1s);
    return output_recorded(root, output);
}

}  // namespace vantle::testing
