/*
 * Keeps one background thread connected to OBS on the configured port and publishes whether it is
 * streaming. start_obs_client compares the settings with the slot, joins an outdated thread and
 * starts a new one; run_obs_client then connects, waits and retries until its stop flag is set.
 * Within a connection, serve_connection does the handshake and reads messages, and
 * obs_apply_stream_status turns status replies into the shared stream state that
 * obs_emit_stream_state reports. `last_key` outlives single connections, so an unchanged condition
 * is not reported again.
 */
#include "integrations/obs/client.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/obs_stream_state.h"
#include "util/sha256.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::obs {

using json::Json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr const char* kStatusRequestId = "vantle-stream-status";
// The longest wait asked of one read; between reads the stop flag is looked at.
constexpr auto kReadStep = 500ms;
constexpr auto kPollEvery = 10s;
constexpr auto kRetryStopCheck = 250ms;

struct ObsClient {
    std::string password;
    std::shared_ptr<std::atomic<bool>> stop;
    Thread thread;
    std::uint16_t port = 0;
};

std::mutex g_slot_mu;
std::optional<ObsClient> g_slot;

void reset_stream_state() { set_obs_stream_state(ObsStreamState{}); }

// A clock set before the epoch gives 0, where the cast would turn a negative count into a huge
// one.
std::uint64_t wall_ms() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now_wall().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string string_member(const Json& obj, const char* key) {
    if (!obj.is_object()) return {};
    auto it = obj.find(key);
    return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool is_op(const Json& m, int op) {
    if (!m.is_object()) return false;
    auto it = m.find("op");
    return it != m.end() && it->is_number_integer() && it->get<std::int64_t>() == op;
}

// A message OBS owes within 5 seconds, read in half-second steps so that a stop is seen
// soon; `stopped` says the flag ended the wait.
ObsMessage read_owed(ObsConnection& conn, const std::atomic<bool>& stop, bool& stopped) {
    // One deadline for the whole wait: each step gets the smaller of 500 ms and what is left, so
    // the steps together still keep to the 5 seconds. At the deadline None comes back with
    // `stopped` untouched, which is how the caller tells silence from a stop.
    const auto deadline = Clock::now() + kObsSocketTimeout;
    while (!stop.load()) {
        const auto left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return ObsMessage::none();
        ObsMessage m = obs_read_message(conn, std::min<Clock::duration>(left, kReadStep));
        if (m.kind != ObsMessage::Kind::None) return m;
    }
    stopped = true;
    return ObsMessage::none();
}

// One connection from connect to its end; the failure text, or none when it ended by
// the stop flag.
std::optional<std::string> serve_connection(ObsConnection& conn, std::uint16_t port, const std::string& password,
                                            const std::atomic<bool>& stop, EventSink& sink, std::string& last_key) {
    auto opened = obs_connect(port, &stop);
    if (!opened.ok()) {
        // An empty error text is taken as a connect ended by the stop flag, not as a failure.
        if (opened.error().empty()) return std::nullopt;
        return opened.error();
    }
    conn = std::move(*opened);

    // Hello, within 5 seconds.
    bool stopped = false;
    ObsMessage hello = read_owed(conn, stop, stopped);
    if (stopped) return std::nullopt;
    if (hello.kind == ObsMessage::Kind::Failure) return hello.failure;
    if (hello.kind == ObsMessage::Kind::None) return "OBS stopped answering.";
    if (!is_op(hello.value, 0)) return "OBS did not say hello.";

    Json d = {{"rpcVersion", 1}, {"eventSubscriptions", 64}};
    const Json& hd = hello.value["d"];
    if (hd.is_object() && hd.contains("authentication")) {
        // OBS asks for a password by sending `authentication`; with none configured there is
        // nothing to answer with, so the attempt ends before identifying.
        if (password.empty()) return "OBS wants a password. Enter it in Settings.";
        const Json& auth = hd["authentication"];
        d["authentication"] =
            obs_auth_string(password, string_member(auth, "salt"), string_member(auth, "challenge"));
    }
    if (auto s = obs_send_json(conn.socket(), Json{{"op", 1}, {"d", std::move(d)}}); !s.ok()) return s.error();

    ObsMessage identified = read_owed(conn, stop, stopped);
    if (stopped) return std::nullopt;
    if (identified.kind == ObsMessage::Kind::None) return "OBS stopped answering.";
    if (identified.kind == ObsMessage::Kind::Failure) return identified.failure;
    if (!is_op(identified.value, 2)) return "OBS refused the password, or the connection.";

    // Only after the identified reply does the state count as connected. The emit below reports
    // "connected" before the status answer has been read; if OBS is already streaming, that answer
    // then brings "live".
    update_obs_stream_state([](ObsStreamState& s) { s.connected = true; });
    if (auto s = obs_request_stream_status(conn); !s.ok()) return s.error();
    obs_emit_stream_state(sink, last_key);

    auto last_request = Clock::now();
    while (!stop.load()) {
        ObsMessage m = obs_read_message(conn, kReadStep);
        if (m.kind == ObsMessage::Kind::Failure) return m.failure;
        if (m.kind == ObsMessage::Kind::None) {
            if (Clock::now() - last_request >= kPollEvery) {
                if (auto s = obs_request_stream_status(conn); !s.ok()) return s.error();
                last_request = Clock::now();
            }
            continue;
        }
        if (obs_apply_stream_status(m.value)) obs_emit_stream_state(sink, last_key);
        // A change of the stream is asked about at once (the poll timer stays).
        if (is_op(m.value, 5) && m.value["d"].is_object() &&
            string_member(m.value["d"], "eventType") == "StreamStateChanged") {
            if (auto s = obs_request_stream_status(conn); !s.ok()) return s.error();
        }
    }
    return std::nullopt;
}

}  // namespace

