/*
 * Sends a body, held in memory or read from a range of a file, to a presigned URL with an HTTPS
 * PUT, and tries again after failures that may pass. presigned_put_upload leads the way: it checks
 * the host, builds the headers, works out when the URL expires and hands over to put_with_retries.
 * Each attempt there gets its own BodyStream, from which the HTTP client pulls bytes through the
 * request's callbacks. The stream and the stall check share one byte counter. put_with_retries
 * does not check the host itself, so whoever calls it directly has to run check_upload_host first.
 */
#include "web/presigned_upload.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/log.h"
#include "json/writer.h"
#include "util/text.h"
#include "util/url_head.h"
#include "web/service_text.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

using SteadyClock = std::chrono::steady_clock;

// The leading dot keeps the match on a label boundary: "abc.r2.cloudflarestorage.com" ends with
// it, "xr2.cloudflarestorage.com" does not.
constexpr std::string_view kStorageEndpointSuffix = ".r2.cloudflarestorage.com";
// Time that must still be left on the URL after a retry's wait, so that the next attempt does not
// start on a URL about to lapse.
constexpr auto kExpiryMargin = std::chrono::seconds(60);

// The query's pairs, names lower-cased, both percent-decoded (an undecodable piece is
// kept as written).
std::vector<std::pair<std::string, std::string>> query_pairs(std::string_view url) {
    // The query is split before decoding, so an encoded "&" or "=" stays inside its value. Only
    // the first "=" separates: "A=1&&b=c=d&e" gives (a, 1), (b, c=d) and (e, empty). A URL that
    // does not parse or has no query gives an empty list.
    std::vector<std::pair<std::string, std::string>> out;
    const auto head = parse_url_head(url);
    if (!head || !head->query) return out;
    std::string_view q = *head->query;
    auto decode = [](std::string_view s) {
        auto d = text::percent_decode(s);
        return d ? *d : std::string(s);
    };
    while (!q.empty()) {
        const auto amp = q.find('&');
        const std::string_view piece = q.substr(0, amp);
        q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
        if (piece.empty()) continue;
        const auto eq = piece.find('=');
        const std::string_view name = piece.substr(0, eq);
        const std::string_view value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        out.emplace_back(text::ascii_lower(decode(name)), decode(value));
    }
    return out;
}

