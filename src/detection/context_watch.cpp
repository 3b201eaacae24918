/*
 * Follows the log of a running Minecraft or Roblox game and publishes where the player is: a
 * server's host name or an experience's name. run_game_context_watch loops until the game
 * context's generation is no longer its own. Each pass reads new log lines, updates the remembered
 * host or universe id, and publishes or clears only when the outcome has changed. A Roblox id must
 * first be turned into a name over HTTP, so found names are kept for the length of the watch and
 * failed lookups are spaced out.
 */
#include "detection/context_watch.h"

#include <chrono>
#include <map>
#include <thread>

#include "core/log.h"
#include "detection/game_context.h"
#include "json/reader.h"
#include "platform/paths.h"
#include "platform/platform.h"
#include "util/log_tail.h"
#include "util/text.h"
#include "web/http_client.h"

namespace vantle::detection {

namespace fs = std::filesystem;

namespace {

constexpr auto kPass = std::chrono::seconds(5);
// The wait is shared by all universe ids, so joining another experience does not cut it short.
constexpr auto kLookupRetry = std::chrono::seconds(60);

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

// Accepts 1 to 64 letters, digits, hyphens and dots, with at least one dot and only letters after
// the last. "play.example.net" passes; "localhost" has no dot, and a numeric IPv4 address fails at
// its last part.
bool valid_host(std::string_view h) {
    if (h.empty() || h.size() > 64 || h.find('.') == std::string_view::npos) return false;
    for (char c : h)
        if (!ascii_alnum(c) && c != '-' && c != '.') return false;
    const std::string_view last = h.substr(h.rfind('.') + 1);
    if (last.empty()) return false;
    for (char c : last)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    return true;
}

// Hands over each line without its "\n" or "\r\n", including a last piece with no line end:
// "a\r\nb" gives "a" and "b". The views point into text, so fn must copy what it keeps.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        fn(line);
        // Needed to end the loop: npos + 1 is 0, which would remove nothing and repeat the last
        // line forever.
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
}

std::vector<fs::path> roblox_log_folders() {
    std::vector<fs::path> out;
    const auto home = platform::home_dir();
    if (!home) return out;
    const fs::path support = *home / "Library" / "Application Support";
    // Added without checking that it exists, because newest_player_log passes over folders it
    // cannot list.
    out.push_back(support / "Roblox" / "logs");
    std::error_code ec;
    for (fs::directory_iterator it(support / "Packages", ec), end; !ec && it != end; it.increment(ec))
        if (text::ascii_lower(it->path().filename().string()).starts_with("robloxcorporation.roblox_"))
            out.push_back(it->path() / "LocalState" / "logs");
    return out;
}

// The newest player log in the folders, none when there is none.
std::optional<fs::path> newest_player_log(const std::vector<fs::path>& folders) {
    std::optional<fs::path> best;
    fs::file_time_type best_time{};
    for (const auto& dir : folders) {
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            if (name.find("_Player_") == std::string::npos || name.find("CrashHandler") != std::string::npos ||
                !name.ends_with(".log"))
                continue;
            // A separate error code, so that a file deleted during the listing is skipped without
            // ending the listing, which ec controls.
            std::error_code ec2;
            const auto t = fs::last_write_time(it->path(), ec2);
            if (ec2) continue;
            if (!best || t > best_time) {
                best = it->path();
                best_time = t;
            }
        }
    }
    return best;
}

// The universe id belongs to the log in tail and is dropped when another log takes over. The names
// and the retry time outlive that change, so returning to a named experience costs no request.
struct RobloxState {
    std::vector<fs::path> folders;
    std::optional<LogTail> tail;
    std::optional<std::uint64_t> universe;
    std::map<std::uint64_t, std::string> names;
    std::optional<std::chrono::steady_clock::time_point> next_lookup;
};

std::optional<std::string> roblox_candidate(RobloxState& r) {
    // A different newest log restarts the tail at 0 and forgets the old id, so the earlier log's
    // experience is not reported for the new one.
    if (auto newest = newest_player_log(r.folders); newest && (!r.tail || r.tail->path != *newest)) {
        r.tail = LogTail{*newest, 0};
        r.universe.reset();
    }
    if (r.tail)
        if (auto text = read_new_log_lines(*r.tail)) roblox_universe_lines(*text, r.universe);
    if (!r.universe) return std::nullopt;
    // Known names are answered before the retry time is looked at, so a failed lookup holds up
    // only ids without a name.
    if (auto it = r.names.find(*r.universe); it != r.names.end()) return it->second;
    const auto now = std::chrono::steady_clock::now();
    // Returning none during the wait also makes the watch clear a name it published earlier.
    if (r.next_lookup && now < *r.next_lookup) return std::nullopt;
    auto name = roblox_experience_name(*r.universe);
    if (!name) {
        r.next_lookup = now + kLookupRetry;
        return std::nullopt;
    }
    r.next_lookup.reset();
    r.names[*r.universe] = *name;
    return name;
}

}  // namespace

