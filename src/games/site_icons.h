// Icons from the web service for games the machine has none for. A `game_icons_for`
// request hands over the names that got no icon; a short-lived thread
// `vantle-site-icons` (at most one at a time, never in test-recorder mode, only while
// the catalog flag `site_icons` is on) asks `/api/game-icons` for up to 60 of them,
// downloads each image from an allowed image host, stores it as `site/<stem>.png` in
// the icons folder and announces `game-icons-changed`. Names the service is still
// preparing are asked again 45 s later, three passes at most; `site/asked.json`
// remembers when each name may be asked again.
//
// Every failure is silent: nothing here answers a command.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "platform/clock.h"

namespace vantle::games {

inline constexpr std::size_t kSiteIconNamesPerFetch = 60;
inline constexpr int kSiteIconPasses = 3;
inline constexpr std::chrono::seconds kSiteIconPassWait{45};
inline constexpr std::uint64_t kSiteIconPendingRetry = 600;
inline constexpr std::uint64_t kSiteIconFailedRetry = 604'800;
inline constexpr std::size_t kSiteIconReplyMaxBytes = 262'144;
inline constexpr std::size_t kSiteIconImageMaxBytes = 2'097'152;

// Starts the fetch thread unless it may not run (see above); returns at once.
void spawn_site_icons_thread(std::vector<std::string> names, const SinkHandle& sink);

// The fetch itself, on the calling thread: the icons folder to use and the clock the
// waits and retry times read.
void fetch_site_icons(const std::vector<std::string>& names, EventSink& sink,
                      const std::optional<std::filesystem::path>& icons, const platform::Clock& clock);

// SteamGridDB's and Steam's image hosts.
bool site_icon_host_allowed(std::string_view host);

// An image URL's icon (https, an allowed host, a 2xx reply of at most 2 MiB that is a
// picture), or none.
std::optional<std::string> download_site_icon(const std::string& url);

// `site/asked.json`: stem → the second (since 1970) before which it is not asked again.
std::map<std::string, std::uint64_t> read_site_icon_retries(const std::filesystem::path& file);

}  // namespace vantle::games
