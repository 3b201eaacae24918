// The account share's conversation with the service around the storage upload:
// reserve (the service creates the share and hands out presigned URLs), upload (one
// PUT, or parts from 32 MiB on), finalize (the service records the clip and answers
// its links), and the lookup of a share's numeric clip id.
//
// Threads: every call blocks its caller until the service or the storage answers, so
// it is made from a thread that may wait (a sharing command's own worker), never from
// the command loop; the cancel flag may be set from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/auth_state.h"
#include "web/presigned_upload.h"

namespace vantle::web {

// Clips of this size and more go up in parts.
inline constexpr std::uint64_t kMultipartThreshold = 33'554'432;

// The reservation body: `extension`, `content_type`, `size_bytes`, and the game's
// `game`, `game_id`, `game_vendor` only when known.
json::Json upload_url_request_body(std::string_view extension, std::string_view content_type,
                                   std::uint64_t size_bytes, const std::optional<std::string>& game,
                                   const std::optional<std::uint64_t>& game_id,
                                   const std::optional<std::string>& game_vendor);

// `share-reserved` {path, share_id, share_url: the service origin + "/c/" + id}; a
// failed emit is ignored.
void emit_share_reserved(EventSink& sink, std::string_view path, std::string_view share_id);

// The signed headers of an answer's `headers` object (absent: none); other values
// than texts are refused.
Result<SignedHeaders> read_signed_headers(const json::Json& answer);

struct PresignResponse {
    std::string upload_url;
    std::string object_key;
    std::string share_id;
    SignedHeaders headers;
};
Result<PresignResponse> read_presign_response(const json::Json& answer);

struct MultipartPart {
    std::uint32_t part_number = 0;
    std::string url;
};
struct MultipartStart {
    std::string share_id;
    std::string object_key;
    std::string upload_id;
    std::uint64_t part_size = 0;
    std::vector<MultipartPart> parts;
};
// Parts as objects {part_number, url} or arrays [part_number, url].
Result<MultipartStart> read_multipart_start(const json::Json& answer);

struct FinalizeClip {
    std::optional<std::uint64_t> id;
    std::string share_id;
    std::string share_url;
    std::string video_url;
};
// {"clip": {id?, share_id, share_url, video_url}}.
Result<FinalizeClip> read_finalize_response(const json::Json& answer);

// What one account upload needs.
struct AccountUpload {
    std::filesystem::path file;
    std::string key;  // the clip's path as the share holds it (events)
    std::uint64_t size = 0;
    std::string extension = "mp4";
    std::string content_type = "video/mp4";
    std::optional<std::string> game;
    std::optional<std::uint64_t> game_id;
    std::optional<std::string> game_vendor;
    AuthShared* auth = nullptr;
    EventSink* sink = nullptr;
    CancelFlag cancel;
    UploadTuning tuning;
};

struct UploadReservation {
    std::string share_id;
    std::string object_key;
};

// Reserve with /api/clips/upload-url, announce, one PUT.
Result<UploadReservation> upload_single_put(const AccountUpload& up);
// Reserve with /api/clips/multipart/start, announce, the parts one after another,
// complete (three attempts), abort on a failure after the checks. None: the service
// has no multipart endpoints (404, 405, 501, 503 at the start).
Result<std::optional<UploadReservation>> upload_multipart(const AccountUpload& up);
// Parts from the threshold on, falling back to one PUT when the service has none.
Result<UploadReservation> upload_account_clip(const AccountUpload& up);

// Tells the service to drop a started multipart upload; a failure is only logged, and
// a 401 does not sign out.
void abort_multipart(AuthShared& auth, EventSink& sink, const MultipartStart& start);

// The numeric id of a share among the signed-in user's clips (at most 200 pages);
// none when it is not there. A list longer than 200 pages without the share is an
// error, not a miss.
Result<std::optional<std::uint64_t>> find_numeric_id(AuthShared& auth, EventSink& sink, std::string_view share_id);

}  // namespace vantle::web
