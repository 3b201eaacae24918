/*
 * Keeps a client thread connected to the game's local JSON stream and turns its messages into
 * events for the local player. Received bytes go through a splitter that yields whole JSON values,
 * and rl_handle_message applies each one to an RlMatchState that belongs to the thread alone. A
 * goal can show up both in the statistics and in a goal message, in either order, so two counters
 * in that state pair them to give one event. The engine thread starts and joins the client and
 * reads a separate status block under its mutex.
 */
#include "autoclip/sources/rl.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <thread>

#include "autoclip/integrations.h"
#include "autoclip/sources/http_response.h"
#include "autoclip/sources/loopback_socket.h"
#include "autoclip/sources/rl_setup.h"
#include "autoclip/sources/rl_stream.h"
#include "json/reader.h"
#include "core/log.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle::autoclip {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr std::uint16_t kRlDefaultPort = 49123;

const Json* rl_member(const Json& o, const char* key) {
    if (!o.is_object()) return nullptr;
    auto it = o.find(key);
    return it == o.end() ? nullptr : &*it;
}

// Takes integers only: 3.0, "3" and -1 all give none, which callers turn into 0 or skip.
std::optional<std::uint64_t> rl_uint(const Json& o, const char* key) {
    const Json* v = rl_member(o, key);
    if (!v || !v->is_number_integer()) return std::nullopt;
    if (v->is_number_unsigned()) return v->get<std::uint64_t>();
    const auto i = v->get<std::int64_t>();
    if (i < 0) return std::nullopt;
    return static_cast<std::uint64_t>(i);
}

