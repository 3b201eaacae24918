/*
 * Shows what the daemon is doing as an activity in the local Discord client, over that client's
 * Unix socket. A detached thread sleeps, copies the state it needs into a snapshot under the
 * locks, and hands it to the loop's tick with no lock held. The tick picks the game's art,
 * connects if needed, starts a background read of the account's saved texts and sends the activity
 * when the snapshot differs from the last one sent. A failed write drops the connection, and a
 * later tick connects and sends again. The free functions that build texts, art keys and frames
 * keep no state; the loop object holds the socket, the art list and the last snapshot.
 */
#include "integrations/discord/presence.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/clock.h"
#include "core/log.h"
#include "core/runtime.h"
#include "json/writer.h"
#include "util/fd_io.h"
#include "util/random.h"
#include "util/text.h"
#include "util/threads.h"
#include "web/auth_state.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle::discord {

namespace fs = std::filesystem;
using json::Json;
using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// The sleep between ticks, not a fixed period: the time a tick takes comes on top.
constexpr auto kTick = 5s;
constexpr auto kAssetsRetry = 60s;
constexpr auto kAssetsMaxAge = 21600s;

// Folders below a search base where the socket may lie; the empty entry is the base itself.
// Sandboxed clients put theirs in a folder of their own.
constexpr std::array<const char*, 7> kSubfolders = {
    "", "app/com.discordapp.Discord/", "app/dev.vencord.Vesktop/", ".flatpak/com.discordapp.Discord/xdg-run/",
    ".flatpak/dev.vencord.Vesktop/xdg-run/", "snap.discord-canary/", "snap.discord/"};

// Each entry starts with an underscore, so only whole trailing words are cut. A slug starts with a
// letter or digit, so cutting can't leave it empty.
constexpr std::array<const char*, 16> kEditionSuffixes = {
    "_goty_edition",       "_game_of_the_year_edition", "_legacy",          "_enhanced",
    "_remastered",         "_remaster",                 "_definitive_edition", "_complete_edition",
    "_deluxe_edition",     "_ultimate_edition",         "_standard_edition", "_2026_edition",
    "_2025_edition",       "_gold_edition",             "_directors_cut",   "_director_s_cut"};

struct Alias {
    const char* from;
    const char* to;
};
// The left side is compared with finished candidates, so it must be in slug form and at most 32
// characters long, or it can't match.
constexpr Alias kArtAliases[] = {
    {"counter_strike_go", "counter_strike_2"},
    {"counter_strike_global_offensive", "counter_strike_2"},
    {"gta_v", "grand_theft_auto_v"},
    {"gta_5", "grand_theft_auto_v"},
    {"rainbow_six_siege", "tom_clancy_s_rainbow_six_siege"},
    {"rainbow_six_siege_x", "tom_clancy_s_rainbow_six_siege"},
    {"pubg", "pubg_battlegrounds"},
    {"overwatch", "overwatch_2"},
    {"minecraft_java_edition", "minecraft"},
    {"minecraft_bedrock_edition", "minecraft"},
    {"minecraft_launcher", "minecraft"},
    {"roblox_player", "roblox"},
    {"diablo_4", "diablo_iv"},
    {"helldivers_ii", "helldivers_2"},
    {"hades_2", "hades_ii"},
    {"final_fantasy_xiv_online", "final_fantasy_xiv"},
    {"black_desert_online", "black_desert"},
    {"world_of_warcraft_classic", "world_of_warcraft"},
    {"wow", "world_of_warcraft"},
    {"call_of_duty_black_ops_6", "call_of_duty"},
    {"call_of_duty_modern_warfare", "call_of_duty"},
    {"call_of_duty_modern_warfare_iii", "call_of_duty"},
    {"league_of_legends_client", "league_of_legends"},
    {"path_of_exile_steam", "path_of_exile"},
    {"lethal_company_demo", "lethal_company"},
};

void say(const std::string& line) { write_stderr_line(line); }

