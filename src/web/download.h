// The verified download: one file fetched over HTTPS from a trusted host and put at its
// final path only when its length and SHA-256 digest are exactly the pinned ones. The
// one way the daemon fetches caption models, the caption engine and the voice engine
// and its model.
//
// The bytes go to "<destination>.part", hashed as they arrive (the file is never read
// back); the partial file is renamed over the destination only after both checks, and
// deleted on every other ending, so the destination is either untouched or whole.
//
// Redirects are followed here, by hand: every hop must pass the same address rules as
// the first request (https, no user or port, a trusted host), at most four of them.
//
// Threads: `download_verified_file` runs on the caller's thread to its end; the cancel
// flag may be set from any other thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"
#include "web/http_client.h"

namespace vantle::web {

// What a download must deliver.
struct DownloadSpec {
    std::string url;
    // 64 hexadecimal digits, compared ignoring ASCII case.
    std::string sha256;
    std::uint64_t size = 0;
};

// A pinned download by name ("caption_model_base"): the address, size and digest the
// build was configured with (`VANTLE_PIN_<NAME>_URL`, `_SIZE`, `_SHA256`), replaced as
// a whole by the network test hook's `downloads` entry of that name. An unknown name
// gives an empty spec.
DownloadSpec pinned_download(std::string_view name);
// The spec's digest is 64 hexadecimal digits and its size is not 0: something the
// download can check. An unpinned download is refused before it starts.
bool download_is_pinned(const DownloadSpec& spec);

// The hosts downloads may be fetched from (exact names, lower case).
const std::vector<std::string_view>& trusted_download_hosts();

// The parts of an address the rules look at.
struct DownloadAddress {
    std::string url;  // the whole address, normalised
    std::string scheme;
    bool has_user = false;      // a user name or a password
    bool has_port = false;      // an explicit port, even the default one
    std::string host;           // empty when there is none
};
// None when the text is not an absolute address. `base`, when given, resolves a
// relative one (a redirect's Location) against it.
std::optional<DownloadAddress> parse_download_address(std::string_view text, std::string_view base = {});

// https, no user name, password or port, and a trusted host (ASCII case ignored).
bool download_host_allowed(const DownloadAddress& address);
// A redirect to `target` after the addresses already requested in this chain (the
// first one included): follow it (ok), or the reason not to ("too many redirects",
// "redirect to a host that is not allowed (evil.test)").
Status download_redirect_check(const DownloadAddress& target, const std::vector<std::string>& requested);

// The client of a download run: the daemon's user agent, 15 seconds to connect, 60
// seconds without data ends the transfer, no limit on the whole. Error:
// "http client: …".
Result<HttpClient> build_download_client();

// Called with (verifying, pct): (false, 0) first, then each new whole percentage up to
// 99 while bytes arrive, then (true, 100) once before the digest is compared.
using DownloadProgress = std::function<void(bool verifying, unsigned pct)>;

enum class DownloadOutcome { Completed, Cancelled };

// Fetches `spec` to `destination`. Cancelled when `cancel` is set while the transfer
// runs; every failure is the user's sentence (see the .cpp's table). Neither a failure
// nor a cancel leaves a partial file or changes the destination.
Result<DownloadOutcome> download_verified_file(const HttpClient& client, const DownloadSpec& spec,
                                               const std::filesystem::path& destination,
                                               const DownloadProgress& progress,
                                               const std::atomic<bool>& cancel);

}  // namespace vantle::web
