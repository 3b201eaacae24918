// The update check: the service host's release manifest (`latest.json`), whether a
// newer release exists for this platform, and whether the staged rollout has reached
// this install yet. The daemon never installs a release on request here: `can_install`
// is always false and the UI sends the user to the download page in `url`.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/reader.h"
#include "util/result.h"

namespace vantle::updates {

// The manifest's platform entry this build reads.
#if defined(__x86_64__)
inline constexpr const char* kUpdatePlatformKey = "linux-x86_64";
#elif defined(__aarch64__)
inline constexpr const char* kUpdatePlatformKey = "linux-aarch64";
#else
inline constexpr const char* kUpdatePlatformKey = "linux-unknown";
#endif

struct ManifestPlatform {
    std::string signature;
    std::string url;
};
struct Manifest {
    std::string version;
    std::string notes;
    std::optional<std::string> pub_date;
    std::map<std::string, ManifestPlatform> platforms;
    std::optional<std::uint8_t> rollout;
};
// The manifest's text; the error is the reader's message.
Result<Manifest> parse_manifest(std::string_view text);

struct UpdateCheckReply {
    bool available = false;
    bool can_install = false;
    std::string current;
    bool held_back = false;
    std::string latest;
    std::string notes;
    std::optional<std::string> pub_date;
    std::string url;
};
json::Json update_check_json(const UpdateCheckReply& reply);

// "https://<service host>/download".
std::string download_page();

// Version texts as lists of numbers: cut at the first '-' or '+', split on '.', each
// trimmed piece a decimal number (anything else counts 0).
std::vector<std::uint64_t> version_parts(std::string_view version);
bool version_is_newer(std::string_view candidate, std::string_view base);

// Whether the staged rollout has come to an install with this seed.
bool in_rollout(std::uint64_t seed, std::string_view version, std::uint8_t rollout);

// Fetches the manifest and decides (the `beta` channel header; a `manual` check is
// never held back). Errors are the user's sentences.
Result<UpdateCheckReply> update_check(bool beta, bool manual);
// The decision on a manifest already fetched.
UpdateCheckReply decide_update(const Manifest& m, std::uint64_t seed, bool manual);

}  // namespace vantle::updates
