#include "web/download.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>

#include "util/fd_io.h"
#include "util/sha256.h"
#include "util/text.h"
#include "web/download_pin_values.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace fs = std::filesystem;

namespace {

bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    return std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    });
}

// One curl URL handle, freed with its owner.
struct CurlUrl {
    CURLU* h = curl_url();
    ~CurlUrl() { curl_url_cleanup(h); }
    std::optional<std::string> part(CURLUPart which) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, 0) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

// The partial file of a download: deleted when dropped, unless the download placed it.
class PartialFile {
public:
    explicit PartialFile(fs::path path) : path_(std::move(path)) {}
    ~PartialFile() {
        close();
        if (!kept_) {
            std::error_code ec;
            fs::remove(path_, ec);
        }
    }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;

    Status open() {
        fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd_ < 0) return Err("Could not write the download: " + errno_text(errno));
        return {};
    }
    bool is_open() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    void keep() { kept_ = true; }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
    int fd_ = -1;
    bool kept_ = false;
};

// What the transfer's callbacks decided, read once the client returns.
struct Streaming {
    const DownloadSpec* spec = nullptr;
    const DownloadProgress* progress = nullptr;
    const std::atomic<bool>* cancel = nullptr;
    PartialFile* part = nullptr;
    Sha256 hash;
    std::uint64_t received = 0;
    unsigned last_pct = 0;
    bool cancelled = false;
    // A failure decided inside a callback (it stopped the transfer).
    std::optional<std::string> failure;

    bool on_head(const HttpResponse& head) {
        if (!head.success()) return true;  // the reply ends here; its status is read after
        if (auto length = head.header("content-length")) {
            std::uint64_t v = 0;
            bool digits = !length->empty();
            for (char c : *length) {
                if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) {
                    digits = false;
                    break;
                }
                v = v * 10 + static_cast<std::uint64_t>(c - '0');
            }
            if (digits && v != spec->size) {
                failure = "The download is not the size Vantle expected.";
                return false;
            }
        }
        if (auto opened = part->open(); !opened.ok()) {
            failure = opened.error();
            return false;
        }
        (*progress)(false, 0);
        return true;
    }

    bool on_body(std::string_view piece) {
        if (cancel->load()) {
            cancelled = true;
            return false;
        }
        received += piece.size();
        if (received > spec->size) {
            failure = "The download was larger than expected, so it was stopped.";
            return false;
        }
        hash.update(piece);
        if (const WriteOutcome w = write_all(part->fd(), piece); !w.ok()) {
            failure = "Could not write the download: " + errno_text(w.error ? w.error : EIO);
            return false;
        }
        const std::uint64_t size = std::max<std::uint64_t>(spec->size, 1);
        const std::uint64_t scaled = received > UINT64_MAX / 100 ? UINT64_MAX : received * 100;
        const unsigned pct = static_cast<unsigned>(std::min<std::uint64_t>(scaled / size, 99));
        if (pct != last_pct) {
            last_pct = pct;
            (*progress)(false, pct);
        }
        return true;
    }
};

bool is_redirect(int status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

DownloadSpec pinned_download(std::string_view name) {
    if (auto o = download_override(name)) return DownloadSpec{o->url, o->sha256, o->size};
    for (const auto& pin : kDownloadPinValues)
        if (pin.name == name) return DownloadSpec{std::string(pin.url), std::string(pin.sha256), pin.size};
    return {};
}

bool download_is_pinned(const DownloadSpec& spec) { return is_hex64(spec.sha256) && spec.size != 0; }

const std::vector<std::string_view>& trusted_download_hosts() {
    static const std::vector<std::string_view> hosts = {
        // The public model host of the caption models.
        "huggingface.co",
        // Its content-delivery and storage hosts, where it redirects model files.
        "cdn-lfs.huggingface.co",
        "cdn-lfs-us-1.huggingface.co",
        "cdn-lfs-eu-1.huggingface.co",
        "cdn-lfs.hf.co",
        "cdn-lfs-us-1.hf.co",
        "cdn-lfs-eu-1.hf.co",
        "cas-bridge.xethub.hf.co",
        // The code-hosting site of engine releases and its release-asset storage.
        "github.com",
        "objects.githubusercontent.com",
        "release-assets.githubusercontent.com",
        // The host of the voice engine's speech model.
        "alphacephei.com",
    };
    return hosts;
}

std::optional<DownloadAddress> parse_download_address(std::string_view text, std::string_view base) {
    CurlUrl u;
    if (!u.h) return std::nullopt;
    // Any scheme parses, so that "http://…" is refused as untrusted, not as malformed.
    const unsigned flags = CURLU_NON_SUPPORT_SCHEME;
    if (!base.empty() && curl_url_set(u.h, CURLUPART_URL, std::string(base).c_str(), flags) != CURLUE_OK)
        return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(text).c_str(), flags) != CURLUE_OK) return std::nullopt;
    DownloadAddress a;
    auto url = u.part(CURLUPART_URL);
    auto scheme = u.part(CURLUPART_SCHEME);
    if (!url || !scheme) return std::nullopt;
    a.url = *url;
    a.scheme = text::ascii_lower(*scheme);
    a.has_user = u.part(CURLUPART_USER).has_value() || u.part(CURLUPART_PASSWORD).has_value();
    a.has_port = u.part(CURLUPART_PORT).has_value();
    a.host = text::ascii_lower(u.part(CURLUPART_HOST).value_or(""));
    return a;
}