bool ends_with(std::string_view s, std::string_view tail) {
    // The length test comes first because the subtraction would wrap around for a tail longer than
    // the text.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// The search goes on behind the inserted text, so a replacement that itself contains the pattern
// is not expanded again and the loop ends. The pattern must not be empty.
std::string replace_all(std::string s, std::string_view what, std::string_view with) {
    for (std::size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
        s.replace(at, what.size(), with);
    return s;
}

// The slug goes into a URL path as it is, so it is limited to characters that need no escaping
// there. The unsigned type keeps bytes above 127 valid as arguments of isalnum.
bool valid_slug(const std::string& slug) {
    if (slug.empty() || slug.size() > 64) return false;
    for (unsigned char c : slug)
        if (!std::isalnum(c) && c != '-' && c != '.' && c != '_' && c != '~') return false;
    return true;
}

std::string uuid_v4() {
    unsigned char b[16];
    random_bytes(b, sizeof b);
    // These two lines set the version and variant bits of a random UUID: a byte 0xAB becomes 0x4B
    // here, and the top two bits of byte 8 become 10.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 16; ++i) {
        // Hyphens before bytes 4, 6, 8 and 10 give the usual groups of 8, 4, 4, 4 and 12 digits.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(hex[b[i] >> 4]);
        out.push_back(hex[b[i] & 0x0F]);
    }
    return out;
}

// Set for both directions, so a client that stops reading or answering makes the call fail instead
// of holding up the presence thread for good.
Status set_io_timeouts(int fd) {
    timeval tv{};
    tv.tv_sec = kIpcTimeout.count();
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0)
        return Err(errno_text(errno));
    return Ok();
}

