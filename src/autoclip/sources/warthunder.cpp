/*
 * Turns the game's local HUD message feed into kill, death and crash events for one named player.
 * WtSource::poll starts a detached thread per game process and player name, and that thread calls
 * wt_poll_once about once a second through the given fetch function. Message ids tell new messages
 * from old ones, so the first reply only sets a baseline. The WtWatcher stays inside the thread,
 * while WtStatus, behind its mutex, is what status() reads.
 */
#include "autoclip/sources/warthunder.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "autoclip/sources/loopback_socket.h"
#include "json/reader.h"
#include "library/unicode_lower.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/threads.h"

namespace vantle::autoclip {

using json::Json;

namespace {

AutoEvent wt_event(std::string label, std::uint8_t kind, std::uint32_t priority, std::uint64_t hold,
                   std::uint32_t count, std::uint64_t at_ms) {
    AutoEvent e;
    e.label = std::move(label);
    e.kind = kind;
    e.priority = priority;
    e.hold_ms = hold;
    e.count = count;
    e.at_ms = at_ms;
    return e;
}

std::string multikill_label(std::uint32_t n) {
    if (n == 2) return "Double kill";
    if (n == 3) return "Triple kill";
    return fmt::format("{} kills", n);
}

void wt_watch_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WtStatus> status, AutoEventSink sink,
                   WtFetch fetch, std::string player_key) {
    WtWatcher w;
    w.player_key = std::move(player_key);
    std::vector<AutoEvent> out;
    while (!stop->load()) {
        out.clear();
        wt_poll_once(w, *status, fetch, wall_ms_now(), out);
        for (auto& ev : out) sink.send_event(std::move(ev));
        // 20 naps of 50 ms make the second between polls, so a stop does not wait it out.
        for (int i = 0; i < 20 && !stop->load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace

std::uint16_t wt_port() { return port_from_env("VANTLE_AUTOCLIP_WT_PORT", 8111); }

// Keeps the last word, cuts it at '@' and lowers it: "[ABC] Pilot@x" becomes "pilot". The
// configured name and the names in messages both pass through here, so a clan tag or suffix on
// either side does not matter. Blank text gives an empty key.
std::string wt_name_key(std::string_view t) {
    const std::u32string u = text::to_u32(text::is_valid_utf8(t) ? std::string(t) : text::lossy_utf8(t));
    std::size_t end = u.size();
    while (end > 0 && text::is_unicode_whitespace(u[end - 1])) --end;
    std::size_t begin = end;
    while (begin > 0 && !text::is_unicode_whitespace(u[begin - 1])) --begin;
    std::string word;
    for (std::size_t i = begin; i < end && u[i] != U'@'; ++i) text::append_utf8(word, u[i]);
    return unicode_lower(word);
}

bool wt_names_player(std::string_view fragment, std::string_view player_key) {
    std::string_view f = text::trim(fragment);
    if (!f.empty() && f.back() == ')') {
        int depth = 0;
        // Walks back to the bracket that matches the last ')', so nested ones go as a whole:
        // "Pilot (Tank (late))" becomes "Pilot". Without a match the text stays as it is.
        for (std::size_t i = f.size(); i-- > 0;) {
            if (f[i] == ')') ++depth;
            else if (f[i] == '(' && --depth == 0) {
                f = text::trim(f.substr(0, i));
                break;
            }
        }
    }
    return wt_name_key(f) == player_key;
}

Result<HttpResponse> wt_get(std::string_view path) {
    const std::uint16_t port = wt_port();
    auto sock = connect_loopback(port, std::chrono::milliseconds(400));
    if (!sock.ok()) return std::move(sock).take_error();
    set_socket_timeouts(sock->get(), std::chrono::milliseconds(1500), std::chrono::milliseconds(1500));
    const std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
    // MSG_NOSIGNAL turns a closed connection into an error instead of a SIGPIPE that would end the
    // process. A partial send counts as failed.
    if (::send(sock->get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size()))
        return Err(errno_text(errno));
    std::string buf;
    char piece[16384];
    for (;;) {
        const ssize_t n = ::recv(sock->get(), piece, sizeof piece, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return Err(errno_text(errno));
        if (n == 0) break;
        buf.append(piece, static_cast<std::size_t>(n));
        // Checked after each piece, so the buffer passes the limit by at most one piece of 16 KiB.
        if (buf.size() > kWtReplyLimit) return Err("response too large");
    }
    return parse_http_response(buf);
}

void wt_poll_once(WtWatcher& w, WtStatus& status, const WtFetch& fetch, std::uint64_t now_ms,
                  std::vector<AutoEvent>& out) {
    // Asks for messages after the last id. The first poll, and the one after 30 quiet polls, ask
    // from 0 to get the whole list.
    const std::uint64_t ask = w.have_last && w.quiet_polls < 30 ? w.last_id : 0;
    // Only the connected flag changes on failure. The watcher keeps its ids and quiet count, so
    // the next good reply carries on from the same place.
    auto failed = [&] {
        std::lock_guard<std::mutex> lk(status.mu);
        status.connected = false;
    };
    auto r = fetch(fmt::format("/hudmsg?lastEvt=0&lastDmg={}", ask));
    if (!r.ok() || r->status != 200) return failed();
    auto doc = json::parse_json(r->body);
    if (!doc.ok()) return failed();
    // A reply without a damage list is still a good one and counts as a quiet poll.
    const Json* damage = nullptr;
    if (doc->is_object())
        if (auto it = doc->find("damage"); it != doc->end() && it->is_array()) damage = &*it;
    if (damage && !damage->empty()) autoclip_debug_dump("wt", *doc);
    auto id_of = [](const Json& e) -> std::optional<std::uint64_t> {
        if (!e.is_object()) return std::nullopt;
        auto it = e.find("id");
        // Entries without a whole, non-negative id are ignored, both for the maximum and for
        // events.
        if (it == e.end() || !it->is_number_integer()) return std::nullopt;
        if (it->is_number_unsigned()) return it->get<std::uint64_t>();
        const auto v = it->get<std::int64_t>();
        if (v < 0) return std::nullopt;
        return static_cast<std::uint64_t>(v);
    };
    std::optional<std::uint64_t> max_id;
    if (damage)
        for (const auto& e : *damage)
            if (auto id = id_of(e); id && (!max_id || *id > *max_id)) max_id = id;

    // After 30 quiet polls the whole list came: a maximum below ours means the game
    // started its numbering again, and the new list is the baseline.
    bool renumbered = false;
    // With a last id of 500, a full list ending at 12 shows the restart. If the maximum is not
    // lower, the list is handled as usual and only ids above 500 are taken.
    if (w.have_last && w.quiet_polls > 29) {
        w.quiet_polls = 0;
        renumbered = max_id && *max_id < w.last_id;
    }
    // What was in the feed before watching began gives no events; an empty list sets the baseline
    // to 0.
    if (!w.have_last) {
        w.have_last = true;
        w.last_id = max_id.value_or(0);
    } else if (renumbered) {
        w.last_id = *max_id;
        w.streak = 0;
    } else {
        // Ids are compared with the value from before the loop, so order within a list does not
        // matter: after 10, a list of 12 then 11 yields both.
        const std::uint64_t start_id = w.last_id;
        bool took = false;
        if (damage)
            for (const auto& e : *damage) {
                const auto id = id_of(e);
                if (!id || *id <= start_id) continue;
                // Any new id ends the quiet run, even if its message gives no event.
                took = true;
                if (*id > w.last_id) w.last_id = *id;
                auto m = e.find("msg");
                if (m == e.end() || !m->is_string()) continue;
                const std::string_view msg = text::trim(m->get_ref<const std::string&>());
                constexpr std::string_view kCrashed = " has crashed.";
                if (text::char_count(msg) >= 13 && msg.ends_with(kCrashed)) {
                    if (wt_names_player(msg.substr(0, msg.size() - kCrashed.size()), w.player_key)) {
                        w.local_seen = true;
                        out.push_back(wt_event("Crashed", WtCrash, 2, 0, 0, now_ms));
                    }
                    // A crash line is finished here whoever it names, so it is not also searched
                    // for the verbs below.
                    continue;
                }
                std::string_view verb = " shot down ";
                auto at = msg.find(verb);
                if (at == std::string_view::npos) {
                    verb = " destroyed ";
                    at = msg.find(verb);
                }
                if (at == std::string_view::npos) continue;
                // The text before the verb names who did it, the text after it who was hit. The
                // player is looked for on the left first, so one message never gives both a kill
                // and a death.
                if (wt_names_player(msg.substr(0, at), w.player_key)) {
                    w.local_seen = true;
                    const std::uint64_t since = now_ms > w.last_kill_ms ? now_ms - w.last_kill_ms : 0;
                    // The 12 seconds run from the previous kill, not the first: kills at 0, 10 and
                    // 20 s count 1, 2, 3, and one at 33 s starts again at 1. Kills in the same
                    // reply share one time and so count together.
                    w.streak = w.streak > 0 && since <= 12000 ? w.streak + 1 : 1;
                    w.last_kill_ms = now_ms;
                    out.push_back(wt_event("Kill", WtKill, 10, 12000, 0, now_ms));
                    // Sent in addition to the plain kill, with a priority that grows with the
                    // streak: 22 for two, 23 for three.
                    if (w.streak >= 2)
                        out.push_back(wt_event(multikill_label(w.streak), WtMultikill, w.streak + 20, 12000, w.streak, now_ms));
                } else if (wt_names_player(msg.substr(at + verb.size()), w.player_key)) {
                    w.local_seen = true;
                    out.push_back(wt_event("Destroyed", WtDeath, 3, 0, 0, now_ms));
                }
            }
        if (took) w.quiet_polls = 0;
        else if (w.quiet_polls <= 29) ++w.quiet_polls;
    }
    // Locked only now, after the fetch and the parsing, so a slow reply does not hold up status().
    std::lock_guard<std::mutex> lk(status.mu);
    status.last_data_ms = now_ms;
    status.connected = true;
    status.local_seen = w.local_seen;
}

WtSource::WtSource(WtFetch fetch) : fetch_(std::move(fetch)) {
    // An empty function means the real HTTP request.
    if (!fetch_) fetch_ = [](std::string_view path) { return wt_get(path); };
}

WtSource::~WtSource() { stop(); }

void WtSource::poll(const AutoContext& ctx) {
    const std::string name = ctx.wt_name ? std::string(text::trim(*ctx.wt_name)) : std::string();
    // Set before the early return, so the missing name is reported even while the game is not
    // running.
    needs_name_ = ctx.title_on(Wt) && name.empty();
    if (ctx.running() != Wt || !ctx.title_on(Wt) || name.empty()) return stop();
    const std::uint32_t pid = (*ctx.game)->pid;
    // A new name needs a new thread, since the key is fixed when the thread starts.
    if (running_ && running_->pid == pid && running_->name == name) return;
    stop();
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    // Each thread gets its own status, so an old one still finishing a request cannot write into
    // the new one's.
    auto status = std::make_shared<WtStatus>();
    auto t = spawn_named_thread("autoclip-wt", [stop_flag, status, sink = ctx.sink, fetch = fetch_,
                                                key = wt_name_key(name)] {
        wt_watch_loop(stop_flag, status, sink, fetch, key);
    });
    // running_ stays empty, so the next poll tries again.
    if (!t.ok()) return;
    t->detach();
    running_ = Running{name, stop_flag, pid, status};
}

void WtSource::stop() {
    if (!running_) return;
    // Does not wait for the thread, which ends after the poll it is in and keeps its shared state
    // alive until then.
    running_->stop->store(true);
    running_.reset();
}

void WtSource::status(std::uint64_t now_ms, std::vector<SourceStatus>& out, std::size_t& used) {
    SourceStatus& s = next_status_entry(out, used, Wt);
    bool connected = false, receiving = false, local_seen = false;
    if (running_) {
        std::lock_guard<std::mutex> lk(running_->status->mu);
        connected = running_->status->connected;
        local_seen = running_->status->local_seen;
        // Data counts as fresh for under 10 seconds: with the last at 5000 ms, 14999 is receiving
        // and 15000 is not. A clock that went back counts as no time passed.
        if (auto last = running_->status->last_data_ms)
            receiving = (now_ms > *last ? now_ms - *last : 0) < 10000;
    }
    s.member("needs_name") = StatusMember::flag("needs_name", needs_name_);
    s.member("polling") = StatusMember::flag("polling", running_.has_value());
    s.member("connected") = StatusMember::flag("connected", connected);
    s.member("receiving") = StatusMember::flag("receiving", receiving);
    s.member("local_seen") = StatusMember::flag("local_seen", local_seen);
}

}  // namespace vantle::autoclip