// Works in two rounds: password and salt are hashed and encoded, then that base64 text of 44
// characters, not the raw 32 bytes, is joined with the challenge and hashed again. The order of
// the parts matters, as OBS computes the same string to compare.
std::string obs_auth_string(std::string_view password, std::string_view salt, std::string_view challenge) {
    auto b64 = [](const Sha256Digest& d) {
        return text::base64_encode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
    };
    const std::string secret = b64(sha256(std::string(password) + std::string(salt)));
    return b64(sha256(secret + std::string(challenge)));
}

Status obs_request_stream_status(ObsConnection& c) {
    return obs_send_json(c.socket(),
                         Json{{"op", 6}, {"d", {{"requestType", "GetStreamStatus"}, {"requestId", kStatusRequestId}}}});
}

// Returns true only when the live flag or the start time changed. Replies to other requests and
// failed ones leave the state as it was, but a successful reply without usable `responseData`
// counts as not live.
bool obs_apply_stream_status(const Json& m) {
    if (!is_op(m, 7)) return false;
    const Json& d = m["d"];
    if (!d.is_object() || string_member(d, "requestId") != kStatusRequestId) return false;
    auto rs = d.find("requestStatus");
    if (rs == d.end() || !rs->is_object()) return false;
    auto result = rs->find("result");
    if (result == rs->end() || !result->is_boolean() || !result->get<bool>()) return false;

    bool live = false;
    std::optional<std::uint64_t> start;
    auto data = d.find("responseData");
    if (data != d.end() && data->is_object()) {
        auto active = data->find("outputActive");
        if (active != data->end() && active->is_boolean() && active->get<bool>()) {
            live = true;
            auto dur = data->find("outputDuration");
            if (dur != data->end() && (dur->is_number_unsigned() || (dur->is_number_integer() && dur->get<std::int64_t>() >= 0))) {
                const std::uint64_t duration = dur->get<std::uint64_t>();
                const std::uint64_t now = wall_ms();
                // OBS gives how long the output has run, so the start is counted back from now: at
                // 1000000 ms with 60000 ms running it is 940000. A duration beyond the clock gives
                // 0, not a wrapped value.
                start = duration > now ? 0 : now - duration;
            }
        }
    }
    return update_obs_stream_state([&](ObsStreamState& s) {
        // The computed start shifts a little with message delay, so starts less than 2 seconds
        // apart count as the same: 940000 and 941500 do, 940000 and 942000 do not. The stored
        // start then stays as it was.
        const bool same_start =
            (!start && !s.stream_started_at_ms) ||
            (start && s.stream_started_at_ms &&
             (*start > *s.stream_started_at_ms ? *start - *s.stream_started_at_ms : *s.stream_started_at_ms - *start) < 2000);
        s.connected = true;
        if (s.live == live && same_start) return false;
        s.live = live;
        s.stream_started_at_ms = start;
        return true;
    });
}