bool download_host_allowed(const DownloadAddress& address) {
    if (address.scheme != "https" || address.has_user || address.has_port || address.host.empty()) return false;
    const auto& hosts = trusted_download_hosts();
    return std::find(hosts.begin(), hosts.end(), address.host) != hosts.end();
}

Status download_redirect_check(const DownloadAddress& target, const std::vector<std::string>& requested) {
    if (requested.size() >= 5) return Err("too many redirects");
    if (download_host_allowed(target)) return {};
    return Err("redirect to a host that is not allowed (" + (target.host.empty() ? std::string("?") : target.host) +
               ")");
}

Result<HttpClient> build_download_client() {
    HttpClientOptions o;
    o.total_timeout = std::chrono::milliseconds(0);
    o.connect_timeout = std::chrono::seconds(15);
    o.no_data_limit = std::chrono::seconds(60);
    auto client = make_http_client(o);
    if (!client) return Err("http client: the HTTP client library could not start");
    return std::move(*client);
}

// Failure texts, in the order they can arise:
//   "The download address is not valid." / "… is not one Vantle trusts."
//   "Could not create the download folder: {}"
//   "Could not download: {}" (connection, TLS, a refused redirect)
//   "The download server answered {status}."
//   "The download is not the size Vantle expected." (announced length)
//   "Could not write the download: {}"
//   "The download was interrupted: {}"
//   "The download was larger than expected, so it was stopped." / "The download ended early."
//   "The download did not match its checksum, so it was discarded."
//   "Could not finish the download: {}"
Result<DownloadOutcome> download_verified_file(const HttpClient& client, const DownloadSpec& spec,
                                               const fs::path& destination, const DownloadProgress& progress,
                                               const std::atomic<bool>& cancel) {
    auto first = parse_download_address(spec.url);
    if (!first) return Err("The download address is not valid.");
    if (!download_host_allowed(*first)) return Err("The download address is not one Vantle trusts.");

    std::error_code ec;
    fs::create_directories(destination.parent_path(), ec);
    if (ec) return Err("Could not create the download folder: " + ec.message());
    fs::path part_path = destination;
    part_path += ".part";
    fs::remove(part_path, ec);

    PartialFile part(part_path);
    Streaming s;
    s.spec = &spec;
    s.progress = &progress;
    s.cancel = &cancel;
    s.part = &part;

    HttpRequest req;
    req.max_body = SIZE_MAX;
    req.read_error_body = false;
    req.on_head = [&s](const HttpResponse& head) { return s.on_head(head); };
    req.on_body = [&s](std::string_view piece) { return s.on_body(piece); };
    // Also asked while the server is silent, so a cancel does not wait for the next byte.
    req.on_progress = [&s, &cancel](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
        if (!cancel.load()) return true;
        s.cancelled = true;
        return false;
    };

    std::vector<std::string> requested{first->url};
    std::string url = first->url;
    for (;;) {
        req.url = url;
        HttpResult r = client.send(req);
        if (s.cancelled) return DownloadOutcome::Cancelled;
        if (s.failure) return Err(*s.failure);
        if (!r.ok()) {
            const HttpError& e = r.error();
            if (e.stage == HttpError::Stage::Body) return Err("The download was interrupted: " + e.text);
            return Err("Could not download: " + e.text);
        }
        const HttpResponse& resp = r.response();
        if (is_redirect(resp.status)) {
            if (auto location = resp.header("location")) {
                auto target = parse_download_address(*location, url);
                if (!target)
                    return Err("Could not download: " +
                               error_chain_text("error following redirect", {"the redirect address is not valid"}));
                if (auto check = download_redirect_check(*target, requested); !check.ok())
                    return Err("Could not download: " + error_chain_text("error following redirect", {check.error()}));
                requested.push_back(target->url);
                url = target->url;
                continue;
            }
        }
        if (!resp.success()) return Err("The download server answered " + std::to_string(resp.status) + ".");
        break;
    }

    // The head callback opens the file; a reply that never reached it still gets one,
    // so the checks below see the same state either way.
    if (!part.is_open()) {
        if (auto opened = part.open(); !opened.ok()) return std::move(opened).take_error();
        progress(false, 0);
    }
    if (cancel.load()) return DownloadOutcome::Cancelled;
    if (s.received != spec.size) return Err("The download ended early.");
    if (::fsync(part.fd()) != 0) return Err("Could not write the download: " + errno_text(errno));
    part.close();
    progress(true, 100);
    const std::string got = digest_hex(s.hash.finish());
    if (!text::iequals_ascii(got, spec.sha256)) return Err("The download did not match its checksum, so it was discarded.");
    fs::remove(destination, ec);
    fs::rename(part_path, destination, ec);
    if (ec) return Err("Could not finish the download: " + ec.message());
    part.keep();
    return DownloadOutcome::Completed;
}

}  // namespace vantle::web
