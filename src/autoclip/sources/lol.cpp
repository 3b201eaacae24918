/*
 * Asks the local League client for its event list about once a second and turns new entries that
 * concern the player into auto-clip events. `LolSource::poll` starts or stops one worker thread;
 * the worker repeats `lol_poll_once`, which learns the player's name, fetches the list and passes
 * it to `lol_derive_events` with the last id already handled. The poller's memory belongs to the
 * worker alone, while the status is shared with the source under its mutex. Stopping sets a flag
 * and then joins the worker.
 */
#include "autoclip/sources/lol.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <thread>

#include "autoclip/sources/loopback_socket.h"
#include "core/log.h"
#include "json/reader.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle::autoclip {

using json::Json;

namespace {

constexpr const char* kRefused = "only the local League client is trusted this way";

// What the certificate callback needs of the connection it checks.
struct VerifyNote {
    std::string server_name;
    // Set by the callback so that `lol_get_at` can report the refusal itself instead of a general
    // handshake error.
    bool refused = false;
};

// Takes the place of the library's chain check: the verdict rests on the server name in the note,
// and the certificate's contents are not read. The note comes through the connection's app data
// because the context is shared by all connections. A connection without a note is refused.
int loopback_only_verify(X509_STORE_CTX* store, void*) {
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* note = ssl ? static_cast<VerifyNote*>(SSL_get_app_data(ssl)) : nullptr;
    if (note && loopback_only_check(note->server_name).ok()) return 1;
    if (note) note->refused = true;
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
}

// Built once and shared read-only: the library's default suites and groups, TLS 1.2
// and 1.3, no client certificate, and the loopback rule in place of a trust store.
SSL_CTX* lol_tls_config() {
    // A local static is initialised once even if several threads arrive together. A null result is
    // kept too, so a failed creation is not tried again.
    static SSL_CTX* ctx = [] {
        SSL_CTX* c = SSL_CTX_new(TLS_client_method());
        if (!c) return c;
        SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
        // Lets a peer that closes without a close_notify count as a normal end of data instead of
        // a protocol error.
        SSL_CTX_set_options(c, SSL_OP_IGNORE_UNEXPECTED_EOF);
        // Peer verification must be on for a refusal by the callback to abort the handshake;
        // without it a TLS client would carry on regardless.
        SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(c, &loopback_only_verify, nullptr);
        return c;
    }();
    return ctx;
}

// The order matters: `SSL_get_error` inspects the thread's error queue, so it runs before the
// queue is emptied, and errno is read before other calls can change it. Callers zero errno before
// the TLS call, so a nonzero value here belongs to that call. The queue is cleared at the end to
// keep leftovers out of the next diagnosis.
std::string tls_error_text(SSL* ssl, int ret) {
    const int e = SSL_get_error(ssl, ret);
    if (e == SSL_ERROR_SYSCALL && errno != 0) return errno_text(errno);
    const unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code != 0) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        return buf;
    }
    if (e == SSL_ERROR_SYSCALL) return "connection closed";
    return fmt::format("TLS error {}", e);
}

// Frees the connection on every return path. `lol_get_at` declares it after the socket, so it is
// released first.
struct SslHandle {
    SSL* ssl = nullptr;
    ~SslHandle() {
        if (ssl) SSL_free(ssl);
    }
};

std::optional<std::int64_t> lol_int(const Json& o, const char* key) {
    auto it = o.find(key);
    if (it == o.end()) return std::nullopt;
    // Unsigned values are handled first so that one above INT64_MAX gives none instead of wrapping
    // to a negative id.
    if (it->is_number_unsigned()) {
        const auto u = it->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(u);
    }
    if (it->is_number_integer()) return it->get<std::int64_t>();
    return std::nullopt;
}