fs::path minecraft_dir(std::uint32_t pid) {
    // A pid of 0 means that no process can be asked, which leads straight to the default folder.
    // The loop stops one short of the end, so a "--gameDir" with no value after it is ignored.
    if (pid != 0)
        if (auto p = platform::current_platform(); p && p->processes)
            if (auto args = p->processes->arguments(static_cast<pid_t>(pid)))
                for (std::size_t i = 0; i + 1 < args->size(); ++i)
                    if ((*args)[i] == "--gameDir") {
                        const std::string& next = (*args)[i + 1];
                        // Only an absolute path is used, as a relative one would resolve against
                        // this process's working folder, not the game's.
                        if (!next.empty() && next.front() == '/') return fs::path(next);
                        break;
                    }
    if (auto home = platform::home_dir()) return *home / ".minecraft";
    return fs::path("minecraft");
}

// Reduces a title to its plain name. "[UPD] Tower  Run! (Beta) | New" loses both bracketed parts
// and everything from the bar on, has its spaces joined to give "Tower Run!", and ends as "Tower
// Run" once the outer punctuation is trimmed.
std::optional<std::string> clean_experience_name(std::string_view name) {
    const std::u32string u = text::to_u32(text::is_valid_utf8(name) ? std::string(name) : text::lossy_utf8(name));
    std::u32string kept;
    // Bracket kinds are not told apart: any closer ends the innermost opener. A stray closer is
    // dropped, and an opener that is never closed hides the rest of the title.
    int depth = 0;
    for (char32_t c : u) {
        if (c == U'(' || c == U'[' || c == U'<' || c == U'{') {
            ++depth;
            continue;
        }
        if (c == U')' || c == U']' || c == U'>' || c == U'}') {
            if (depth > 0) --depth;
            continue;
        }
        if (depth > 0) continue;
        if (c == U'|') break;
        // A character that fits none of these branches is dropped without leaving a space, so
        // "Tower_Run" becomes "TowerRun".
        if (c < 0x80 ? ascii_alnum(static_cast<char>(c)) : text::is_alphanumeric(c)) kept += c;
        else if (c == U' ' || c == U'!' || c == U'&' || c == U'\'' || c == U'+' || c == U'-' || c == U'.') kept += c;
        else if (text::is_unicode_whitespace(c)) kept += U' ';
    }
    // Words joined by single spaces, then at most 40 characters.
    std::u32string joined;
    for (std::size_t i = 0; i < kept.size();) {
        while (i < kept.size() && kept[i] == U' ') ++i;
        std::size_t j = i;
        while (j < kept.size() && kept[j] != U' ') ++j;
        if (j > i) {
            if (!joined.empty()) joined += U' ';
            joined.append(kept, i, j - i);
        }
        i = j;
    }
    // Counted in code points, so the cut cannot split a UTF-8 sequence.
    if (joined.size() > 40) joined.resize(40);
    auto alnum = [](char32_t c) { return c < 0x80 ? ascii_alnum(static_cast<char>(c)) : text::is_alphanumeric(c); };
    // Trimming follows the cut because the cut itself may leave a space or punctuation mark at the
    // end.
    std::size_t b = 0, e = joined.size();
    while (b < e && !alnum(joined[b])) ++b;
    while (e > b && !alnum(joined[e - 1])) --e;
    // A title with no letter or digit left, such as "!!!", has no name.
    if (b == e) return std::nullopt;
    std::string out;
    for (std::size_t i = b; i < e; ++i) text::append_utf8(out, joined[i]);
    return out;
}

// The host carries over between calls, since a pass may bring no line about it. The line "[x]:
// Connecting to Play.Example.net., 25565" sets it to "play.example.net".
void minecraft_host_lines(std::string_view text, std::optional<std::string>& host) {
    for_each_line(text, [&](std::string_view line) {
        // Chat lines are skipped because players can type the very phrases searched for below.
        if (!line.starts_with('[') || line.find("[CHAT]") != std::string_view::npos) return;
        constexpr std::string_view kConnecting = ": Connecting to ";
        if (const auto at = line.find(kConnecting); at != std::string_view::npos) {
            std::string_view rest = line.substr(at + kConnecting.size());
            const auto comma = rest.find(',');
            if (comma == std::string_view::npos) {
                host.reset();
                return;
            }
            std::string_view h = text::trim(rest.substr(0, comma));
            while (!h.empty() && h.back() == '.') h.remove_suffix(1);
            const std::string lower = text::ascii_lower(h);
            // A host that fails the check clears the old one too, since the new connection
            // replaces it.
            if (valid_host(lower)) host = lower;
            else host.reset();
            return;
        }
        if (line.find("Starting integrated minecraft server") != std::string_view::npos || line.ends_with(": Stopping!"))
            host.reset();
    });
}