bool rl_true(const Json& o, const char* key) {
    const Json* v = rl_member(o, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::optional<std::string> rl_string(const Json& o, const char* key) {
    const Json* v = rl_member(o, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

AutoEvent rl_event(std::string label, std::uint8_t kind, std::uint32_t priority, std::uint64_t at_ms,
                   std::uint32_t count = 0) {
    AutoEvent e;
    e.label = std::move(label);
    e.kind = kind;
    e.priority = priority;
    e.at_ms = at_ms;
    e.count = count;
    return e;
}

// Overtime comes first, so a third goal scored in overtime is "Overtime winner" and not "Hat
// trick".
AutoEvent goal_record(const RlMatchState& m, std::uint64_t goal_number, std::uint64_t at_ms, std::uint32_t count) {
    if (m.overtime) return rl_event("Overtime winner", RlGoal, 50, at_ms, count);
    if (goal_number == 3) return rl_event("Hat trick", RlGoal, 40, at_ms, count);
    return rl_event("Goal", RlGoal, 30, at_ms, count);
}

// False while the player is unknown or the name is missing, so callers may pass a null pointer.
bool player_matches(const RlMatchState& m, const Json* v) {
    return m.player_name && v && v->is_string() && v->get_ref<const std::string&>() == *m.player_name;
}

// Compares each player's totals with those of the previous update and reports only the local
// player's rises. Goals are not sent from here; they are queued for goal_scored or the 3 s flush
// in rl_handle_message.
void update_state(RlMatchState& m, const Json& data, std::uint64_t now_ms, std::vector<AutoEvent>& out) {
    static const Json kEmpty = Json::object();
    const Json* game = rl_member(data, "Game");
    const Json& g = game ? *game : kEmpty;
    // The camera target is taken as the local player only outside replays, since a replay may show
    // someone else. The last name stays when there is no target.
    if (!rl_true(g, "bReplay") && !m.in_replay && rl_true(g, "bHasTarget"))
        if (const Json* target = rl_member(g, "Target"))
            if (auto name = rl_string(*target, "Name"); name && !name->empty()) m.player_name = *name;
    m.overtime = rl_true(g, "bOvertime");
    const Json* players = rl_member(data, "Players");
    if (!players || !players->is_array()) return;
    for (const auto& p : *players) {
        const std::string name = rl_string(p, "Name").value_or("");
        std::string key = rl_string(p, "PrimaryId").value_or("");
        // Players without an id are told apart by name, or they would all share the empty key.
        if (key.empty()) key = name;
        RlStats now{rl_uint(p, "Goals").value_or(0), rl_uint(p, "Assists").value_or(0),
                    rl_uint(p, "Saves").value_or(0), rl_uint(p, "Demos").value_or(0)};
        // Totals are stored for all players, even before the local name is known, so a baseline is
        // ready when it is. A player seen for the first time only sets one, so joining in
        // mid-match does not replay old goals.
        std::optional<RlStats> before;
        if (auto it = m.stats.find(key); it != m.stats.end()) before = it->second;
        m.stats[key] = now;
        if (!m.player_name || name != *m.player_name) continue;
        if (auto team = rl_uint(p, "TeamNum")) {
            m.team = *team;
            m.team_known = true;
        }
        if (!before) continue;
        // Each new goal first uses up a goal message that came ahead of it; the others wait for
        // theirs. From 1 to 3 with one announced, the first is settled and the second is queued. A
        // total that falls adds nothing.
        for (std::uint64_t g2 = before->goals; g2 < now.goals; ++g2) {
            if (m.announced_goals > 0) --m.announced_goals;
            else m.pending_goals.push_back(now_ms);
        }
        // A rise of two or more between updates still gives one event, unlike goals.
        if (now.assists > before->assists) out.push_back(rl_event("Assist", RlAssist, 15, now_ms));
        if (now.saves > before->saves) out.push_back(rl_event("Save", RlSave, 12, now_ms));
        if (now.demos > before->demos) out.push_back(rl_event("Demo", RlDemo, 11, now_ms));
    }
}

// Sends the goal at once, dated by the oldest waiting rise in the statistics if there is one: a
// rise at 10000 and a message at 10400 give an event at 10000. Otherwise it notes the goal as
// announced, so that update_state does not queue it again.
void goal_scored(RlMatchState& m, const Json& data, std::uint64_t now_ms, std::vector<AutoEvent>& out) {
    std::uint64_t at = now_ms;
    if (!m.pending_goals.empty()) {
        at = m.pending_goals.front();
        m.pending_goals.pop_front();
    } else {
        ++m.announced_goals;
    }
    double speed = 0;
    if (const Json* s = rl_member(data, "GoalSpeed"); s && s->is_number()) speed = s->get<double>();
    // Written as a negation so that NaN becomes 0 along with negative speeds.
    if (!(speed >= 0)) speed = 0;
    // 2500 becomes 90, while 250 and less stay as they are.
    if (speed > 250) speed *= 0.036;
    // Raised before goal_record is called, so the third goal is passed as number 3.
    ++m.goal_count;
    const double rounded = std::round(speed);
    // Converting a double beyond the 32-bit range is undefined, hence the clamp before the cast.
    const auto count = rounded >= 4294967295.0 ? 4294967295u : static_cast<std::uint32_t>(rounded);
    out.push_back(goal_record(m, m.goal_count, at, count));
}

// Sleeps `slices` times 100 ms; false when the stop flag ended it early.
bool pause_slices(const std::atomic<bool>& stop, int slices) {
    for (int i = 0; i < slices; ++i) {
        if (stop.load()) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return !stop.load();
}

// The outer loop connects and the inner one reads until the peer closes or an error occurs. The
// match state lives outside both, so after a reconnect within the same match the old totals still
// serve as the baseline.
void rl_client_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<RlStatus> status, AutoEventSink sink,
                    std::uint16_t port) {
    RlMatchState m;
    JsonStreamSplitter splitter;
    std::vector<Json> values;
    std::vector<AutoEvent> out;
    std::vector<char> piece(16384);
    bool last_failed = false;
    while (!stop->load()) {
        auto sock = connect_loopback(port, std::chrono::seconds(1));
        if (!sock.ok()) {
            {
                std::lock_guard<std::mutex> lk(status->mu);
                status->connected = false;
                status->error = sock.error();
            }
            // Only the first failure in a row is logged; otherwise a game with the interface off
            // would add a line about every three seconds.
            if (!last_failed) write_log_line("autoclip: Rocket League not answering yet: " + sock.error());
            last_failed = true;
            pause_slices(*stop, 30);
            continue;
        }
        last_failed = false;
        // The receive time-out makes recv return every 500 ms on a silent stream, so the stop flag
        // is looked at; 0 leaves sending without a limit.
        set_socket_timeouts(sock->get(), std::chrono::milliseconds(500), std::chrono::milliseconds(0));
        {
            std::lock_guard<std::mutex> lk(status->mu);
            status->connected = true;
            status->error.reset();
        }
        // Half a message left from the last connection would garble the first one of this
        // connection.
        splitter.clear();
        while (!stop->load()) {
            const ssize_t n = ::recv(sock->get(), piece.data(), piece.size(), 0);
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
            // 0 means the game closed the stream; other errors also lead to a reconnect after one
            // second.
            if (n <= 0) break;
            values.clear();
            splitter.feed(std::string_view(piece.data(), static_cast<std::size_t>(n)), values);
            const std::uint64_t now_ms = wall_ms_now();
            for (const auto& v : values) {
                out.clear();
                rl_handle_message(m, v, now_ms, out);
                for (auto& ev : out) sink.send_event(std::move(ev));
            }
            std::lock_guard<std::mutex> lk(status->mu);
            status->last_data_ms = now_ms;
            status->player = m.player_name;
        }
        {
            std::lock_guard<std::mutex> lk(status->mu);
            status->connected = false;
        }
        pause_slices(*stop, 10);
    }
    std::lock_guard<std::mutex> lk(status->mu);
    status->connected = false;
}

}  // namespace

// Totals, queued goals and the goal number belong to one match and must go together: an old
// baseline would turn the next match's totals into false rises. The name stays because the player
// remains the same.
void RlMatchState::reset() {
    team_known = false;
    team = 0;
    pending_goals.clear();
    announced_goals = 0;
    match_id.reset();
    stats.clear();
    goal_count = 0;
    in_replay = false;
    overtime = false;
}

std::uint16_t rl_port(const std::optional<fs::path>& config_dir) {
    if (const char* env = std::getenv("VANTLE_AUTOCLIP_RL_PORT"))
        if (auto p = parse_port_text(env)) return *p;
    if (!config_dir) return kRlDefaultPort;
    auto text = read_small_file(*config_dir / "TAStatsAPI.ini", 4 << 20);
    // The second file is read only when the first cannot be. A first file that has no valid Port
    // leads to the default, not to the second file.
    if (!text.ok()) text = read_small_file(*config_dir / "DefaultStatsAPI.ini", 4 << 20);
    if (!text.ok()) return kRlDefaultPort;
    if (auto v = stats_ini_get(*text, "Port"))
        if (auto p = parse_port_text(*v)) return *p;
    return kRlDefaultPort;
}

// Expects messages in stream order. Overdue goals are flushed first, before a new match id can
// reset the state, so they still get the old match's numbers.
void rl_handle_message(RlMatchState& m, const Json& message, std::uint64_t now_ms, std::vector<AutoEvent>& out) {
    const auto event = message.is_object() ? rl_string(message, "Event") : std::nullopt;
    if (event != std::optional<std::string>("UpdateState")) autoclip_debug_dump("rl", message);

    // Goals the statistics showed without a goal message within 3 s.
    std::uint64_t flushed = 0;
    while (!m.pending_goals.empty()) {
        const std::uint64_t t = m.pending_goals.front();
        // The queue is oldest first, so the first goal younger than 3 s ends the search. The check
        // runs only when a message arrives.
        if ((now_ms > t ? now_ms - t : 0) < 3000) break;
        m.pending_goals.pop_front();
        // With two goals counted and one overdue, this is number 3, a hat trick. The speed is
        // unknown without the goal message, so the count is 0.
        out.push_back(goal_record(m, m.goal_count + flushed + 1, t, 0));
        ++flushed;
    }
    m.goal_count += flushed;

    if (!event) return;
    const Json* raw = rl_member(message, "Data");
    if (!raw) return;
    Json parsed;
    // Data may be an object or a string that holds JSON; parsed is declared outside the block
    // because data refers to it until the end.
    if (raw->is_string()) {
        auto r = json::parse_json(raw->get_ref<const std::string&>());
        if (!r.ok()) return;
        parsed = std::move(*r);
        raw = &parsed;
    }
    const Json& data = *raw;
    // The first id seen also differs from the empty one and resets. Messages without an id stay
    // with the current match.
    if (auto guid = rl_string(data, "MatchGuid"); guid && !guid->empty() && guid != m.match_id) {
        m.reset();
        m.match_id = *guid;
    }
    const std::string& ev = *event;
    if (ev == "UpdateState") {
        update_state(m, data, now_ms, out);
    } else if (ev == "GoalScored") {
        if (const Json* scorer = rl_member(data, "Scorer"); scorer && player_matches(m, rl_member(*scorer, "Name")))
            goal_scored(m, data, now_ms, out);
    } else if (ev == "StatfeedEvent") {
        const Json* target = rl_member(data, "MainTarget");
        if (target && player_matches(m, rl_member(*target, "Name"))) {
            const auto name = rl_string(data, "EventName");
            // These come on top of the plain save or goal event for the same play, with a higher
            // priority than an ordinary "Save" or "Goal".
            if (name == std::optional<std::string>("EpicSave")) out.push_back(rl_event("Epic save", RlEpicSave, 25, now_ms));
            else if (name == std::optional<std::string>("AerialGoal"))
                out.push_back(rl_event("Aerial goal", RlAerialGoal, 35, now_ms));
        }
    } else if (ev == "MatchEnded") {
        // Without team_known, the default team 0 would claim a win whenever team 0 wins.
        if (auto winner = rl_uint(data, "WinnerTeamNum"); winner && m.team_known && *winner == m.team)
            out.push_back(rl_event("Victory", RlWin, 26, now_ms));
    } else if (ev == "GoalReplayStart") {
        // Stops update_state from taking the camera target as the player until play resumes.
        m.in_replay = true;
    } else if (ev == "GoalReplayEnd" || ev == "CountdownBegin" || ev == "RoundStarted") {
        m.in_replay = false;
    } else if (ev == "MatchDestroyed") {
        m.reset();
    }
}

RlSource::RlSource() = default;
RlSource::~RlSource() { stop(); }

// The port is worked out again on each poll, so a changed setting replaces the running client. If
// the thread cannot start, running_ stays empty and the next poll tries again.
void RlSource::poll(const AutoContext& ctx) {
    if (ctx.running() != Rl || !ctx.title_on(Rl)) return stop();
    std::optional<fs::path> dir;
    const auto setup = integration_status_of(Rl);
    if (!setup.folders.empty()) dir = setup.folders.front();
    else if ((*ctx.game)->exe_path) {
        static const auto integration = make_rl_integration();
        dir = integration->dir_for_exe(*(*ctx.game)->exe_path);
    }
    const std::uint16_t port = rl_port(dir);
    if (running_ && running_->port != port) stop();
    if (running_) return;
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto status = std::make_shared<RlStatus>();
    auto t = spawn_named_thread("autoclip-rl", [stop_flag, status, sink = ctx.sink, port] {
        rl_client_loop(stop_flag, status, sink, port);
    });
    if (!t.ok()) return;
    running_ = Running{stop_flag, status, std::move(*t), port};
    write_log_line(fmt::format("autoclip: Rocket League client for 127.0.0.1:{}", port));
}

// Blocks until the client has ended, which can take about a second if it is waiting in a connect.
// The status mutex must not be held here, as the client locks it on its way out.
void RlSource::stop() {
    if (!running_) return;
    running_->stop->store(true);
    running_->thread.join();
    running_.reset();
    write_log_line("autoclip: Rocket League client stopped");
}

void RlSource::status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) {
    SourceStatus& s = next_status_entry(out, used, Rl);
    bool connected = false, receiving = false, local_seen = false;
    std::optional<std::string> error;
    if (running_) {
        std::lock_guard<std::mutex> lk(running_->status->mu);
        connected = running_->status->connected;
        // Data from the last 10 s counts as receiving; a clock set back gives age 0 instead of
        // wrapping.
        if (auto last = running_->status->last_data_ms) receiving = (now_ms > *last ? now_ms - *last : 0) < 10000;
        local_seen = running_->status->player.has_value();
        if (!connected) error = running_->status->error;
    }
    s.member("polling") = StatusMember::flag("polling", running_.has_value());
    s.member("connected") = StatusMember::flag("connected", connected);
    s.member("receiving") = StatusMember::flag("receiving", receiving);
    s.member("local_seen") = StatusMember::flag("local_seen", local_seen);
    s.member("error") = StatusMember::text_or_null("error", error);
}

}  // namespace vantle::autoclip
