// Uploads of clip and picture bytes straight to object storage with presigned URLs:
// the service hands out a URL whose query carries the signature, and the daemon sends
// the bytes there with one `PUT`. The engine refuses hosts that are not storage,
// sends the headers the signature covers, reports progress per 256 KiB slice, gives
// up on a stalled transfer, retries transient failures (unless the URL is about to
// expire) and stops when the user cancels.
//
// Threads: an upload blocks its caller until the transfer ends, so it runs on a thread
// that may wait (the share's or the avatar upload's command worker), never on the
// command loop; the cancel flag may be set from any thread. Log lines go to the
// program log.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/event_sink.h"
#include "util/result.h"
#include "web/http_client.h"

namespace vantle::web {

inline constexpr std::size_t kUploadSliceBytes = 262'144;
inline constexpr int kUploadAttempts = 3;

// Set once by the user's cancel; read by the upload without a lock.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;
inline CancelFlag new_cancel_flag() { return std::make_shared<std::atomic<bool>>(false); }

// The bytes of one `PUT`: a stretch of a file, read slice by slice as the transport
// asks for them (a multi-gigabyte clip is never held whole), or bytes in memory.
struct UploadBody {
    std::shared_ptr<const std::string> bytes;  // when set, the body; else the file range
    std::filesystem::path file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    static UploadBody from_bytes(std::string data);
    static UploadBody from_file(std::filesystem::path path, std::uint64_t offset, std::uint64_t length);
    std::uint64_t size() const { return bytes ? bytes->size() : length; }
};

// Where progress goes: `event` ("share-progress", "avatar-progress") with `key`,
// `uploaded` = `base` + the bytes handed over in this attempt, `total`, `attempt`.
struct UploadProgress {
    EventSink* sink = nullptr;
    std::string event;
    std::string key;
    std::uint64_t base = 0;
    std::uint64_t total = 0;
};

struct UploadTuning {
    // No byte taken and no answer for this long ends an attempt as stalled.
    std::chrono::milliseconds stall_timeout{60'000};
};

// Signed headers as the service listed them, in its order.
using SignedHeaders = std::vector<std::pair<std::string, std::string>>;

// https, and the host is one of the service's own (with "cdn.") or storage:
// `VANTLE_R2_ACCOUNT_HOST` exactly when it is set (not empty), else any host under
// the object store's endpoint domain.
bool storage_host_allowed(std::string_view url);
// "refusing to upload to unexpected host: <host>" ("<unparseable>" without one).
Status check_upload_host(std::string_view url);
// The headers of the `PUT`: the service's signed headers (never its Content-Length),
// the `x-amz-` headers the URL's query says it signed (safe names and values only),
// the content type unless the service gave one, and always the exact length.
std::vector<HttpHeader> build_upload_headers(std::string_view url, const SignedHeaders& signed_headers,
                                             std::string_view content_type, std::uint64_t length);
// The URL's declared lifetime (`X-Amz-Expires`, any case) in seconds.
std::optional<std::uint64_t> presigned_lifetime(std::string_view url);
// 30 s to connect, keep-alive after 60 s, no overall time-out (the stall check is it).
Result<HttpClient> upload_http_client();

// Up to three attempts of one `PUT`; the accepted response (its ETag is read by the
// multipart upload). Every error is the user's sentence ("upload cancelled", …).
Result<HttpResponse> put_with_retries(const HttpClient& client, const std::string& url,
                                      const std::vector<HttpHeader>& headers, const UploadBody& body,
                                      const UploadProgress& progress, const CancelFlag& cancel,
                                      const UploadTuning& tuning,
                                      std::optional<std::chrono::steady_clock::time_point> expires);

struct PresignedPut {
    std::string url;
    std::string content_type;
    SignedHeaders signed_headers;
    UploadBody body;
    UploadProgress progress;  // base 0, total = the body's size
    CancelFlag cancel;
    UploadTuning tuning;
};
// The whole single `PUT`: host check, headers, lifetime, attempts.
Status presigned_put_upload(const PresignedPut& put);

}  // namespace vantle::web
