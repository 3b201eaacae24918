// The microphone level meter: while the user picks a microphone, a thread of its own
// (`vantle-mic-meter`) opens the chosen input device, keeps the highest peak of the
// delivered blocks and reports it about thirty times a second (`mic-level`), until it
// is stopped, replaced by a new meter, or 60 seconds have passed (`mic-meter-stopped`).
// It is independent of any recording and applies no processing. Start-up failures are
// the event `mic-meter-error`, since the command has already answered by then.
//
// Threads: the commands run on the command thread and hold the meter's slot briefly;
// the device's callback keeps the peak with an atomic maximum; the meter thread takes
// and clears it with an atomic swap, so no block's peak is lost between two events.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/event_sink.h"
#include "platform/audio.h"
#include "platform/platform.h"
#include "util/result.h"

namespace vantle::audio {

// How often the level is reported, and how long a meter runs at most.
inline constexpr auto MIC_METER_PERIOD = std::chrono::milliseconds(33);
inline constexpr auto MIC_METER_LIMIT = std::chrono::seconds(60);
// How long the meter waits for the user's answer when the system asks for the
// microphone permission.
inline constexpr std::uint64_t MIC_METER_PERMISSION_WAIT_SECONDS = 15;

// The peak of one delivered block as a fraction of full scale times 2^32 (1.0 gives
// 4294967295; a NaN never wins), raised into `peak` with an atomic maximum. Called on
// the device's callback thread: it allocates nothing and never waits.
void mic_peak_callback(const platform::InputData& block, std::atomic<std::uint32_t>& peak);

// `start_mic_meter`: signals a running meter to stop and starts a new one on the device
// `device` (none or empty: the system's default input). Fails only when the thread
// cannot be started ("spawn mic-meter thread: {}").
Status handle_start_mic_meter(std::shared_ptr<const platform::Platform> platform, std::optional<std::string> device,
                              SinkHandle sink);

// `stop_mic_meter`: tells the running meter, if any, to stop.
void handle_stop_mic_meter();

}  // namespace vantle::audio
