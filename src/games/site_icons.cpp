/*
 * Fetches icons from the web service for names that have none and stores them under `site/`. One
 * detached thread at a time does the work; a request that comes while it runs is dropped, not
 * queued. The fetch filters the names, asks the service, downloads and converts each picture, and
 * repeats for names the service still calls pending. `asked.json` records per stem the time before
 * which it is not asked for again, and it outlives the program.
 */
#include "games/site_icons.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <set>

#include "core/folders.h"
#include "core/log.h"
#include "game_fixes/lookups.h"
#include "games/game_icons.h"
#include "json/reader.h"
#include "platform/platform.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/url_head.h"
#include "web/http_client.h"
#include "web/test_hook.h"

namespace vantle::games {

namespace fs = std::filesystem;

namespace {

// Set by the caller before the thread starts and cleared when the thread ends.
std::atomic<bool> g_site_fetch_running{false};

// Compared byte for byte with the host of the address, without subdomains.
constexpr std::array<std::string_view, 5> kImageHosts = {
    "cdn2.steamgriddb.com", "media.steampowered.com", "cdn.fastly.steamstatic.com",
    "shared.fastly.steamstatic.com", "cdn.cloudflare.steamstatic.com"};
constexpr std::string_view kSteamGridDomain = ".steamgriddb.com";

// A clock set before 1970 gives 0; a negative number cast to unsigned would be huge and make every
// waiting time look past.
std::uint64_t seconds_now(const platform::Clock& clock) {
    const auto s = std::chrono::duration_cast<std::chrono::seconds>(clock.wall_now().time_since_epoch()).count();
    return s > 0 ? static_cast<std::uint64_t>(s) : 0;
}

// Both members use the names as they were sent, not stems. A name found in neither is treated like
// a failed one.
struct ServiceReply {
    std::map<std::string, std::string> icons;
    std::set<std::string> pending;
};

// The service's answer; none when it is not a JSON object of the expected members (a
// member given twice is refused by the reader).
std::optional<ServiceReply> parse_service_reply(std::string_view body) {
    auto v = json::parse_json(body);
    if (!v.ok() || !v->is_object()) return std::nullopt;
    ServiceReply r;
    // An absent or null member counts as empty, while one value of the wrong type discards the
    // whole reply.
    if (auto it = v->find("icons"); it != v->end() && !it->is_null()) {
        if (!it->is_object()) return std::nullopt;
        for (const auto& [name, url] : it->items()) {
            if (!url.is_string()) return std::nullopt;
            r.icons.emplace(name, url.get<std::string>());
        }
    }
    if (auto it = v->find("pending"); it != v->end() && !it->is_null()) {
        if (!it->is_array()) return std::nullopt;
        for (const auto& name : *it) {
            if (!name.is_string()) return std::nullopt;
            r.pending.insert(name.get<std::string>());
        }
    }
    return r;
}

// The key is repeated for each name in a single request. A failed connection, an error status and
// an unreadable body all come back as none.
std::optional<ServiceReply> ask_service(const std::vector<std::string>& names) {
    auto client = web::build_http_client();
    if (!client) return std::nullopt;
    std::string query;
    for (const auto& n : names) {
        if (!query.empty()) query += '&';
        query += text::form_encode("names[]") + "=" + text::form_encode(n);
    }
    web::HttpRequest req;
    req.url = web::service_origin() + "/api/game-icons?" + query;
    req.max_body = kSiteIconReplyMaxBytes;
    req.read_error_body = false;
    auto res = client->send(req);
    if (!res.ok() || !res.response().success()) return std::nullopt;
    return parse_service_reply(res.response().body);
}

// Times already past are left out, which keeps the file from growing without end. The folder is
// made here because it may not exist when no icon was saved. A failed write is ignored: the names
// are then merely asked for again sooner.
void write_retries(const fs::path& site, std::map<std::string, std::uint64_t> retries, std::uint64_t now) {
    std::error_code ec;
    fs::create_directories(site, ec);
    json::Json doc = json::Json::object();
    for (const auto& [stem, at] : retries)
        if (at > now) doc[stem] = at;
    (void)write_file_atomic(site / "asked.json", json::dump(doc), 0644);
}

}  // namespace

// The suffix begins with a dot, so "cdn.steamgriddb.com" passes while "notsteamgriddb.com" does
// not. The length test refuses the bare suffix.
bool site_icon_host_allowed(std::string_view host) {
    if (std::find(kImageHosts.begin(), kImageHosts.end(), host) != kImageHosts.end()) return true;
    return host.size() > kSteamGridDomain.size() && host.ends_with(kSteamGridDomain);
}

std::optional<std::string> download_site_icon(const std::string& url) {
    const auto head = parse_url_head(url);
    if (!head || head->scheme != "https" || !head->host || !site_icon_host_allowed(*head->host)) return std::nullopt;
    auto client = web::build_http_client();
    if (!client) return std::nullopt;
    web::HttpRequest req;
    req.url = url;
    req.max_body = kSiteIconImageMaxBytes;
    req.read_error_body = false;
    // The client follows no redirect, so every byte comes from the allowed host.
    auto res = client->send(req);
    if (!res.ok() || !res.response().success()) return std::nullopt;
    return normalize_icon_image(res.response().body);
}

// Times are seconds since 1970, keyed by stem. A missing or broken file gives an empty map, so no
// name is held back.
std::map<std::string, std::uint64_t> read_site_icon_retries(const fs::path& file) {
    std::map<std::string, std::uint64_t> out;
    auto text = read_small_file(file, 16 * 1024 * 1024);
    if (!text.ok()) return out;
    auto v = json::parse_json(*text);
    if (!v.ok() || !v->is_object()) return out;
    for (const auto& [stem, at] : v->items()) {
        // One negative, fractional or non-numeric value discards the whole record, including
        // entries already read.
        if (!at.is_number_unsigned()) return {};
        out[stem] = at.get<std::uint64_t>();
    }
    return out;
}

void fetch_site_icons(const std::vector<std::string>& names, EventSink& sink, const std::optional<fs::path>& icons,
                      const platform::Clock& clock) {
    const std::optional<fs::path> site = icons ? std::optional(*icons / "site") : std::nullopt;
    auto retries = site ? read_site_icon_retries(*site / "asked.json") : std::map<std::string, std::uint64_t>{};
    const std::uint64_t start = seconds_now(clock);
    std::vector<std::string> list;
    for (const auto& n : names) {
        // Only names that passed the filters count towards the limit, so skipped ones do not use
        // up places.
        if (list.size() == kSiteIconNamesPerFetch) break;
        const std::string stem = icon_file_stem(n);
        // A name is due again from the stored second on: with 1000 stored it is skipped at 999 and
        // asked for at 1000.
        if (auto it = retries.find(stem); it != retries.end() && start < it->second) continue;
        struct stat st{};
        if (site && ::stat((*site / (stem + ".png")).c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
        if (std::find(list.begin(), list.end(), n) != list.end()) continue;
        list.push_back(n);
    }
    for (int pass = 1; !list.empty(); ++pass) {
        const auto reply = ask_service(list);
        // Nothing is recorded for names of a pass without an answer, so the next fetch may ask for
        // them at once.
        if (!reply) return;
        std::uint64_t count = 0;
        for (const auto& n : list) {
            const std::string stem = icon_file_stem(n);
            // Taken anew for each name, because the downloads before it take time.
            const std::uint64_t now = seconds_now(clock);
            if (auto it = reply->icons.find(n); it != reply->icons.end()) {
                // Stays false if the download, the folder or the write fails, and each of these
                // leads to the same waiting time.
                bool saved = false;
                if (auto png = download_site_icon(it->second); png && site) {
                    std::error_code ec;
                    fs::create_directories(*site, ec);
                    saved = !ec && write_file_atomic(*site / (stem + ".png"), *png, 0644).ok();
                }
                if (saved)
                    ++count;
                else
                    retries[stem] = now + kSiteIconFailedRetry;
            } else if (reply->pending.count(n)) {
                // This wait matters to later fetches only; the further passes of this one go by
                // the list and ask regardless.
                retries[stem] = now + kSiteIconPendingRetry;
            } else {
                retries[stem] = now + kSiteIconFailedRetry;
            }
        }
        // Written after each pass, so what was learnt stays if the program ends during the wait.
        if (site) write_retries(*site, retries, seconds_now(clock));
        if (count > 0) {
            write_log_line(fmt::format("icons: {} from {}", count, web::service_host()));
            (void)emit_json_value(sink, "game-icons-changed", [&] { return json::Json{{"count", count}}; });
        }
        // Only pending names stay for the next pass; saved and failed ones leave the list.
        std::erase_if(list, [&](const std::string& n) { return !reply->pending.count(n); });
        if (list.empty() || pass == kSiteIconPasses) return;
        clock.sleep_for(kSiteIconPassWait);
    }
}

void spawn_site_icons_thread(std::vector<std::string> names, const SinkHandle& sink) {
    if (test_recorder_root() || names.empty() || !game_fixes::game_fix_lookup("site_icons")) return;
    // exchange returns the old value, so of two callers at the same moment only one goes on.
    if (g_site_fetch_running.exchange(true)) return;
    auto t = spawn_named_thread("vantle-site-icons", [names = std::move(names), sink] {
        // The destructor clears the flag however the fetch is left, early returns included.
        struct Done {
            ~Done() { g_site_fetch_running = false; }
        } done;
        fetch_site_icons(names, *sink, icons_dir(), *platform::current_platform()->clock);
    });
    if (!t.ok()) {
        // No thread ran, so Done cannot clear the flag; left set, it would block every later
        // fetch.
        g_site_fetch_running = false;
        return;
    }
    t->detach();
}

}  // namespace vantle::games