// A stream socket may deliver fewer bytes than asked for, hence the loop. A closed peer (0) and a
// timeout (-1) both end it with false.
bool read_exact(int fd, char* out, std::size_t n) {
    while (n > 0) {
        const ssize_t r = ::recv(fd, out, n, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        out += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

Status send_all(int fd, const char* data, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an EPIPE error; without it SIGPIPE
        // would by default end the process.
        const ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return Err(errno_text(errno));
        data += r;
        n -= static_cast<std::size_t>(r);
    }
    return Ok();
}

// One reply frame: its payload must be UTF-8 JSON; its opcode and content are not looked at.
Status read_ipc_reply(int fd) {
    // The header is two little-endian 32-bit numbers, opcode then payload length. Length bytes 2C
    // 01 00 00 mean 300.
    unsigned char head[8];
    if (!read_exact(fd, reinterpret_cast<char*>(head), sizeof head)) return Err("failed to read to IPC socket");
    const std::uint32_t len = static_cast<std::uint32_t>(head[4]) | (static_cast<std::uint32_t>(head[5]) << 8) |
                              (static_cast<std::uint32_t>(head[6]) << 16) | (static_cast<std::uint32_t>(head[7]) << 24);
    // Checked before the buffer is allocated, because the length comes from the other side.
    if (len > kIpcMaxPayload) return Err("failed to read to IPC socket");
    std::string payload(len, '\0');
    if (!read_exact(fd, payload.data(), len)) return Err("failed to read to IPC socket");
    if (!text::is_valid_utf8(payload)) return Err("failed to recieve valid UTF-8 response");
    if (!json::parse_json(payload).ok()) return Err("failed to parse response json");
    return Ok();
}

// Only a socket that this user owns can be Discord's; anything else in a shared folder
// (a file, a link, another user's socket) is passed over.
bool our_socket(const fs::path& p) {
    // lstat looks at the entry itself, which is why a link fails the socket test even when it
    // points at a socket.
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::getuid();
}

// The path check happens before the connection is made, and the entry could change in between;
// this asks the kernel who is at the connected end.
bool peer_is_us(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

void close_ipc(int fd) {
    (void)write_ipc_frame(fd, Json::object(), 2);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
}

}  // namespace

// Copies everything the tick needs, so no lock is held during network or socket work. The state
// lock is taken first and the sign-in lock inside it; code that needs both must keep that order or
// risk a deadlock. Both pointers may be null.
PresenceSnapshot take_presence_snapshot(SharedState& state, web::AuthShared* auth,
                                        std::optional<std::uint64_t>* custom_unread) {
    PresenceSnapshot s;
    std::optional<std::uint64_t> account;
    auto st = lock_or_recover(state);
    s.status = status_name_text(st->status);
    if (st->game) s.game = st->game->name;
    s.screen_recording = st->screen.has_value();
    s.enabled = st->settings.discord_rpc_enabled;
    s.template_recording = st->settings.discord_template_recording;
    s.template_saving = st->settings.discord_template_saving;
    s.template_idle = st->settings.discord_template_idle;
    if (auth) {
        std::lock_guard lk(auth->mu);
        // A session being refreshed still counts as signed in, so the custom texts and profile
        // link do not flicker during a refresh.
        const auto kind = auth->state.kind;
        if ((kind == web::AuthState::Kind::authenticated || kind == web::AuthState::Kind::refreshing) &&
            auth->state.user) {
            account = auth->state.user->id;
            // A slug that fails the check costs just the profile link; the account still counts
            // for the custom texts.
            if (auth->state.user->slug && valid_slug(*auth->state.user->slug))
                s.profile_url = web::service_origin() + "/u/" + *auth->state.user->slug;
        }
    }
    // Texts kept for another account, or with nobody signed in, are not shown.
    const bool held = account && st->custom_presence_account == account;
    if (held) s.custom = st->custom_presence;
    // Names the account whose texts still have to be read. With account 7 signed in and texts held
    // for account 5, the custom texts stay empty and this is 7; with nobody signed in it is empty.
    if (custom_unread) *custom_unread = held ? std::nullopt : account;
    return s;
}

// The first match wins: the custom text, then a screen recording without a game, then the template
// for the status, then the built-in wording. A blank template counts as none.
std::string presence_details(const PresenceSnapshot& s) {
    if (s.custom.text) return *s.custom.text;
    const bool recording = s.status == "capturing", saving = s.status == "saving";
    if (!s.game && s.screen_recording && (recording || saving)) return "Recording screen";
    if (recording || saving) {
        const std::string tpl(text::trim(recording ? s.template_recording : s.template_saving));
        // Without a game the placeholder becomes the application's name: "Playing {game}" gives
        // "Playing Vantle".
        if (!tpl.empty()) return replace_all(tpl, "{game}", s.game ? *s.game : std::string("Vantle"));
        if (!s.game) return "Clipping";
        return (recording ? "Clipping " : "Saving clip from ") + *s.game;
    }
    const std::string idle(text::trim(s.template_idle));
    return idle.empty() ? "Ready to clip" : idle;
}

Json presence_activity(const PresenceSnapshot& s, std::optional<std::uint64_t> recording_start) {
    Json a = {{"details", presence_details(s)}, {"type", 0}};
    if (s.game) {
        const std::string_view name = text::trim(*s.game);
        // 116 characters plus the 12 of the ending keep the name within 128. Cutting by
        // characters, not bytes, avoids splitting one in the middle.
        if (!name.empty()) a["name"] = std::string(text::take_chars(name, 116)) + " with Vantle";
    }
    // Discord counts the elapsed time up from this start, so no further updates are needed to keep
    // it running.
    if (recording_start) a["timestamps"] = {{"start", *recording_start}};
    // With game art the logo moves to the small image and takes the custom image text along, so
    // the saving and recording icons appear only in the other branch.
    if (s.art_key) {
        a["assets"] = {{"large_image", *s.art_key},
                       {"large_text", s.game.value_or("")},
                       {"small_image", "vantle_logo"},
                       {"small_text", s.custom.large_image_text.value_or("Clipping with Vantle")}};
    } else {
        Json assets = {{"large_image", "vantle_logo"},
                       {"large_text", s.custom.large_image_text.value_or("Vantle - instant replay")}};
        if (s.status == "saving") {
            assets["small_image"] = "save_icon";
            assets["small_text"] = "Saving clip";
        } else if (s.status == "capturing") {
            assets["small_image"] = "recording_dot";
            assets["small_text"] = "Recording";
        }
        a["assets"] = std::move(assets);
    }
    Json buttons = Json::array();
    // A custom button needs both label and address; with one of them missing the default button
    // takes its place. The list therefore holds one or two buttons.
    if (s.custom.button_label && s.custom.button_url)
        buttons.push_back({{"label", *s.custom.button_label}, {"url", *s.custom.button_url}});
    else
        buttons.push_back({{"label", "Get Vantle"}, {"url", web::service_origin()}});
    if (s.profile_url) buttons.push_back({{"label", "Follow on Vantle"}, {"url", *s.profile_url}});
    a["buttons"] = std::move(buttons);
    return a;
}

// Turns a game name into the asset names to try, most specific first. "Baldur's Gate 3" becomes
// "baldur_s_gate_3"; a name without ASCII letters or digits gives an empty list.
std::vector<std::string> game_art_candidates(std::string_view game) {
    std::string slug;
    // A separator is only remembered and written before the next letter or digit, so runs collapse
    // to one underscore and none leads the slug.
    bool gap = false;
    for (std::size_t i = 0; i < game.size();) {
        const auto c = static_cast<unsigned char>(game[i]);
        // The signs are dropped without separating words.
        if (game.substr(i, 2) == "\xC2\xA9" || game.substr(i, 2) == "\xC2\xAE") {
            i += 2;
            continue;
        }
        if (game.substr(i, 3) == "\xE2\x84\xA2") {
            i += 3;
            continue;
        }
        // The lead byte tells how long the UTF-8 character is, so a non-ASCII character is skipped
        // whole and acts as one separator: "Pokémon" becomes "pok_mon".
        std::size_t len = 1;
        if (c >= 0xF0) len = 4;
        else if (c >= 0xE0) len = 3;
        else if (c >= 0xC0) len = 2;
        if (c < 0x80 && std::isalnum(c)) {
            if (gap && !slug.empty()) slug.push_back('_');
            slug.push_back(static_cast<char>(std::tolower(c)));
            gap = false;
        } else {
            gap = true;
        }
        i += len;
    }
    while (!slug.empty() && slug.back() == '_') slug.pop_back();
    std::vector<std::string> out;
    if (slug.empty()) return out;
    auto add = [&out](std::string_view candidate) {
        // Only the copy is cut to 32 characters; the full slug stays as it is, so an edition
        // suffix beyond the cut is still found below.
        std::string cut(candidate.substr(0, 32));
        while (!cut.empty() && cut.back() == '_') cut.pop_back();
        out.push_back(std::move(cut));
    };
    add(slug);
    // Suffixes can be stacked, so the list is scanned again after each cut:
    // "skyrim_legacy_goty_edition" adds "skyrim_legacy", then "skyrim". Every round shortens the
    // slug, so the loop ends.
    for (bool again = true; again;) {
        again = false;
        for (const char* suffix : kEditionSuffixes) {
            if (ends_with(slug, suffix)) {
                slug.resize(slug.size() - std::strlen(suffix));
                add(slug);
                again = true;
                break;
            }
        }
    }
    return out;
}

std::optional<std::string> game_art_key(std::string_view game, const std::set<std::string>& assets) {
    std::vector<std::string> list = game_art_candidates(game);
    // Fixed before aliases are appended, so an alias target is not looked up as an alias again.
    // Targets land behind all direct candidates, which gives the game's own name precedence:
    // "gta_v" is tried before "grand_theft_auto_v".
    const std::size_t candidates = list.size();
    for (std::size_t i = 0; i < candidates; ++i) {
        for (const Alias& a : kArtAliases) {
            if (list[i] == a.from) {
                list.emplace_back(a.to);
                break;
            }
        }
    }
    for (const auto& entry : list)
        if (assets.count(entry)) return entry;
    return std::nullopt;
}

// Blocks until the request ends. Entries without a text name are skipped, and an empty list is a
// success, not an error.
Result<std::set<std::string>> fetch_discord_art_assets(std::string_view application_id) {
    auto client = web::make_http_client(web::HttpClientOptions{});
    if (!client) return Err("no HTTP client");
    web::HttpRequest req;
    req.url = std::string("https://") + kDiscordApiHost + "/api/v10/oauth2/applications/" +
              std::string(application_id) + "/assets";
    req.headers.push_back({"User-Agent", "Vantle"});
    auto r = client->send(req);
    if (!r.ok()) return Err(r.error().text);
    if (!r.response().success()) return Err(web::status_text(r.response().status));
    auto body = json::parse_json(text::trim_start(text::lossy_utf8(r.response().body)));
    if (!body.ok() || !body->is_array()) return Err("not a list of assets");
    std::set<std::string> names;
    for (const Json& e : *body) {
        if (!e.is_object()) continue;
        auto n = e.find("name");
        if (n != e.end() && n->is_string()) names.insert(n->get<std::string>());
    }
    return names;
}

// The bytes are placed by shifting, so the header is little-endian on any host. After an error
// part of a frame may already be out, leaving the stream out of step, so the connection must be
// dropped.
Status write_ipc_frame(int fd, const Json& value, std::uint32_t opcode) {
    const std::string payload = json::dump(value);
    const auto len = static_cast<std::uint32_t>(payload.size());
    unsigned char head[8];
    for (int i = 0; i < 4; ++i) {
        head[i] = static_cast<unsigned char>((opcode >> (8 * i)) & 0xFF);
        head[4 + i] = static_cast<unsigned char>((len >> (8 * i)) & 0xFF);
    }
    VANTLE_TRY(send_all(fd, reinterpret_cast<const char*>(head), sizeof head));
    return send_all(fd, payload.data(), payload.size());
}

std::vector<fs::path> ipc_search_bases() {
    std::vector<fs::path> out;
    for (const char* var : {"XDG_RUNTIME_DIR", "TMPDIR", "TMP", "TEMP"}) {
        const char* v = std::getenv(var);
        if (!v) continue;
        std::string base = v;
        // Inside a snap the runtime folder is the snap's own, while the socket lies in its parent:
        // "/run/user/1000/snap.x" is cut to "/run/user/1000".
        if (std::getenv("SNAP") && std::string_view(var) == "XDG_RUNTIME_DIR") {
            const auto slash = base.rfind('/');
            if (slash != std::string::npos) base.resize(slash);
        }
        std::error_code ec;
        if (!base.empty() && fs::is_directory(base, ec)) out.emplace_back(base);
    }
    return out;
}

// On success the caller owns the descriptor; each failure after its creation closes it. Only the
// first matching socket is tried, so a failure there ends the attempt.
Result<int> discord_ipc_connect(const std::vector<fs::path>& bases, std::string_view application_id) {
    std::optional<fs::path> found;
    for (const auto& base : bases) {
        // The number is the outer loop: discord-ipc-0 is looked for in all subfolders before
        // discord-ipc-1, and a base is searched through before the next one.
        for (int n = 0; n <= 9 && !found; ++n) {
            for (const char* sub : kSubfolders) {
                fs::path candidate = base / sub / ("discord-ipc-" + std::to_string(n));
                if (our_socket(candidate)) {
                    found = std::move(candidate);
                    break;
                }
            }
        }
        if (found) break;
    }
    if (!found) return Err("failed to find IPC socket");

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Err("failed to connect to IPC socket");
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = found->string();
    // A path exactly as long as the field is refused too, because the copy below includes the
    // terminating zero.
    if (path.size() >= sizeof addr.sun_path) {
        ::close(fd);
        return Err("failed to connect to IPC socket");
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // The order matters: the peer's user is checked before the first byte is sent, and the
    // timeouts are in place before the handshake waits for an answer.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !peer_is_us(fd) ||
        !set_io_timeouts(fd).ok()) {
        ::close(fd);
        return Err("failed to connect to IPC socket");
    }
    // Opcode 0 is the handshake, which must be answered before commands (opcode 1) are sent.
    if (!write_ipc_frame(fd, Json{{"client_id", std::string(application_id)}, {"v", 1}}, 0).ok()) {
        ::close(fd);
        return Err("failed to write to IPC socket");
    }
    if (auto r = read_ipc_reply(fd); !r.ok()) {
        ::close(fd);
        return Err(r.error());
    }
    return fd;
}

PresenceLoop::PresenceLoop(Connect connect, FetchAssets fetch_assets, ReadCustom read_custom, Spawn spawn)
    : connect_(std::move(connect)),
      fetch_assets_(std::move(fetch_assets)),
      read_custom_(std::move(read_custom)),
      spawn_(std::move(spawn)) {
    // Empty functions get the real implementations, except the custom text reader: without one,
    // the reads are simply not started.
    if (!connect_) connect_ = [] { return discord_ipc_connect(ipc_search_bases()); };
    if (!fetch_assets_) fetch_assets_ = [] { return fetch_discord_art_assets(kDiscordApplicationId); };
    if (!spawn_) spawn_ = [](std::function<void()> task) { daemon_runtime().spawn(std::move(task)); };
}

PresenceLoop::~PresenceLoop() {
    if (fd_ >= 0) ::close(fd_);
}

// Needs an open descriptor. Forgetting the last snapshot makes the next connection send the
// activity again; the recording start is kept, so reconnecting during a recording does not restart
// its clock.
void PresenceLoop::disconnect() {
    close_ipc(fd_);
    fd_ = -1;
    last_.reset();
}

void PresenceLoop::start_custom_read(std::uint64_t account) {
    const auto now = Steady::now();
    // For the same account nothing starts while a read is running or until the retry time has
    // passed since the last one began. A different account starts its read at once.
    if (custom_read_ && custom_read_->account == account &&
        (custom_read_->running->load() || now - custom_read_->began < kCustomReadRetry))
        return;
    // The flag is shared because the task runs elsewhere and may outlive both this record and the
    // loop.
    auto running = std::make_shared<std::atomic<bool>>(true);
    custom_read_ = CustomRead{account, now, running};
    spawn_([read = read_custom_, running] {
        // Clearing the flag in a destructor also covers a read that throws; otherwise the account
        // would count as being read for good.
        struct Ended {
            std::atomic<bool>& running;
            ~Ended() { running.store(false); }
        } ended{*running};
        const auto kept = read();
        if (!kept.ok()) say("[discord] could not read the custom presence: " + kept.error());
        else if (*kept) say("[discord] custom presence read from the service");
        else say("[discord] custom presence read from the service; the texts saved during the read stay");
    });
}

void PresenceLoop::tick(PresenceSnapshot snap, std::optional<std::uint64_t> custom_unread) {
    // The art list, while a game is shown: once a minute while there is none, and again
    // once it is six hours old (a failed refresh keeps the old one).
    if (snap.enabled && snap.game) {
        const auto now = Steady::now();
        const bool due = assets_ ? now - assets_at_ >= kAssetsMaxAge : (!last_attempt_ || now - *last_attempt_ >= kAssetsRetry);
        if (due) {
            last_attempt_ = now;
            // The request runs on this thread, so the tick waits for its result before it goes on
            // to the connection.
            if (auto names = fetch_assets_(); names.ok()) {
                assets_ = std::move(*names);
                assets_at_ = now;
                say("[discord] " + std::to_string(assets_->size()) + " art assets available");
            }
        }
        if (assets_) snap.art_key = game_art_key(*snap.game, *assets_);
    }

    if (!snap.enabled) {
        if (fd_ >= 0) {
            // A null activity clears what Discord shows. The result of the write is ignored
            // because the connection is closed next in any case.
            Json clear = {{"args", {{"activity", nullptr}, {"pid", ::getpid()}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", uuid_v4()}};
            (void)write_ipc_frame(fd_, clear, 1);
            disconnect();
            say("[discord] presence disabled \xE2\x80\x94 disconnected");
        }
        return;
    }

    if (fd_ < 0) {
        auto fd = connect_();
        if (!fd.ok()) {
            say("[discord] connect error: " + fd.error());
            // The hint appears once per outage, while the error above is logged at each failed
            // attempt; a successful connection arms the hint again.
            if (!outage_said_) say("[discord] could not connect \xE2\x80\x94 is the Discord desktop client running?");
            outage_said_ = true;
            return;
        }
        fd_ = *fd;
        say("[discord] connected to local Discord client");
        outage_said_ = false;
        last_.reset();
    }

    // The account's saved texts, read once Discord listens: a new run, or an account
    // that signed in, shows what that account saved before. The read may wait long for
    // the service; the presence does not wait for it, and shows its texts at a later tick.
    if (custom_unread && read_custom_) start_custom_read(*custom_unread);

    if (snap.status == "capturing" || snap.status == "saving") {
        // Set at the first tick that sees a recording and kept while the status moves between
        // capturing and saving, so the elapsed time runs on through a save.
        if (!recording_start_) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now_wall().time_since_epoch()).count();
            // A wall clock set before 1970 gives a negative count, which would become a huge
            // number in the unsigned field.
            recording_start_ = secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
        }
    } else {
        recording_start_.reset();
    }

    // Compares snapshots, not commands: each command carries a fresh nonce, so two commands would
    // differ even with the same content.
    if (last_ && *last_ == snap) return;

    const Json activity = presence_activity(snap, recording_start_);
    const Json command = {{"args", {{"activity", activity}, {"pid", ::getpid()}}}, {"cmd", "SET_ACTIVITY"}, {"nonce", uuid_v4()}};
    if (auto s = write_ipc_frame(fd_, command, 1); !s.ok()) {
        say("[discord] set_activity failed, will reconnect: " + s.error());
        disconnect();
        return;
    }
    say("[discord] set_activity \xE2\x86\x92 \"" + activity["details"].get<std::string>() + "\"");
    // Stored only after the frame was written, so a failed send is not mistaken for one that
    // Discord has already received.
    last_ = std::move(snap);
}

// Does not return. It sleeps before its first tick, so nothing is shown or connected during the
// first five seconds.
void run_discord_presence(StateHandle state, std::shared_ptr<web::AuthShared> auth,
                          PresenceLoop::ReadCustom read_custom) {
    PresenceLoop loop({}, {}, std::move(read_custom));
    for (;;) {
        std::this_thread::sleep_for(kTick);
        std::optional<std::uint64_t> custom_unread;
        PresenceSnapshot snap = take_presence_snapshot(*state, auth.get(), &custom_unread);
        loop.tick(std::move(snap), custom_unread);
    }
}

// An error here means the thread could not be started; later connection trouble is only logged.
// The thread holds its own references to the state and sign-in data, which keeps them alive after
// it is detached.
Status start_discord_presence(const StateHandle& state, const std::shared_ptr<web::AuthShared>& auth,
                              PresenceLoop::ReadCustom read_custom) {
    say(std::string("[discord] starting presence loop (client id = ") + kDiscordApplicationId + ")");
    auto t = spawn_named_thread("", [state, auth, read_custom = std::move(read_custom)]() mutable {
        run_discord_presence(state, auth, std::move(read_custom));
    });
    if (!t.ok()) return Err("failed to spawn thread");
    t->detach();
    return Ok();
}

}  // namespace vantle::discord