std::string lol_string(const Json& o, const char* key) {
    auto it = o.find(key);
    // A missing key and a value of another type both give an empty string, which `names_match`
    // never accepts as an event name.
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool lol_is_string(const Json& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->is_string();
}

AutoEvent lol_event(std::string label, std::uint8_t kind, std::uint32_t priority, std::uint64_t hold,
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

void lol_poll_loop(std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<LolStatus> status, AutoEventSink sink,
                   LolFetch fetch) {
    LolPoller p;
    std::vector<AutoEvent> out;
    while (!stop->load()) {
        out.clear();
        lol_poll_once(p, *status, fetch, wall_ms_now(), out);
        // Events go out after the poll has returned, so the status mutex is not held while the
        // sink runs.
        for (auto& ev : out) sink.send_event(std::move(ev));
        bool stopped = false;
        // The one-second pause is cut into ten slices of 100 ms, so a stop request during it is
        // noticed within about one slice.
        for (int i = 0; i < 10 && !stopped; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopped = stop->load();
        }
        if (stopped) break;
    }
    // The player and the last error stay in the status; only the two flags are cleared when the
    // worker ends.
    std::lock_guard<std::mutex> lk(status->mu);
    status->polling = false;
    status->connected = false;
}

}  // namespace

std::uint16_t lol_port() { return port_from_env("VANTLE_AUTOCLIP_LOL_PORT", 2999); }

Status loopback_only_check(std::string_view server_name) {
    // An exact text comparison: "localhost" is refused although it usually names the same machine.
    if (server_name == "127.0.0.1") return Ok();
    return Err(kRefused);
}

Result<HttpResponse> lol_get_at(std::uint16_t port, std::string_view path, std::string_view server_name) {
    auto sock = connect_loopback(port, std::chrono::milliseconds(800));
    if (!sock.ok()) return std::move(sock).take_error();
    // Set before the handshake so that a silent peer cannot hold up the TLS calls without limit.
    set_socket_timeouts(sock->get(), std::chrono::seconds(3), std::chrono::seconds(3));
    SSL_CTX* ctx = lol_tls_config();
    if (!ctx) return Err("TLS is not available");
    SslHandle h{SSL_new(ctx)};
    if (!h.ssl) return Err("TLS is not available");
    // Must outlive the handshake and be attached before `SSL_connect`, because the callback reads
    // and writes it through a plain pointer.
    VerifyNote note{std::string(server_name), false};
    SSL_set_app_data(h.ssl, &note);
    SSL_set_fd(h.ssl, sock->get());
    // Stale entries in the thread's error queue would make `SSL_get_error` misjudge this call, and
    // an old errno would be taken for its cause.
    ERR_clear_error();
    errno = 0;
    if (const int r = SSL_connect(h.ssl); r != 1) {
        if (note.refused) return Err(kRefused);
        return Err(tls_error_text(h.ssl, r));
    }
    const std::string req = fmt::format(
        "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nAccept: application/json\r\nConnection: close\r\n\r\n", path, port);
    std::size_t written = 0;
    errno = 0;
    if (const int r = SSL_write_ex(h.ssl, req.data(), req.size(), &written); r != 1 || written != req.size())
        return Err(tls_error_text(h.ssl, r));
    std::string buf;
    char piece[16384];
    for (;;) {
        std::size_t got = 0;
        errno = 0;
        const int r = SSL_read_ex(h.ssl, piece, sizeof piece, &got);
        if (r == 1) {
            buf.append(piece, got);
            // Checked after the append, so the buffer can pass the limit by at most one piece of
            // 16384 bytes before the reply is given up.
            if (buf.size() > kLolResponseLimit) return Err("response too large");
            continue;
        }
        const int e = SSL_get_error(h.ssl, r);
        if (e == SSL_ERROR_ZERO_RETURN) break;
        // A peer that closes without a close_notify ends the reply once something came.
        if (e == SSL_ERROR_SYSCALL && errno == 0 && !buf.empty()) break;
        return Err(tls_error_text(h.ssl, r));
    }
    return parse_http_response(buf);
}

Result<HttpResponse> lol_get(std::string_view path) { return lol_get_at(lol_port(), path, "127.0.0.1"); }

// Compares the whole names first, then only the parts before '#', since either side may lack the
// tag: "Ann#EU1" matches "ann". Case is ignored for ASCII letters only, and an empty event name
// matches nobody.
bool names_match(std::string_view event_name, std::string_view player) {
    std::string_view a = text::trim(event_name), b = text::trim(player);
    if (a.empty()) return false;
    if (a.size() == b.size() && text::iequals_ascii(a, b)) return true;
    auto before_tag = [](std::string_view s) {
        if (auto h = s.find('#'); h != std::string_view::npos) s = s.substr(0, h);
        return text::trim(s);
    };
    return text::iequals_ascii(before_tag(a), before_tag(b));
}

// Works in two passes. The first looks at the whole list, old entries included, to find the lowest
// kill id; the second reports only ids above `last_event_id`. With last id 5 and kills 3 and 7,
// the lowest is 3, so kill 7 gives "Kill" without "First blood".
void lol_derive_events(const Json& events, std::int64_t last_event_id, std::string_view player, std::uint64_t at_ms,
                       std::vector<AutoEvent>& out) {
    if (!events.is_array()) return;
    // The lowest champion kill's id (when `first_kill_known`): it counts as first blood
    // unless the game sent a first-blood event of its own. Two plain values, not an
    // optional, which g++ 12 at -O2 reads as possibly unset.
    bool first_kill_known = false;
    std::int64_t first_kill_id = 0;
    bool has_first_blood = false;
    for (const auto& e : events) {
        if (!e.is_object()) continue;
        const std::string name = lol_string(e, "EventName");
        if (name == "FirstBlood") has_first_blood = true;
        if (name == "ChampionKill")
            if (auto id = lol_int(e, "EventID"); id && (!first_kill_known || *id < first_kill_id)) {
                first_kill_id = *id;
                first_kill_known = true;
            }
    }
    // The game's own event wins over the guess, so one list does not yield first blood from both.
    if (has_first_blood) first_kill_known = false;

    for (const auto& e : events) {
        if (!e.is_object() || !lol_is_string(e, "EventName")) continue;
        const auto id = lol_int(e, "EventID");
        // Entries without a usable id are skipped, since there is no way to tell whether they were
        // handled before.
        if (!id || *id <= last_event_id) continue;
        const std::string name = lol_string(e, "EventName");
        const bool killer = names_match(lol_string(e, "KillerName"), player);
        if (name == "ChampionKill") {
            if (killer) {
                out.push_back(lol_event("Kill", LolKill, 10, 11000, 0, at_ms));
                if (first_kill_known && *id == first_kill_id)
                    out.push_back(lol_event("First blood", LolFirstBlood, 20, 11000, 0, at_ms));
            } else if (auto a = e.find("Assisters"); a != e.end() && a->is_array()) {
                // Reached only when the player is not the killer. The break keeps it to one assist
                // for each kill, even if the name is listed twice.
                for (const auto& s : *a)
                    if (s.is_string() && names_match(s.get<std::string>(), player)) {
                        out.push_back(lol_event("Assist", LolAssist, 8, 0, 0, at_ms));
                        break;
                    }
            }
        } else if (name == "FirstBlood") {
            if (lol_is_string(e, "Recipient") && names_match(lol_string(e, "Recipient"), player))
                out.push_back(lol_event("First blood", LolFirstBlood, 20, 11000, 0, at_ms));
        } else if (name == "Multikill") {
            const auto streak = lol_int(e, "KillStreak");
            // A streak below 2 passes this test but matches no branch below, so it reports
            // nothing. From 5 upwards everything is a pentakill.
            if (!killer || !streak || *streak < 0) continue;
            if (*streak == 2) out.push_back(lol_event("Double kill", LolMultikill, 40, 11000, 2, at_ms));
            else if (*streak == 3) out.push_back(lol_event("Triple kill", LolMultikill, 50, 11000, 3, at_ms));
            else if (*streak == 4) out.push_back(lol_event("Quadra kill", LolMultikill, 60, 31000, 4, at_ms));
            else if (*streak >= 5) out.push_back(lol_event("Pentakill", LolPentakill, 70, 11000, 0, at_ms));
        } else if (name == "Ace") {
            if (lol_is_string(e, "Acer") && names_match(lol_string(e, "Acer"), player))
                out.push_back(lol_event("Ace", LolAce, 35, 0, 0, at_ms));
        } else if (name == "TurretKilled") {
            if (killer) out.push_back(lol_event("Turret", LolTurret, 15, 0, 0, at_ms));
        } else if (name == "InhibKilled") {
            if (killer) out.push_back(lol_event("Inhibitor", LolInhib, 17, 0, 0, at_ms));
        } else if (name == "GameEnd") {
            // Needs no name check, because the result is read as the player's own.
            if (text::iequals_ascii(lol_string(e, "Result"), "win"))
                out.push_back(lol_event("Victory", LolWin, 26, 0, 0, at_ms));
        } else if (name == "DragonKill" || name == "HeraldKill" || name == "BaronKill" || name == "HordeKill" ||
                   name == "AtakhanKill") {
            if (!killer) continue;
            std::string objective;
            std::uint32_t prio = 0;
            if (name == "DragonKill") {
                const bool elder = text::iequals_ascii(lol_string(e, "DragonType"), "elder");
                objective = elder ? "Elder dragon" : "Dragon";
                prio = elder ? 32 : 25;
            } else if (name == "HeraldKill") {
                objective = "Rift Herald", prio = 22;
            } else if (name == "BaronKill") {
                objective = "Baron", prio = 30;
            } else if (name == "AtakhanKill") {
                objective = "Atakhan", prio = 28;
            } else {
                objective = "Voidgrub", prio = 18;
            }
            // The flag is accepted as a JSON boolean or as text such as "True"; anything else
            // counts as not stolen.
            bool stolen = false;
            if (auto s = e.find("Stolen"); s != e.end())
                stolen = (s->is_boolean() && s->get<bool>()) || (s->is_string() && text::iequals_ascii(s->get<std::string>(), "true"));
            // A steal ranks 16 above the plain objective: Baron goes from 30 to 46, past a double
            // kill at 40, while a Voidgrub goes from 18 to 34, just under an ace at 35.
            if (stolen) out.push_back(lol_event(objective + " steal", LolSteal, prio + 16, 0, 0, at_ms));
            else out.push_back(lol_event(objective, LolObjective, prio, 0, 0, at_ms));
        }
    }
}

void lol_poll_once(LolPoller& p, LolStatus& status, const LolFetch& fetch, std::uint64_t now_ms,
                   std::vector<AutoEvent>& out) {
    // Logs only the first failure of a run, so a client that is still loading does not fill the
    // log every second. The message is logged before it is moved into the status.
    auto fail = [&](std::string message) {
        if (!p.last_poll_failed) write_log_line("autoclip: League not answering yet: " + message);
        {
            std::lock_guard<std::mutex> lk(status.mu);
            status.connected = false;
            status.error = std::move(message);
        }
        p.last_poll_failed = true;
    };
    // Asked until it succeeds, then kept for the life of this poller. An empty name counts as a
    // failure, so the next poll asks again.
    if (!p.player_name) {
        auto r = fetch("/liveclientdata/activeplayername");
        if (!r.ok()) return fail(r.error());
        if (r->status != 200) return fail(fmt::format("the game answered {}", r->status));
        auto v = json::parse_json(r->body);
        std::string name;
        if (v.ok() && v->is_string()) name = std::string(text::trim(v->get<std::string>()));
        if (name.empty()) return fail("no active player");
        p.player_name = std::move(name);
    }
    auto r = fetch("/liveclientdata/eventdata");
    if (!r.ok()) return fail(r.error());
    if (r->status != 200) return fail(fmt::format("the game answered {}", r->status));
    auto doc = json::parse_json(r->body);
    if (!doc.ok()) return fail("unreadable events: " + doc.error());
    const Json* events = nullptr;
    if (doc->is_object())
        if (auto it = doc->find("Events"); it != doc->end() && it->is_array()) events = &*it;
    const std::size_t n = events ? events->size() : 0;
    // Dumps the document only when the number of events changes, not on every poll.
    if (n != p.dumped_count) {
        autoclip_debug_dump("lol", *doc);
        p.dumped_count = n;
    }
    if (events) {
        // Starts below zero so that an empty list leaves a baseline under id 0, and a first event
        // numbered 0 still counts as new.
        std::int64_t max_id = -1;
        for (const auto& e : *events)
            if (e.is_object())
                if (auto id = lol_int(e, "EventID"); id && *id > max_id) max_id = *id;
        // The first list only sets the baseline, so events from before the poller started are not
        // reported. Later, with last id 12 and a highest id of 14, events 13 and 14 are derived.
        // If the highest id has dropped, say to 2, the list has started over: this poll reports
        // nothing and 2 becomes the new baseline.
        if (p.baseline_taken && max_id >= p.last_event_id)
            lol_derive_events(*events, p.last_event_id, *p.player_name, now_ms, out);
        p.baseline_taken = true;
        p.last_event_id = max_id;
    }
    {
        std::lock_guard<std::mutex> lk(status.mu);
        status.connected = true;
        status.player = p.player_name;
        status.error.reset();
    }
    p.last_poll_failed = false;
}

LolSource::LolSource(LolFetch fetch) : fetch_(std::move(fetch)) {
    // An empty function means the real client; a caller can pass its own to supply replies without
    // a network.
    if (!fetch_) fetch_ = [](std::string_view path) { return lol_get(path); };
}

// The worker is joined before the members are destroyed.
LolSource::~LolSource() { stop(); }

// Meant to be called repeatedly: it does nothing while the wanted state already holds, and stops
// the worker once League is no longer running or is switched off.
void LolSource::poll(const AutoContext& ctx) {
    const bool wanted = ctx.running() == Lol && ctx.title_on(Lol);
    if (!wanted) return stop();
    if (running_) return;
    // Each run gets a fresh flag and status, shared with the worker by pointer. The lambda
    // captures copies and not `this`, so the thread does not touch the source's members.
    auto stop_flag = std::make_shared<std::atomic<bool>>(false);
    auto status = std::make_shared<LolStatus>();
    auto t = spawn_named_thread("autoclip-lol", [stop_flag, status, sink = ctx.sink, fetch = fetch_] {
        lol_poll_loop(stop_flag, status, sink, fetch);
    });
    // `running_` stays empty after a failed start, so the next call tries again.
    if (!t.ok()) return;
    running_ = Running{stop_flag, status, std::move(*t)};
    write_log_line("autoclip: League poller started");
}

void LolSource::stop() {
    if (!running_) return;
    // The flag must be set before the join, or the join would never return. A request in progress
    // is finished first, so this call can block for as long as that takes.
    running_->stop->store(true);
    running_->thread.join();
    running_.reset();
    write_log_line("autoclip: League poller stopped");
}

void LolSource::status(std::uint64_t, std::vector<SourceStatus>& out, std::size_t& used) {
    SourceStatus& s = next_status_entry(out, used, Lol);
    // These defaults are what is reported while no worker exists.
    bool polling = false, connected = false, local_seen = false;
    std::optional<std::string> error;
    if (running_) {
        std::lock_guard<std::mutex> lk(running_->status->mu);
        polling = running_->status->polling;
        connected = running_->status->connected;
        // The player's name stays in the status after a failed poll, so it counts as seen only
        // while the connection holds too.
        local_seen = running_->status->player.has_value() && connected;
        error = running_->status->error;
    }
    s.member("polling") = StatusMember::flag("polling", polling);
    s.member("connected") = StatusMember::flag("connected", connected);
    s.member("local_seen") = StatusMember::flag("local_seen", local_seen);
    s.member("error") = StatusMember::text_or_null("error", error);
}

}  // namespace vantle::autoclip