void obs_emit_stream_state(EventSink& sink, std::string& last_key) {
    const ObsStreamState s = obs_stream_state();
    std::string key = std::string(s.connected ? "true" : "false") + (s.live ? "true" : "false");
    // The key leaves out the start time, so a new start alone sends no event.
    if (key == last_key) return;
    last_key = std::move(key);
    (void)sink.emit("obs-state", Json{{"state", s.live ? "live" : "connected"}});
}

void run_obs_client(std::uint16_t port, std::string password, std::shared_ptr<std::atomic<bool>> stop,
                    SinkHandle sink) {
    std::chrono::seconds delay = 3s;
    std::string last_key;
    while (!stop->load()) {
        std::optional<std::string> failure;
        {
            ObsConnection conn;
            failure = serve_connection(conn, port, password, *stop, *sink, last_key);
        }  // closed here
        // Clears connected and live before the failure is told, so that a listener reading the
        // state on that event does not find the ended connection's values.
        reset_stream_state();
        if (failure) write_log_line("obs: " + *failure);
        // Sharing `last_key` with the stream reports means the same failure on repeated retries is
        // told once, while the next good connection has a different key and is told again.
        std::string key = "failed" + failure.value_or("");
        if (key != last_key) {
            last_key = std::move(key);
            (void)sink->emit("obs-state",
                             Json{{"state", "failed"}, {"message", failure ? Json(*failure) : Json(nullptr)}});
        }
        const auto until = Clock::now() + delay;
        while (!stop->load() && Clock::now() < until) std::this_thread::sleep_for(kRetryStopCheck);
        // The cap sits inside the doubling: waits run 3, 6, 12, 24, 48 and then 60 seconds from
        // there on.
        delay = 2 * std::min<std::chrono::seconds>(delay, 30s);
    }
}

void start_obs_client(const SinkHandle& sink, const StateHandle& state) {
    bool enabled = false, streamer = false;
    std::uint32_t raw_port = 0;
    std::string password;
    {
        auto st = lock_or_recover(*state);
        enabled = st->settings.obs_ws_enabled;
        streamer = st->settings.streamer_mode_enabled;
        raw_port = st->settings.obs_ws_port;
        password = st->settings.obs_ws_password;
    }
    const bool should_run = enabled && streamer;
    const auto port = static_cast<std::uint16_t>(std::clamp<std::uint32_t>(raw_port, 1, 65535));

    std::optional<ObsClient> old;
    {
        std::lock_guard lk(g_slot_mu);
        if (!g_slot && !should_run) return;
        if (g_slot && should_run && g_slot->port == port && g_slot->password == password) return;
        old = std::move(g_slot);
        // A moved-from optional still holds a value, so the slot must be reset to read as empty.
        g_slot.reset();
    }
    // The join is done without the lock so that obs_client_running is not held up. It must finish
    // before the new thread starts, as both write the same shared stream state.
    if (old) {
        old->stop->store(true);
        old->thread.join();
        reset_stream_state();
    }
    if (should_run) {
        auto stop = std::make_shared<std::atomic<bool>>(false);
        auto t = spawn_named_thread("vantle-obs", [port, password, stop, sink] { run_obs_client(port, password, stop, sink); });
        if (!t.ok()) {
            write_log_line("obs: could not start: " + t.error());
            return;
        }
        std::lock_guard lk(g_slot_mu);
        g_slot = ObsClient{password, stop, std::move(*t), port};
        return;
    }
    if (old) (void)sink->emit("obs-state", Json{{"state", "off"}});
}

bool obs_client_running() {
    std::lock_guard lk(g_slot_mu);
    return g_slot.has_value();
}

}  // namespace vantle::obs