// The id changes only on a join line that carries a whole, nonzero number; other lines leave the
// earlier value standing. "game_join_loadtime: universeid:123, x" sets 123.
void roblox_universe_lines(std::string_view text, std::optional<std::uint64_t>& universe) {
    for_each_line(text, [&](std::string_view line) {
        if (line.find("game_join_loadtime:") == std::string_view::npos) return;
        constexpr std::string_view kKey = "universeid:";
        const auto at = line.find(kKey);
        if (at == std::string_view::npos) return;
        std::string_view digits = line.substr(at + kKey.size());
        std::size_t n = 0;
        while (n < digits.size() && digits[n] >= '0' && digits[n] <= '9') ++n;
        if (n == 0) return;
        std::uint64_t v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const auto d = static_cast<std::uint64_t>(digits[i] - '0');
            // Checked before multiplying: v * 10 + d fits in 64 bits exactly when v is at most
            // (UINT64_MAX - d) / 10. A longer number is ignored rather than wrapped into another
            // id.
            if (v > (UINT64_MAX - d) / 10) return;
            v = v * 10 + d;
        }
        if (v != 0) universe = v;
    });
}

// Blocks the watch's thread while the request runs. A transport failure, an error status and an
// unexpected body all give none, which roblox_candidate answers by waiting before it asks again.
std::optional<std::string> roblox_experience_name(std::uint64_t universe) {
    auto client = web::build_http_client();
    if (!client) return std::nullopt;
    web::HttpRequest req;
    req.url = std::string("https://") + kRobloxGamesHost + "/v1/games?universeIds=" + std::to_string(universe);
    req.max_body = 1 << 20;
    const auto r = client->send(req);
    if (!r.ok() || !r.response().success()) return std::nullopt;
    auto doc = json::parse_json(r.response().body);
    if (!doc.ok() || !doc->is_object()) return std::nullopt;
    auto data = doc->find("data");
    // The array must be known to hold an object before its first element is searched for a name.
    if (data == doc->end() || !data->is_array() || data->empty() || !(*data)[0].is_object()) return std::nullopt;
    auto name = (*data)[0].find("name");
    if (name == (*data)[0].end() || !name->is_string()) return std::nullopt;
    // A title that cleans down to nothing counts as a failed lookup too, and is asked for again
    // after the wait.
    return clean_experience_name(name->get<std::string>());
}

void run_game_context_watch(const std::string& name, std::uint64_t generation, std::uint32_t pid,
                            GameContextKind kind) {
    RobloxState roblox;
    std::optional<LogTail> mc_tail;
    std::optional<std::string> mc_host;
    // The folders are listed once per watch, while the newest log inside them is looked for again
    // on each pass.
    if (kind == GameContextKind::Roblox) roblox.folders = roblox_log_folders();
    if (kind == GameContextKind::Minecraft) mc_tail = LogTail{minecraft_dir(pid) / "logs" / "latest.log", 0};

    std::optional<std::string> published;
    while (game_context_generation() == generation) {
        std::optional<std::string> candidate;
        if (kind == GameContextKind::Roblox) {
            candidate = roblox_candidate(roblox);
        } else if (kind == GameContextKind::Minecraft) {
            // When there is no new text the host keeps its value, so a quiet log does not clear
            // what was published.
            if (auto text = read_new_log_lines(*mc_tail)) minecraft_host_lines(*text, mc_host);
            candidate = mc_host;
        }
        if (candidate && candidate != published) {
            write_log_line("game context: " + name + " now on " + *candidate);
            // The generation goes along with each publish and clear, tying it to the game this
            // watch was started for.
            game_context_publish(generation, name, *candidate);
            published = candidate;
        } else if (!candidate && published) {
            write_log_line("game context: " + name + " now on nothing named");
            game_context_clear(generation);
            published.reset();
        }
        // A pass every 5 seconds; a new game or its end is noticed sooner.
        const auto until = std::chrono::steady_clock::now() + kPass;
        // Sleeping in steps of 100 ms lets a changed generation end the watch after about a tenth
        // of a second instead of a full pass.
        while (std::chrono::steady_clock::now() < until && game_context_generation() == generation)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace vantle::detection
