/*
 * Moves a clip into storage for a share and decodes what the service answers on the way. The size
 * picks the route: large clips go through a multipart upload, with a single PUT as the fall-back
 * when the service lacks those endpoints. Both routes reserve a share first, announce its link,
 * and then send the bytes to presigned URLs; the multipart route also completes the upload, or
 * aborts it when sending fails. The decoders check the shape of an answer, while the checks
 * against the clip's real size sit in the upload steps. No state is kept here between calls:
 * session, event sink, cancel flag and tuning travel in the AccountUpload.
 */
#include "web/share_upload.h"

#include <cstdio>
#include <set>
#include <thread>

#include "core/log.h"
#include "util/text.h"
#include "web/service_client.h"
#include "web/test_hook.h"

namespace vantle::web {

namespace {

Error missing(std::string_view key) { return Err("missing field `" + std::string(key) + "`"); }
Error wrong(const json::Json& v, std::string_view expected) {
    return Err("invalid type: " + json::describe(v) + ", expected " + std::string(expected));
}

// Looks a key up with three outcomes: an error, a null pointer for an optional key that is absent,
// or a pointer into `o`, which is good only while `o` lives. A key holding JSON null counts as
// present, so callers that accept null test for it themselves.
Result<const json::Json*> member(const json::Json& o, std::string_view key, bool required) {
    if (!o.is_object()) return wrong(o, "a map");
    const auto it = o.find(std::string(key));
    if (it == o.end()) {
        if (required) return missing(key);
        return static_cast<const json::Json*>(nullptr);
    }
    return &*it;
}

Result<std::string> text_of(const json::Json& o, std::string_view key) {
    VANTLE_ASSIGN_OR_RETURN(const json::Json* v, member(o, key, true));
    if (!v->is_string()) return wrong(*v, "a string");
    return v->get<std::string>();
}

// Takes only a value held as an unsigned integer: -1, 1.5 and "7" are refused instead of being
// converted.
Result<std::uint64_t> u64_of(const json::Json& v) {
    if (!v.is_number_unsigned()) return wrong(v, "u64");
    return v.get<std::uint64_t>();
}

// The range check comes before the cast, so 4294967296 is an error and does not wrap round to part
// number 0.
Result<std::uint32_t> u32_of(const json::Json& v) {
    VANTLE_ASSIGN_OR_RETURN(const std::uint64_t n, u64_of(v));
    if (n > UINT32_MAX) return Err("invalid value: integer `" + std::to_string(n) + "`, expected u32");
    return static_cast<std::uint32_t>(n);
}

// A service request whose 2xx answer is decoded into a record; errors name the path.
template <class T>
Result<T> request_record(AuthShared& auth, EventSink& sink, ApiMethod method, std::string_view path,
                         const json::Json& body, Result<T> (*decode)(const json::Json&)) {
    // A failed request returns here with its text unchanged; upload_multipart depends on that,
    // because it looks for the status code in the text.
    VANTLE_ASSIGN_OR_RETURN(const std::string text,
                            api_request_text(auth, sink, method, path, body, ErrorNames::path));
    auto value = json::parse_json(text);
    if (!value.ok()) return Err("decode " + std::string(path) + ": " + value.error() + " - body: " + body_snippet(text));
    // Valid JSON of the wrong shape fails here with the same "decode <path>" beginning as text
    // that is not JSON, and both carry a piece of the body.
    auto record = decode(*value);
    if (!record.ok()) return Err("decode " + std::string(path) + ": " + record.error() + " - body: " + body_snippet(text));
    return record;
}

std::string error_of(const Status& s) { return s.ok() ? std::string() : s.error(); }

// A usable ETag: printable ASCII (and tabs), 1 to 256 bytes once trimmed.
Result<std::string> usable_etag(const HttpResponse& response) {
    const auto etag = response.header("ETag");
    // The count reported in the error: it stays 0 when the header is absent or holds an
    // unprintable byte, and is the trimmed length otherwise, so a 300-character tag reads "got 300
    // bytes".
    std::size_t got = 0;
    if (etag) {
        bool printable = true;
        // The test covers the untrimmed value, so one control or non-ASCII byte anywhere refuses
        // the tag, even at its ends.
        for (unsigned char c : *etag) printable = printable && (c == '\t' || (c >= 0x20 && c <= 0x7e));
        const std::string_view trimmed = text::trim(*etag);
        if (printable && !trimmed.empty() && trimmed.size() <= 256) return std::string(trimmed);
        if (printable) got = trimmed.size();
    }
    return Err("storage accepted the part but returned no usable ETag (got " + std::to_string(got) + " bytes)");
}

// The status is recognised by the wording of the error text, so a change to how request errors are
// phrased must be matched here. The bracket before the code and the space after it make the whole
// number match.
bool multipart_unavailable(std::string_view error) {
    for (std::string_view code : {"failed (404 ", "failed (405 ", "failed (501 ", "failed (503 "})
        if (error.find(code) != std::string_view::npos) return true;
    return false;
}

// The parts one after another over one kept connection, then the completion; the
// first error stops it.
Status send_parts(const AccountUpload& up, const MultipartStart& start) {
    VANTLE_ASSIGN_OR_RETURN(const HttpClient fresh, upload_http_client());
    const HttpClient client = fresh.reusing_connections();
    json::Json completed = json::Json::array();
    std::set<std::uint32_t> seen;
    for (const MultipartPart& part : start.parts) {
        // Looked at before each part, and the flag is also handed to the PUT below. It is
        // dereferenced without a test, so a multipart upload needs a flag to be set.
        if (up.cancel->load()) return Err("upload cancelled");
        // A part number 0 or one listed twice would send a range twice while another
        // stays missing.
        if (part.part_number == 0 || !seen.insert(part.part_number).second)
            return Err("server listed an invalid upload part " + std::to_string(part.part_number));
        // Part numbers count from 1, byte ranges from 0.
        const std::uint64_t index = part.part_number - 1;
        // The division is tested first so that the multiplication cannot wrap; it needs a part
        // size other than zero, which upload_multipart has checked. With a 70 MiB clip in 32 MiB
        // parts, part 3 starts at 64 MiB and is accepted, while part 4 would start at 96 MiB and
        // is refused.
        if (index > (UINT64_MAX / start.part_size) || index * start.part_size >= up.size)
            return Err("server asked for part " + std::to_string(part.part_number) +
                       " which starts past the end of the clip");
        const std::uint64_t offset = index * start.part_size;
        // Full size for the parts before the end, the remainder for the last one: 70 MiB less an
        // offset of 64 MiB leaves 6 MiB.
        const std::uint64_t length = std::min(start.part_size, up.size - offset);
        // Each part brings its own URL, so the host is checked for each one, before its bytes are
        // sent.
        VANTLE_TRY(check_upload_host(part.url));
        const auto headers = build_upload_headers(part.url, {}, up.content_type, length);
        std::optional<std::chrono::steady_clock::time_point> expires;
        // Longer lifetimes count as no expiry at all, which keeps the addition in range: 100 years
        // are about 3.15e18 nanoseconds, and a signed 64-bit count ends near 9.22e18.
        if (const auto life = presigned_lifetime(part.url); life && *life < 100ULL * 365 * 24 * 3600)
            expires = std::chrono::steady_clock::now() + std::chrono::seconds(*life);
        // Carries the part's offset and the size of the whole clip, so progress can be told for
        // the clip and not for the part alone.
        const UploadProgress progress{up.sink, "share-progress", up.key, offset, up.size};
        VANTLE_ASSIGN_OR_RETURN(const HttpResponse accepted,
                                put_with_retries(client, part.url, headers,
                                                 UploadBody::from_file(up.file, offset, length), progress, up.cancel,
                                                 up.tuning, expires));
        // The completion request must name a tag for each part, so a part accepted without a
        // usable one ends the upload here.
        VANTLE_ASSIGN_OR_RETURN(const std::string etag, usable_etag(accepted));
        completed.push_back(json::Json{{"etag", etag}, {"part_number", part.part_number}});
    }
    const json::Json body = {{"object_key", start.object_key},
                             {"parts", completed},
                             {"share_id", start.share_id},
                             {"upload_id", start.upload_id}};
    // Waits after the first and second failed attempt. The third attempt returns before the array
    // is indexed, so two entries are enough.
    static constexpr int kWaitsMs[] = {1000, 2000};
    for (int attempt = 1;; ++attempt) {
        const Status done = api_send(*up.auth, *up.sink, ApiMethod::Post, "/api/clips/multipart/complete", body);
        if (done.ok()) return Ok();
        // An error that is not worth repeating returns at once, as does the third failure;
        // upload_multipart then aborts the upload.
        if (attempt == 3 || !api_error_is_retryable(done.error())) return done;
        write_log_line("[vantle/share] multipart complete attempt " + std::to_string(attempt) + "/3 failed transiently (" +
                       done.error() + "); retrying in " + std::to_string(kWaitsMs[attempt - 1]) + "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
    }
}

}  // namespace

// Both ways of reserving send this same body, so a field added here reaches both endpoints.
json::Json upload_url_request_body(std::string_view extension, std::string_view content_type,
                                   std::uint64_t size_bytes, const std::optional<std::string>& game,
                                   const std::optional<std::uint64_t>& game_id,
                                   const std::optional<std::string>& game_vendor) {
    json::Json body = {{"extension", std::string(extension)},
                       {"content_type", std::string(content_type)},
                       {"size_bytes", size_bytes}};
    if (game) body["game"] = *game;
    if (game_id) body["game_id"] = *game_id;
    if (game_vendor) body["game_vendor"] = *game_vendor;
    return body;
}

// Called as soon as the service has created the share, so listeners have the link while the bytes
// are still on their way. It says nothing about whether the upload will succeed.
void emit_share_reserved(EventSink& sink, std::string_view path, std::string_view share_id) {
    const json::Json payload = {{"path", std::string(path)},
                                {"share_id", std::string(share_id)},
                                {"share_url", service_origin() + "/c/" + std::string(share_id)}};
    (void)emit_json(sink, "share-reserved", payload);
}

Result<SignedHeaders> read_signed_headers(const json::Json& answer) {
    VANTLE_ASSIGN_OR_RETURN(const json::Json* h, member(answer, "headers", false));
    SignedHeaders out;
    // An explicit null means no headers, just like a missing key.
    if (!h || h->is_null()) return out;
    if (!h->is_object()) return wrong(*h, "a map");
    for (const auto& [name, value] : h->items()) {
        // One value of another type refuses the whole answer. Dropping just that header would send
        // a request that differs from the one that was signed.
        if (!value.is_string()) return wrong(value, "a string");
        out.emplace_back(name, value.get<std::string>());
    }
    return out;
}

Result<PresignResponse> read_presign_response(const json::Json& answer) {
    PresignResponse r;
    VANTLE_ASSIGN_OR_RETURN(r.upload_url, text_of(answer, "upload_url"));
    VANTLE_ASSIGN_OR_RETURN(r.object_key, text_of(answer, "object_key"));
    VANTLE_ASSIGN_OR_RETURN(r.share_id, text_of(answer, "share_id"));
    VANTLE_ASSIGN_OR_RETURN(r.headers, read_signed_headers(answer));
    return r;
}

// Checks types only. A zero part size and a wrong number of parts are caught in upload_multipart,
// bad part numbers in send_parts.
Result<MultipartStart> read_multipart_start(const json::Json& answer) {
    MultipartStart s;
    VANTLE_ASSIGN_OR_RETURN(s.share_id, text_of(answer, "share_id"));
    VANTLE_ASSIGN_OR_RETURN(s.object_key, text_of(answer, "object_key"));
    VANTLE_ASSIGN_OR_RETURN(s.upload_id, text_of(answer, "upload_id"));
    VANTLE_ASSIGN_OR_RETURN(const json::Json* size, member(answer, "part_size", true));
    VANTLE_ASSIGN_OR_RETURN(s.part_size, u64_of(*size));
    VANTLE_ASSIGN_OR_RETURN(const json::Json* parts, member(answer, "parts", true));
    if (!parts->is_array()) return wrong(*parts, "a sequence");
    for (const json::Json& p : *parts) {
        MultipartPart part;
        // The array form goes by position, number first and URL second, and must have exactly two
        // elements; a third is an error and is not ignored.
        if (p.is_array()) {
            if (p.size() != 2)
                return Err("invalid length " + std::to_string(p.size()) + ", expected struct MultipartPart with 2 elements");
            VANTLE_ASSIGN_OR_RETURN(part.part_number, u32_of(p[0]));
            if (!p[1].is_string()) return wrong(p[1], "a string");
            part.url = p[1].get<std::string>();
        } else {
            VANTLE_ASSIGN_OR_RETURN(const json::Json* n, member(p, "part_number", true));
            VANTLE_ASSIGN_OR_RETURN(part.part_number, u32_of(*n));
            VANTLE_ASSIGN_OR_RETURN(part.url, text_of(p, "url"));
        }
        s.parts.push_back(std::move(part));
    }
    return s;
}

Result<FinalizeClip> read_finalize_response(const json::Json& answer) {
    VANTLE_ASSIGN_OR_RETURN(const json::Json* clip, member(answer, "clip", true));
    FinalizeClip c;
    VANTLE_ASSIGN_OR_RETURN(const json::Json* id, member(*clip, "id", false));
    // A missing or null id leaves the field empty and the answer is still accepted; an id of
    // another type is an error.
    if (id && !id->is_null()) {
        VANTLE_ASSIGN_OR_RETURN(const std::uint64_t n, u64_of(*id));
        c.id = n;
    }
    VANTLE_ASSIGN_OR_RETURN(c.share_id, text_of(*clip, "share_id"));
    VANTLE_ASSIGN_OR_RETURN(c.share_url, text_of(*clip, "share_url"));
    VANTLE_ASSIGN_OR_RETURN(c.video_url, text_of(*clip, "video_url"));
    return c;
}

// Returns the reservation only after the storage has taken the bytes. Recording the clip with the
// service is left to the caller.
Result<UploadReservation> upload_single_put(const AccountUpload& up) {
    const json::Json body =
        upload_url_request_body(up.extension, up.content_type, up.size, up.game, up.game_id, up.game_vendor);
    VANTLE_ASSIGN_OR_RETURN(const PresignResponse presign,
                            request_record(*up.auth, *up.sink, ApiMethod::Post, "/api/clips/upload-url", body,
                                           &read_presign_response));
    emit_share_reserved(*up.sink, up.key, presign.share_id);
    PresignedPut put;
    put.url = presign.upload_url;
    put.content_type = up.content_type;
    put.signed_headers = presign.headers;
    put.body = UploadBody::from_file(up.file, 0, up.size);
    put.progress = UploadProgress{up.sink, "share-progress", up.key, 0, up.size};
    put.cancel = up.cancel;
    put.tuning = up.tuning;
    VANTLE_TRY(presigned_put_upload(put));
    return UploadReservation{presign.share_id, presign.object_key};
}

Result<std::optional<UploadReservation>> upload_multipart(const AccountUpload& up) {
    const json::Json body =
        upload_url_request_body(up.extension, up.content_type, up.size, up.game, up.game_id, up.game_vendor);
    auto started = request_record(*up.auth, *up.sink, ApiMethod::Post, "/api/clips/multipart/start", body,
                                  &read_multipart_start);
    if (!started.ok()) {
        // Nothing has been announced at this point, so the caller can fall back and reserve again
        // without a second share-reserved event.
        if (multipart_unavailable(started.error())) return std::optional<UploadReservation>();
        return std::move(started).take_error();
    }
    const MultipartStart& start = *started;
    emit_share_reserved(*up.sink, up.key, start.share_id);
    // Must come before the division and remainder below, which are undefined for zero.
    if (start.part_size == 0) return Err("server returned a zero-byte part size");
    // Rounds up without adding to the size, which could overflow: 70 MiB at 32 MiB gives 2 + 1 = 3
    // parts, 64 MiB gives 2 + 0.
    const std::uint64_t needed = up.size / start.part_size + (up.size % start.part_size != 0);
    // An exact count, together with the distinct and in-range numbers that send_parts demands,
    // means the parts cover the clip with no gap.
    if (needed != start.parts.size())
        return Err("server offered " + std::to_string(start.parts.size()) + " upload parts, but " +
                   std::to_string(up.size) + " bytes at " + std::to_string(start.part_size) + " per part needs " +
                   std::to_string(needed));
    const Status sent = send_parts(up, start);
    // The caller gets the error that stopped the sending; a failure of the abort is logged and
    // cannot replace it.
    if (!sent.ok()) {
        abort_multipart(*up.auth, *up.sink, start);
        return Err(sent.error());
    }
    return std::optional<UploadReservation>(UploadReservation{start.share_id, start.object_key});
}

Result<UploadReservation> upload_account_clip(const AccountUpload& up) {
    // A clip of exactly 33554432 bytes takes the multipart route, one byte less the single PUT.
    // Only the empty result leads to the fall-back: other multipart errors are returned as they
    // are.
    if (up.size >= kMultipartThreshold) {
        VANTLE_ASSIGN_OR_RETURN(const std::optional<UploadReservation> done, upload_multipart(up));
        if (done) return *done;
        write_log_line("[vantle/share] server has no multipart upload endpoints; falling back to a single PUT");
    }
    return upload_single_put(up);
}

void abort_multipart(AuthShared& auth, EventSink& sink, const MultipartStart& start) {
    const json::Json body = {
        {"object_key", start.object_key}, {"share_id", start.share_id}, {"upload_id", start.upload_id}};
    const Status s = api_send_keep_session(auth, sink, ApiMethod::Post, "/api/clips/multipart/abort", body);
    if (!s.ok())
        write_log_line("[vantle/share] could not abort multipart upload for " + start.share_id + ": " + error_of(s));
}

Result<std::optional<std::uint64_t>> find_numeric_id(AuthShared& auth, EventSink& sink, std::string_view share_id) {
    constexpr std::uint32_t kMaxPages = 200;
    std::uint64_t rows = 0;
    std::uint32_t current = 0, last = 0, pages = 0;
    // Walks the pages from 1 and stops at the first matching row. A row that does not decode ends
    // the search with an error, since skipping it could hide the share being looked for.
    for (std::uint32_t page = 1;; ++page) {
        const std::string path = "/api/me/clips?page=" + std::to_string(page);
        VANTLE_ASSIGN_OR_RETURN(const json::Json answer, api_request_value(auth, sink, ApiMethod::Get, path));
        pages = page;
        auto decode_error = [&](const std::string& e) {
            return Err("decode " + path + ": " + e + " - body: " + body_snippet(json::dump(answer)));
        };
        auto data = member(answer, "data", true);
        if (!data.ok()) return decode_error(data.error());
        if (!(*data)->is_array()) return decode_error(wrong(**data, "a sequence").message);
        rows += (*data)->size();
        for (const json::Json& row : **data) {
            auto id = member(row, "id", true);
            if (!id.ok()) return decode_error(id.error());
            auto n = u64_of(**id);
            if (!n.ok()) return decode_error(n.error());
            auto sid = text_of(row, "share_id");
            if (!sid.ok()) return decode_error(sid.error());
            if (*sid == share_id) return std::optional<std::uint64_t>(*n);
        }
        // An absent number reads as 0, which the code below takes as "no pagination"; a number of
        // the wrong type, null included, is an error.
        auto number = [&](const json::Json& o, const char* key) -> Result<std::uint32_t> {
            const auto it = o.find(key);
            if (it == o.end()) return std::uint32_t{0};
            return u32_of(*it);
        };
        // The page numbers may stand at the top level or inside `meta`; a null `meta` is treated
        // like an absent one.
        const json::Json* numbers = &answer;
        if (const auto meta = answer.find("meta"); meta != answer.end() && !meta->is_null()) {
            if (!meta->is_object()) return decode_error(wrong(*meta, "struct ClipsLookupMeta").message);
            numbers = &*meta;
        }
        auto c = number(*numbers, "current_page");
        auto l = number(*numbers, "last_page");
        if (!c.ok()) return decode_error(c.error());
        if (!l.ok()) return decode_error(l.error());
        current = *c;
        last = *l;
        if (last != 0) {
            // With current 1 and last 3 the loop goes on to page 2; once current reaches last, the
            // share is a genuine miss.
            if (current < last && page < kMaxPages) continue;
            // Pages left beyond the cap: not finding the share there proves nothing.
            if (current < last)
                return Err("the clip list has more than " + std::to_string(kMaxPages) + " pages; clip " +
                           std::string(share_id) + " was not among the first " + std::to_string(kMaxPages));
            break;
        }
        // Rows without page numbers leave it open whether more follow, so this is an error and not
        // a miss. An empty first page is a miss.
        if (page == 1 && !(*data)->empty()) return Err("the clip list came back without pagination");
        break;
    }
    write_log_line("[vantle/share] find_numeric_id(" + std::string(share_id) + ") miss after " + std::to_string(pages) +
                   " page(s), " + std::to_string(rows) + " row(s) scanned, last_meta=current=" +
                   std::to_string(current) + "/last=" + std::to_string(last));
    return std::optional<std::uint64_t>();
}

}  // namespace vantle::web