// Digits with one optional leading "+".
std::optional<std::uint64_t> parse_unsigned(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        // The limit is tested before multiplying, so v * 10 + 9 still fits in 64 bits. It is
        // slightly strict: 18446744073709551609 is the largest number accepted, and the six above
        // it are refused as if they overflowed.
        if (c < '0' || c > '9' || v > (UINT64_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

// Accepts tab and printable ASCII up to 1024 bytes, the empty value included. Line breaks, other
// control characters and bytes from 0x7f up are refused. The loop variable is unsigned so that
// high bytes do not compare as negative numbers.
bool safe_header_value(std::string_view v) {
    if (v.size() > 1024) return false;
    for (unsigned char c : v)
        if (!(c == '\t' || (c >= 0x20 && c <= 0x7e))) return false;
    return true;
}

// The characters HTTP allows in a header name, 1 to 128 of them. The unsigned loop variable
// matters here too: std::isalnum is undefined for negative values other than EOF.
bool is_header_token(std::string_view n) {
    if (n.empty() || n.size() > 128) return false;
    for (unsigned char c : n)
        if (!(std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos))
            return false;
    return true;
}

// Expects a name already in lower case. These headers steer the connection itself, which is the
// transport's business, so the service may not set them.
bool is_hop_by_hop(std::string_view lower) {
    for (std::string_view h : {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization", "proxy-connection",
                               "te", "trailer", "transfer-encoding", "upgrade", "expect"})
        if (lower == h) return true;
    return false;
}

// Takes lower-case names only; build_upload_headers lowers the signed names before asking.
bool well_formed_amz_name(std::string_view n) {
    if (n.size() < 6 || n.size() > 128 || n.substr(0, 6) != "x-amz-") return false;
    for (char c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    return true;
}

// Written as a JSON string, so quotes and line breaks in text from the service come out escaped
// and the log entry stays on one line.
std::string debug_quoted(std::string_view s) { return json::dump(json::Json(std::string(s))); }

// One attempt's body: the slices in order, a progress event as each is handed over.
struct BodyStream {
    // The pointers are borrowed from put_with_retries and have to outlive the transfer; only
    // `file` is owned here and closed by the destructor.
    const UploadBody* body = nullptr;
    const UploadProgress* progress = nullptr;
    int attempt = 1;
    const CancelFlag* cancel = nullptr;
    std::atomic<std::uint64_t>* counter = nullptr;

    std::FILE* file = nullptr;
    std::vector<char> slice;
    std::size_t slice_len = 0;
    std::size_t slice_pos = 0;
    std::uint64_t next_slice = 0;  // offset within the body of the next slice
    std::uint64_t reported = 0;    // the furthest offset a progress event has told
    std::string read_error;
    bool cancelled = false;

    ~BodyStream() {
        if (file) std::fclose(file);
    }

    bool open() {
        // A body in memory needs no file, so `file` stays null and give() reads straight from the
        // shared bytes.
        if (body->bytes) return true;
        file = std::fopen(body->file.c_str(), "rb");
        if (!file || fseeko(file, static_cast<off_t>(body->offset), SEEK_SET) != 0) {
            read_error = std::strerror(errno);
            return false;
        }
        return true;
    }

    // From the first byte again, for the transport's resend on a new connection. The
    // slices already reported are not reported again: the attempt's progress only
    // moves forward.
    bool rewind() {
        if (!body->bytes && (!file || fseeko(file, static_cast<off_t>(body->offset), SEEK_SET) != 0)) return false;
        // Equal length and position make the next give() fetch a slice, starting at offset 0.
        // `reported` and the shared counter are left alone: slices sent again still count as
        // movement for the stall check, but raise no event until they pass the old mark.
        slice_len = 0;
        slice_pos = 0;
        next_slice = 0;
        return true;
    }

    const char* slice_data() const {
        // next_slice already points past the current slice, so its start lies slice_len back: with
        // next_slice 8 and slice_len 4, the data begins at byte 4.
        return body->bytes ? body->bytes->data() + (next_slice - slice_len) : slice.data();
    }

    // Copies at most `max` bytes from the current slice and loads the next one once that is used
    // up. A call never crosses a slice boundary, so it may give less than `max` in the middle of
    // the body; 0 is returned only at the end, given a `max` above 0.
    std::optional<std::size_t> give(char* out, std::size_t max) {
        if (slice_pos == slice_len) {
            if (next_slice >= body->size()) return std::size_t{0};
            // Looked at once per slice; between slices the progress callback in put_with_retries
            // watches the same flag.
            if ((*cancel)->load()) {
                cancelled = true;
                return std::nullopt;
            }
            // The last slice is cut to what remains, so the total matches the declared length: a
            // body of two and a half slices goes out as 1, 1 and 0.5.
            const std::uint64_t len = std::min<std::uint64_t>(kUploadSliceBytes, body->size() - next_slice);
            if (!body->bytes) {
                slice.resize(kUploadSliceBytes);
                // A short read means a read error or a file that shrank since its length was
                // taken. Either way the declared length can't be met, so the transfer stops, and
                // put_with_retries ends without a retry because read_error is set.
                if (std::fread(slice.data(), 1, len, file) != len) {
                    read_error = std::ferror(file) ? std::strerror(errno) : "the file ended early";
                    return std::nullopt;
                }
            }
            slice_len = static_cast<std::size_t>(len);
            slice_pos = 0;
            next_slice += len;
            counter->fetch_add(len);
            // Events are sent when a slice is handed to the transport, not when storage confirms
            // it. `base` shifts the figure for a body that is part of a larger upload: with base
            // 100 and next_slice 50, "uploaded" is 150.
            if (progress->sink && next_slice > reported) {
                reported = next_slice;
                json::Json payload = {{"key", progress->key},
                                      {"uploaded", progress->base + next_slice},
                                      {"total", progress->total},
                                      {"attempt", attempt}};
                (void)emit_json(*progress->sink, progress->event, payload);
            }
        }
        const std::size_t n = std::min(max, slice_len - slice_pos);
        std::memcpy(out, slice_data() + slice_pos, n);
        slice_pos += n;
        return n;
    }
};

// `retryable` tells put_with_retries whether the same request may do better a little later; `text`
// becomes the caller's error if no further attempt is made.
struct AttemptError {
    std::string text;
    bool retryable = false;
};

// A reply that broke off has no body to quote, so the message then carries an empty snippet.
std::string failure_body_text(const HttpResult& res) {
    return res.ok() ? text::lossy_utf8(res.response().body) : std::string();
}

}  // namespace

UploadBody UploadBody::from_bytes(std::string data) {
    UploadBody b;
    // The length is read before the move, which leaves `data` unspecified. The bytes sit behind a
    // shared pointer, so copies of the body share one buffer.
    b.length = data.size();
    b.bytes = std::make_shared<const std::string>(std::move(data));
    return b;
}

// Nothing is opened or checked here. A missing file shows up in BodyStream::open, and a range past
// the end of the file as a short read in give().
UploadBody UploadBody::from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length) {
    UploadBody b;
    b.file = std::move(path);
    b.offset = offset;
    b.length = length;
    return b;
}

bool storage_host_allowed(std::string_view url) {
    const auto head = parse_url_head(url);
    if (!head || head->scheme != "https" || !head->host) return false;
    const std::string host = text::ascii_lower(*head->host);
    // The service's own hosts and their "cdn." names pass first, whatever the environment variable
    // says.
    for (const std::string& base : {service_host(), former_service_host()})
        if (host == base || host == "cdn." + base) return true;
    const char* env = std::getenv("VANTLE_R2_ACCOUNT_HOST");
    // When the variable is set, it replaces the suffix rule: exactly that one host passes and
    // other storage accounts are refused.
    if (env && *env) return host == text::ascii_lower(text::trim(env));
    return host.size() > kStorageEndpointSuffix.size() &&
           std::string_view(host).substr(host.size() - kStorageEndpointSuffix.size()) == kStorageEndpointSuffix;
}

Status check_upload_host(std::string_view url) {
    if (storage_host_allowed(url)) return Ok();
    const auto head = parse_url_head(url);
    // The message names the host alone, because the rest of the URL carries the signature.
    const std::string host = head && head->host && !head->host->empty() ? *head->host : "<unparseable>";
    return Err("refusing to upload to unexpected host: " + host);
}

// Headers come from two places: those the service listed, then x-amz- values found in the URL's
// query for names the signature covers. `present` holds the lower-case names already taken, so the
// service's value wins over the query's. Content-Length is always the real body length.
std::vector<HttpHeader> build_upload_headers(std::string_view url, const SignedHeaders& signed_headers,
                                             std::string_view content_type, std::uint64_t length) {
    std::vector<HttpHeader> out;
    std::vector<std::string> present;
    bool typed = false;
    const std::string length_text = std::to_string(length);
    for (const auto& [name, value] : signed_headers) {
        const std::string lower = text::ascii_lower(name);
        if (lower == "content-length") {
            std::string_view v = text::trim(value);
            if (!v.empty() && v.front() == '+') v.remove_prefix(1);
            // Compared as text after dropping spaces and one "+", so "+5" matches 5 but "05" does
            // not. A mismatch is only logged; the declared value is dropped in both cases.
            if (v != length_text)
                write_log_line("[vantle/api] presign declared content-length " + debug_quoted(value) + " but body is " +
                               length_text + "; sending " + length_text);
            continue;
        }
        // The service's headers go on the wire as given: a name that is not a header
        // token or a value with a line break would let its answer write other headers.
        if (!is_header_token(name) || lower == "host" || lower == "authorization" || is_hop_by_hop(lower)) {
            write_log_line("[vantle/api] skipping malformed signed header: " + debug_quoted(name));
            continue;
        }
        if (!safe_header_value(value)) {
            write_log_line("[vantle/api] skipping signed header with unsafe value: " + debug_quoted(name));
            continue;
        }
        if (lower == "content-type") typed = true;
        out.push_back({name, value});
        present.push_back(lower);
    }

    std::vector<std::string> signed_names;
    std::vector<std::pair<std::string, std::string>> amz;
    for (auto& [name, value] : query_pairs(url)) {
        if (name == "x-amz-signedheaders") {
            // If the parameter is repeated, the last one counts. "host;X-Amz-Acl" becomes the
            // names "host" and "x-amz-acl".
            signed_names.clear();
            std::string_view rest = value;
            while (true) {
                const auto semi = rest.find(';');
                const std::string piece = text::ascii_lower(text::trim(rest.substr(0, semi)));
                if (!piece.empty()) signed_names.push_back(piece);
                if (semi == std::string_view::npos) break;
                rest.remove_prefix(semi + 1);
            }
        } else if (name.rfind("x-amz-", 0) == 0) {
            amz.emplace_back(name, value);
        }
    }
    // Host is left to the transport, and the others are the signature's own parameters, which
    // storage reads from the query.
    static const std::vector<std::string> kNeverSent = {"host",           "x-amz-date",       "x-amz-expires",
                                                        "x-amz-signature", "x-amz-algorithm", "x-amz-credential",
                                                        "x-amz-signedheaders"};
    auto listed = [](const std::vector<std::string>& v, const std::string& s) {
        return std::find(v.begin(), v.end(), s) != v.end();
    };
    for (const std::string& name : signed_names) {
        if (listed(kNeverSent, name) || listed(present, name)) continue;
        if (!well_formed_amz_name(name)) {
            write_log_line("[vantle/api] skipping malformed signed header: " + debug_quoted(name));
            continue;
        }
        const auto found = std::find_if(amz.begin(), amz.end(), [&](const auto& p) { return p.first == name; });
        // A signed name without a value in the query is passed over silently, as there is nothing
        // to send for it.
        if (found == amz.end()) continue;
        if (!safe_header_value(found->second)) {
            write_log_line("[vantle/api] skipping signed header with unsafe value: " + debug_quoted(name));
            continue;
        }
        out.push_back({name, found->second});
        present.push_back(name);
    }
    if (!typed) out.push_back({"Content-Type", std::string(content_type)});
    out.push_back({"Content-Length", length_text});
    return out;
}

// The first x-amz-expires decides. None is returned when it is absent or not a number, and the
// retries then have no deadline.
std::optional<std::uint64_t> presigned_lifetime(std::string_view url) {
    for (const auto& [name, value] : query_pairs(url))
        if (name == "x-amz-expires") return parse_unsigned(value);
    return std::nullopt;
}

Result<HttpClient> upload_http_client() {
    HttpClientOptions o;
    o.connect_timeout = std::chrono::seconds(30);
    o.tcp_keepalive = std::chrono::seconds(60);
    // No total limit, since a large body on a slow line may rightly take very long; the stall
    // check in put_with_retries ends transfers that stop moving.
    o.total_timeout = std::chrono::milliseconds(0);
    auto c = make_http_client(o);
    if (!c) return Err("http client: libcurl could not start");
    return std::move(*c);
}

Result<HttpResponse> put_with_retries(const HttpClient& client, const std::string& url,
                                      const std::vector<HttpHeader>& headers, const UploadBody& body,
                                      const UploadProgress& progress, const CancelFlag& cancel,
                                      const UploadTuning& tuning,
                                      std::optional<SteadyClock::time_point> expires) {
    // Indexed by attempt - 1, so there must be at least kUploadAttempts - 1 entries; raising the
    // number of attempts means adding waits here.
    static constexpr std::chrono::seconds kWaits[] = {std::chrono::seconds(1), std::chrono::seconds(3)};
    const auto stall_seconds = std::chrono::duration_cast<std::chrono::seconds>(tuning.stall_timeout).count();
    for (int attempt = 1;; ++attempt) {
        if (cancel->load()) return Err("upload cancelled");
        std::atomic<std::uint64_t> counter{0};
        // A fresh stream for each attempt reopens the file and starts from the first byte, with
        // event offsets starting over under the new attempt number.
        BodyStream stream;
        stream.body = &body;
        stream.progress = &progress;
        stream.attempt = attempt;
        stream.cancel = &cancel;
        stream.counter = &counter;
        if (!stream.open()) return Err("read clip: " + stream.read_error);

        // The stall watchdog: the transport reports in about once a second, also while
        // the answer is awaited; bytes it took count as progress.
        bool stalled = false;
        std::uint64_t last_count = 0;
        auto last_progress = SteadyClock::now();
        HttpRequest req;
        req.method = "PUT";
        req.url = url;
        req.headers = headers;
        req.body_length = body.size();
        req.body_reader = [&stream](char* out, std::size_t max) { return stream.give(out, max); };
        req.body_rewind = [&stream] { return stream.rewind(); };
        req.on_progress = [&](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t) {
            if (cancel->load()) return false;
            const auto now = SteadyClock::now();
            const std::uint64_t c = counter.load();
            // The counter moves only when a new slice is taken. stall_timeout therefore also
            // bounds the time one slice may need to go out, and the wait for the reply after the
            // last slice, so it must be generous enough for both.
            if (c != last_count) {
                last_count = c;
                last_progress = now;
            } else if (now - last_progress >= tuning.stall_timeout) {
                stalled = true;
                return false;
            }
            return true;
        };
        const HttpResult res = client.send(req);
        // Checked before the result, so a cancelled upload is reported as cancelled even if
        // storage had just accepted it.
        if (cancel->load()) return Err("upload cancelled");

        AttemptError failure;
        if (res.ok() && res.response().success()) return res.response();
        // Comes before the other causes because a failed read also ends the transfer as an error
        // of the client, which would hide the real reason.
        if (!stream.read_error.empty()) return Err("read clip: " + stream.read_error);
        if (stalled) {
            failure = {"upload stalled: storage took nothing and said nothing for " + std::to_string(stall_seconds) +
                           " seconds",
                       true};
        } else if (!res.ok() && res.error().stage == HttpError::Stage::Send) {
            // The transport's message may quote the URL, and this text reaches both the log and
            // the caller, so the signed query is removed first.
            failure = {"upload failed: " + redact_presigned_queries(res.error().text), true};
        } else {
            const int status = res.ok() ? res.response().status : res.error().status;
            if (status == 0) {
                failure = {"upload failed: " + redact_presigned_queries(res.error().text), true};
            } else if (status == 403) {
                // Not retried: the next attempt would send the same URL and headers and meet the
                // same refusal.
                failure = {"upload rejected by storage (403). Content-Type/length mismatch? Body: " +
                               body_snippet(failure_body_text(res)),
                           false};
            } else {
                // Time-outs, rate limits and server errors may pass, so 503 is tried again while
                // 404 ends the upload.
                failure = {"upload failed (" + status_text(status) + "): " + body_snippet(failure_body_text(res)),
                           status == 408 || status == 429 || (status >= 500 && status <= 599)};
            }
        }
        if (!failure.retryable || attempt >= kUploadAttempts) return Err(failure.text);
        const auto wait = kWaits[attempt - 1];
        // Before the 3-second wait, more than 63 seconds must be left; otherwise the failure
        // already in hand is returned.
        if (expires && SteadyClock::now() + wait + kExpiryMargin >= *expires) {
            write_log_line("[vantle/api] not retrying upload: presigned URL is about to expire");
            return Err(failure.text);
        }
        write_log_line("[vantle/api] upload attempt " + std::to_string(attempt) + "/" +
                       std::to_string(kUploadAttempts) + " failed (" + failure.text + "); retrying in " +
                       std::to_string(wait.count()) + "s");
        // A cancel during the wait keeps the next attempt from starting.
        const auto until = SteadyClock::now() + wait;
        // Sleeps in short steps so that a cancel is noticed within about 20 ms instead of after
        // the whole wait.
        while (SteadyClock::now() < until && !cancel->load())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

Status presigned_put_upload(const PresignedPut& put) {
    // Runs before anything else, so a refused host costs neither a client nor a connection.
    VANTLE_TRY(check_upload_host(put.url));
    const std::vector<HttpHeader> headers =
        build_upload_headers(put.url, put.signed_headers, put.content_type, put.body.size());
    VANTLE_ASSIGN_OR_RETURN(const HttpClient client, upload_http_client());
    std::optional<SteadyClock::time_point> expires;
    // The deadline is counted from this moment: a lifetime of 3600 puts it one hour from now.
    if (const auto life = presigned_lifetime(put.url)) {
        // A lifetime beyond the clock's range is no deadline at all.
        if (*life < 100ULL * 365 * 24 * 3600) expires = SteadyClock::now() + std::chrono::seconds(*life);
    }
    UploadProgress progress = put.progress;
    // One PUT carries the whole body here, so the caller's base and total are overwritten; its
    // sink, event and key are kept.
    progress.base = 0;
    progress.total = put.body.size();
    VANTLE_ASSIGN_OR_RETURN(const HttpResponse accepted,
                            put_with_retries(client, put.url, headers, put.body, progress, put.cancel, put.tuning,
                                             expires));
    (void)accepted;
    return Ok();
}

}  // namespace vantle::web
