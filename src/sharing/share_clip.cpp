/*
 * Shares one library clip, from the settings lookup to the closing event. `share_clip_task` copies
 * what it needs from the state, decides whether the clip itself can be sent or a mix must be made,
 * and hands the chosen file to the account or the guest path. Both upload first, then have the
 * service accept the clip, and only then write the share record beside the library clip. During
 * the upload an entry in the registry, under the request's path, lets a cancel reach it. A Discord
 * post may follow in the background.
 */
#include "sharing/share_clip.h"

#include <chrono>
#include <cmath>
#include <thread>

#include "core/child_job.h"
#include "core/folders.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/state.h"
#include "editing/export_job.h"
#include "integrations/discord/webhook.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/share_sidecar.h"
#include "mp4/probes.h"
#include "settings/record.h"
#include "sharing/clip_ids.h"
#include "sharing/upload_registry.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/random.h"
#include "util/text.h"
#include "web/guest_share.h"
#include "web/service_client.h"
#include "web/share_upload.h"

namespace vantle::sharing {

namespace fs = std::filesystem;

namespace {

std::string now_utc_rfc3339() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    return rfc3339_utc(ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000));
}

bool has_text(const std::optional<std::string>& s) { return s && !text::trim(*s).empty(); }

// The uploaded file's size, or why it cannot be sent.
Result<std::uint64_t> upload_size(const fs::path& file, bool account) {
    std::error_code ec;
    const auto st = fs::status(file, ec);
    // Only the account path words a missing file this way; for a guest the `file_size` call below
    // reports it as a stat error.
    if (account && (st.type() == fs::file_type::not_found)) return Err("clip file no longer exists");
    const auto size = fs::file_size(file, ec);
    if (ec) return Err("stat clip: " + ec.message());
    if (size == 0) return Err("clip file is empty");
    return static_cast<std::uint64_t>(size);
}

// A leading dot belongs to the name: "clip.MP4" gives "mp4", while ".mp4" and "clip." both give an
// empty text. The account path takes empty as mp4, the guest path refuses it.
std::string lower_extension(const fs::path& file) {
    const std::string name = file.filename().string();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return "";
    return text::ascii_lower(name.substr(dot + 1));
}

// Has the service accept the uploaded clip, in up to three attempts. Whether to try again is
// judged from the error text alone, so an answer that came but could not be decoded goes through
// the same test as a failed request.
Result<web::FinalizeClip> finalize(web::AuthShared& auth, EventSink& sink, const json::Json& body) {
    static constexpr int kWaitsMs[] = {1000, 2000};
    for (int attempt = 1;; ++attempt) {
        auto text = web::api_request_text(auth, sink, web::ApiMethod::Post, "/api/clips", body, web::ErrorNames::path);
        std::string error;
        if (text.ok()) {
            auto value = json::parse_json(*text);
            if (!value.ok()) {
                error = "decode /api/clips: " + value.error() + " - body: " + web::body_snippet(*text);
            } else {
                auto clip = web::read_finalize_response(*value);
                if (clip.ok()) return clip;
                error = "decode /api/clips: " + clip.error() + " - body: " + web::body_snippet(*text);
            }
        } else {
            error = text.error();
        }
        // The third failure returns here, before the wait table is read, so the index is only 0 or
        // 1. Allowing more attempts means adding a wait for each.
        if (attempt == 3 || !web::api_error_is_retryable(error)) return Err(error);
        write_log_line("[vantle/share] finalize attempt " + std::to_string(attempt) + "/3 failed transiently (" +
                       error + "); retrying in " + std::to_string(kWaitsMs[attempt - 1]) + "ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
    }
}

// ---- Tagging people on an account clip ---------------------------------------------

Result<json::Json> tag_people(const std::string& share_id, const std::vector<std::string>& people,
                              web::AuthShared& auth, EventSink& sink) {
    VANTLE_ASSIGN_OR_RETURN(const std::optional<std::uint64_t> id, cached_numeric_id(auth, sink, share_id));
    if (!id) return Err("the clip is not in your account's list yet");
    return put_clip_people(auth, sink, *id, people);
}

// A probe that found nothing leaves its keys out; a length that is not finite is null.
void add_video(json::Json& body, const ClipVideo& video) {
    if (video.duration) body["duration"] = std::isfinite(*video.duration) ? json::Json(*video.duration) : json::Json();
    if (video.width) body["width"] = *video.width;
    if (video.height) body["height"] = *video.height;
}

// ---- The copy that is uploaded ---------------------------------------------------

float level_of(const std::optional<float>& v) {
    // Missing, NaN and infinite levels all count as unchanged. Finite ones are held to 0 to 4: -1
    // becomes 0 and 6 becomes 4.
    if (!v || !std::isfinite(*v)) return 1.0f;
    return std::clamp(*v, 0.0f, 4.0f);
}

// What has to change before the upload. With `needed` false the library file itself is sent.
// `trim` is start and end in seconds of the source, empty for the full length; the levels are
// factors, 1 being unchanged.
struct MixPlan {
    bool needed = false;
    std::optional<std::pair<double, double>> trim;
    float game = 1, desktop = 1, mic = 1;
};

MixPlan plan_mix(const ShareRequest& r, const fs::path& clip) {
    MixPlan p;
    p.game = level_of(r.game_volume);
    p.desktop = level_of(r.desktop_volume);
    p.mic = level_of(r.mic_volume);
    // Levels within 0.001 of 1 count as unchanged, so float rounding does not cause a mix;
    // `run_mix` uses the same margin.
    for (float l : {p.game, p.desktop, p.mic}) p.needed = p.needed || std::fabs(l - 1.0f) > 0.001f;
    if (r.start_seconds || r.end_seconds) {
        // Without a readable length the ends cannot be bounded, so the trim is left out and the
        // share goes on.
        const auto d = mp4::read_mp4_duration_secs(clip);
        if (d && std::isfinite(*d) && *d > 0) {
            // A start that is missing, negative or not finite becomes 0, and an end that is
            // missing or not finite becomes the full length. Both are then held inside the clip.
            double s = r.start_seconds && std::isfinite(*r.start_seconds) && *r.start_seconds >= 0 ? *r.start_seconds : 0;
            s = std::min(s, *d);
            double e = r.end_seconds && std::isfinite(*r.end_seconds) ? *r.end_seconds : *d;
            e = std::min(std::max(e, 0.0), *d);
            // A trim counts only if it keeps at least 0.25 s and takes at least 0.1 s off one end.
            // Of a 60 s clip, 10 to 25 is used; 0.05 to 59.95 is ignored as practically the whole
            // clip, and 20 to 10 because its length is negative.
            if (e - s >= 0.25 && (s >= 0.1 || e <= *d - 0.1)) {
                p.trim = std::make_pair(s, e);
                p.needed = true;
            }
        }
    }
    if (!r.cuts.empty()) p.needed = true;
    return p;
}

// A new, empty mix file of this share alone in the private work folder: two shares of
// one clip never write over each other.
Result<fs::path> new_mix_file(const fs::path& clip) {
    std::string stem = clip.stem().string();
    if (!text::is_valid_utf8(stem)) stem = "clip";
    auto work = work_dir();
    if (!work.ok()) return Err("share temp dir: " + work.error());
    const fs::path dir = *work / "share-mix";
    if (auto made = private_folder(dir); !made.ok()) return Err("share temp dir: " + made.error());
    for (int tries = 0;; ++tries) {
        char tag[17];
        std::snprintf(tag, sizeof tag, "%016llx", static_cast<unsigned long long>(random_u64()));
        const fs::path file = dir / (stem + "-" + tag + ".mp4");
        // Creating the file claims the name. A failure draws a new random tag, and the ninth
        // failure gives up.
        const Status made = write_new_file(file, "", 0600);
        if (made.ok()) return file;
        if (tries >= 8) return Err("share temp dir: " + made.error());
    }
}

// Writes the planned copy into `mix` in one of two ways: a stream copy when at most one track
// stays and nothing is trimmed or cut, otherwise an export job. On failure `mix` is left in place
// for the caller to remove.
Status run_mix(const MixPlan& plan, const ShareRequest& r, const fs::path& clip, const fs::path& mix,
               const std::string& encoder) {
    struct Entry {
        std::uint32_t track;
        float level;
    };
    std::vector<Entry> entries;
    const std::uint32_t tracks = mp4::count_audio_tracks(clip);
    const auto labels = mp4::audio_track_labels(clip, tracks);
    for (std::uint32_t i = 0; i < labels.size(); ++i) {
        // "Main" is never picked for the stream copy and takes no level. Labels other than
        // "Microphone" and "Game" take the desktop level.
        if (labels[i] == "Main") continue;
        const float level = labels[i] == "Microphone" ? plan.mic : labels[i] == "Game" ? plan.game : plan.desktop;
        entries.push_back({i, level});
    }
    auto unity = [](float l) { return std::fabs(l - 1.0f) < 0.001f; };
    auto muted = [](float l) { return std::fabs(l) < 0.001f; };
    std::size_t unity_count = 0;
    // A stream copy cannot change samples, so each track must be either kept as it is or dropped
    // whole. With a track for each, game 1, desktop 0 and mic 0 leave one track, which is copied;
    // game 0.5 rules the copy out, and game 1 with mic 1 leaves two tracks, which go to the export
    // job.
    bool copyable = !plan.trim && r.cuts.empty();
    std::optional<std::uint32_t> kept;
    for (const Entry& e : entries) {
        if (unity(e.level)) {
            ++unity_count;
            kept = e.track;
        } else if (!muted(e.level)) {
            copyable = false;
        }
    }
    if (copyable && unity_count <= 1) {
        ChildCommand cmd{fs::path(encoder)};
        // `-y` is needed because `new_mix_file` has already created the output, empty.
        // `+faststart` below moves the index to the front, so playback can begin before the whole
        // file has arrived.
        cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", clip.string(), "-map", "0:v:0"});
        // `kept` counts audio tracks with "Main" included, as `0:a:` does. With no kept track no
        // audio is mapped and the copy has only video.
        if (kept) cmd.args({"-map", "0:a:" + std::to_string(*kept)});
        cmd.args({"-c", "copy", "-movflags", "+faststart", mix.string()});
        clean_child_env(cmd);
        VANTLE_ASSIGN_OR_RETURN(const ChildOutput out, cmd.output());
        if (!out.status.success())
            return Err("ffmpeg stream-copy failed: " + std::string(text::trim(text::lossy_utf8(out.err))));
        return Ok();
    }
    // Asked only for its error: a clip that has gone missing then gives the system's reason rather
    // than the vaguer message about its length.
    std::error_code ec;
    (void)fs::file_size(clip, ec);
    if (ec) return Err(ec.message());
    const auto duration = mp4::read_mp4_duration_secs(clip);
    if (!duration) return Err("Could not read clip duration for volume remux.");
    editing::ExportJob job;
    job.encoder = encoder;
    job.source = clip.string();
    job.start = plan.trim ? plan.trim->first : 0;
    // The job wants a length, not an end: a trim of 10 to 25 starts at 10 and lasts 15.
    job.length = plan.trim ? plan.trim->second - plan.trim->first : *duration;
    job.output = mix.string();
    job.game_volume = plan.game;
    job.desktop_volume = plan.desktop;
    job.mic_volume = plan.mic;
    job.edits.cuts = r.cuts;
    // What the user muted stays on this machine, and a lowered track goes out only at
    // its level: the separate streams beside the mix follow the same levels.
    job.drop_muted = true;
    job.separate_at_level = true;
    return editing::run_export_job(job);
}

}  // namespace

void discord_auto_post_task(const std::string& webhook_url, const std::string& title, const std::string& share_url,
                            const fs::path& clip, const SinkHandle& sink) {
    auto posted = discord::post_clip_to_discord_webhook(webhook_url, title, share_url);
    if (!posted.ok()) {
        write_stderr_line("[vantle/discord] auto-send failed: " + posted.error());
        (void)emit_json(*sink, "discord-post-failed", json::Json(posted.error()));
        return;
    }
    discord::record_discord_post_in_sidecar(clip, webhook_url, *posted);
    (void)emit_json(*sink, "discord-posted", json::Json(title));
}

json::Json share_completed_payload(const ShareOutcome& o) {
    json::Json p = {{"share_id", o.share_id}, {"share_url", o.share_url}, {"video_url", o.video_url}};
    if (o.expires_at) p["expires_at"] = *o.expires_at;
    if (o.keep_url) p["keep_url"] = *o.keep_url;
    if (o.people) p["people"] = *o.people;
    return p;
}

ClipVideo probe_clip_video(const fs::path& file) {
    ClipVideo v;
    v.duration = mp4::read_mp4_duration_secs(file);
    if (const auto dims = mp4::mp4_video_dimensions(file)) {
        v.width = dims->first;
        v.height = dims->second;
    }
    return v;
}

Result<std::string> share_visibility(const std::optional<std::string>& requested) {
    if (!requested || requested->empty()) return std::string("public");
    if (*requested == "public" || *requested == "unlisted" || *requested == "private") return *requested;
    return Err("invalid visibility: " + *requested);
}

Result<ShareOutcome> share_to_account(const ShareRequest& request, const fs::path& clip, const fs::path& upload,
                                      web::AuthShared& auth, UploadRegistry& registry, EventSink& sink) {
    VANTLE_ASSIGN_OR_RETURN(const std::uint64_t size, upload_size(upload, true));
    // Size, visibility and extension are settled before the upload, so a request that fails on
    // them sends nothing.
    VANTLE_ASSIGN_OR_RETURN(const std::string visibility, share_visibility(request.visibility));
    std::string ext = lower_extension(upload);
    if (ext.empty() || !text::is_valid_utf8(ext)) ext = "mp4";
    std::string mime;
    if (ext == "mp4" || ext == "m4v") mime = "video/mp4";
    else if (ext == "mov") mime = "video/quicktime";
    else if (ext == "webm") mime = "video/webm";
    else return Err("unsupported clip extension: " + ext);

    web::AccountUpload up;
    up.file = upload;
    up.key = request.path;
    up.size = size;
    up.extension = ext;
    up.content_type = mime;
    up.game = request.game;
    up.game_id = request.game_id;
    up.game_vendor = request.game_vendor;
    up.auth = &auth;
    up.sink = &sink;
    // Registered under the path as the request gave it, which is the text `cancel_share` passes
    // on. The entry must go on each way out: after a failed upload, and after the finalize
    // whatever its result.
    up.cancel = register_share_upload(registry, request.path);
    auto uploaded = web::upload_account_clip(up);
    if (!uploaded.ok()) {
        unregister_share_upload(registry, request.path, up.cancel);
        return Err(uploaded.error());
    }
    json::Json body = {{"share_id", uploaded->share_id},   {"object_key", uploaded->object_key},
                       {"title", request.title},            {"visibility", visibility},
                       {"size_bytes", size},                {"description", nullptr}};
    if (request.description) body["description"] = *request.description;
    if (request.game) body["game"] = *request.game;
    if (request.game_id) body["game_id"] = *request.game_id;
    if (request.game_vendor) body["game_vendor"] = *request.game_vendor;
    // Probed from the file that was sent, because a trimmed or cut mix is shorter than the library
    // clip.
    add_video(body, probe_clip_video(upload));
    auto done = finalize(auth, sink, body);
    unregister_share_upload(registry, request.path, up.cancel);
    if (!done.ok()) return Err(done.error());

    // The values go in by position. The last one is the guest part, empty here;
    // `account_share_numeric_id` refuses records that have it.
    ShareSidecar record{done->share_id,      done->share_url, done->video_url, visibility, now_utc_rfc3339(),
                        std::nullopt,        std::nullopt,    request.game_id, request.game_vendor,
                        std::nullopt};
    // Remembered before the tagging below, which looks the id up and would otherwise have to
    // search the account's clip list.
    if (done->id) remember_numeric_id(done->share_id, *done->id);
    // The service already has the clip, so a record that cannot be written is logged and the share
    // still succeeds.
    if (const Status kept = share_sidecar_write(clip, record); !kept.ok())
        write_log_line("[vantle/share] could not write the share record: " + kept.error());
    std::optional<json::Json> people;
    if (!request.people.empty()) {
        auto tagged = tag_people(done->share_id, request.people, auth, sink);
        if (tagged.ok()) {
            people = std::move(tagged).value();
        } else {
            write_log_line("[vantle/share] tagging people in " + done->share_id + " failed: " + tagged.error());
            // A failed tagging does not fail the share; its error travels in `people`, in the
            // place of the service's answer.
            people = json::Json{{"error", tagged.error()}};
        }
    }
    return ShareOutcome{done->share_id, done->share_url, done->video_url, std::nullopt, std::nullopt, people};
}

Result<ShareOutcome> share_as_guest(const ShareRequest& request, const fs::path& clip, const fs::path& upload,
                                    UploadRegistry& registry, EventSink& sink) {
    VANTLE_ASSIGN_OR_RETURN(const std::uint64_t size, upload_size(upload, false));
    if (lower_extension(upload) != "mp4") return Err("A guest link takes MP4 clips only.");

    json::Json slot_body = {{"install", web::load_or_create_guest_id()}, {"size_bytes", size}};
    if (has_text(request.game)) slot_body["game"] = *request.game;
    constexpr std::string_view kSlotPath = "/api/guest/clips/upload-url";
    auto slot_answer = web::guest_post(kSlotPath, slot_body);
    if (auto* f = std::get_if<web::GuestFailure>(&slot_answer)) return Err(f->text);
    auto slot = web::read_guest_slot(std::get<json::Json>(slot_answer));
    if (!slot.ok()) return Err("POST " + std::string(kSlotPath) + ": unexpected answer (" + slot.error() + ")");

    const web::CancelFlag cancel = register_share_upload(registry, request.path);
    web::emit_share_reserved(sink, request.path, slot->share_id);
    web::PresignedPut put;
    put.url = slot->upload_url;
    put.content_type = "video/mp4";
    put.signed_headers = slot->headers;
    // Offset 0 and the size measured above cover the whole file. The slot was requested for that
    // same size, so the file must not change in between.
    put.body = web::UploadBody::from_file(upload, 0, size);
    put.progress = web::UploadProgress{&sink, "share-progress", request.path, 0, size};
    put.cancel = cancel;
    const Status sent = web::presigned_put_upload(put);
    // Unregistered before the result is looked at, so a failed or cancelled upload leaves no entry
    // behind.
    unregister_share_upload(registry, request.path, cancel);
    VANTLE_TRY(sent);

    json::Json confirm = {{"share_id", slot->share_id}, {"claim_token", slot->claim_token}, {"title", request.title}};
    if (has_text(request.game)) confirm["game"] = *request.game;
    add_video(confirm, probe_clip_video(upload));
    constexpr std::string_view kConfirmPath = "/api/guest/clips";
    static constexpr int kWaitsMs[] = {1000, 2000};
    std::optional<web::ConfirmedClip> confirmed;
    // Only the confirmation is repeated, not the upload: up to three attempts, with waits of one
    // and two seconds. A failure with `said` set ends it at once; other failures, an unreadable
    // answer among them, are tried again.
    for (int attempt = 1;; ++attempt) {
        auto answer = web::guest_post(kConfirmPath, confirm);
        std::string error;
        bool said = false;
        if (auto* f = std::get_if<web::GuestFailure>(&answer)) {
            error = f->text;
            said = f->said;
        } else {
            auto clip_answer = web::read_confirmed(std::get<json::Json>(answer));
            if (clip_answer.ok()) {
                confirmed = std::move(clip_answer).value();
                break;
            }
            error = "POST " + std::string(kConfirmPath) + ": unexpected answer (" + clip_answer.error() + ")";
        }
        if (said || attempt == 3) return Err(error);
        std::this_thread::sleep_for(std::chrono::milliseconds(kWaitsMs[attempt - 1]));
    }
    // Checked before the record is written and the outcome returned, so a refused address reaches
    // neither the record nor the completed event.
    if (!is_service_url(confirmed->share_url) || !is_service_url(confirmed->keep_url))
        return Err("The site answered with an address that is not its own.");
    if (!is_allowed_media_url(confirmed->video_url))
        return Err("The site answered with a video address that is not its own.");
    // A guest share is recorded as "unlisted" without looking at the visibility in the request.
    // The claim token is kept in this record; the outcome returned below leaves it out.
    ShareSidecar record{confirmed->share_id, confirmed->share_url, confirmed->video_url, "unlisted",
                        now_utc_rfc3339(),   std::nullopt,         std::nullopt,          std::nullopt,
                        std::nullopt,        GuestShare{confirmed->expires_at, slot->claim_token, confirmed->keep_url}};
    if (const Status kept = share_sidecar_write(clip, record); !kept.ok())
        write_log_line("[vantle/share] could not write the share record: " + kept.error());
    return ShareOutcome{confirmed->share_id, confirmed->share_url, confirmed->video_url,
                        confirmed->expires_at, confirmed->keep_url, std::nullopt};
}

Result<ShareOutcome> share_clip_task(const ShareRequest& request, const StateHandle& state, const AuthHandle& auth,
                                     const UploadHandle& registry, const SinkHandle& sink) {
    // The lock is held only to copy: the clip's path is looked up on disk after it.
    Settings settings;
    std::string encoder;
    {
        auto st = lock_or_recover(*state);
        settings = clone_settings(st->settings);
        encoder = st->encoder_program;
    }
    VANTLE_ASSIGN_OR_RETURN(const std::string clip_text, resolve_selected_clip(settings, request.path));
    const std::string webhook_url = settings.discord_webhook_url;
    const bool auto_post = settings.auto_send_to_discord;
    const fs::path clip(clip_text);
    const MixPlan plan = plan_mix(request, clip);
    std::optional<fs::path> mix;
    if (plan.needed) {
        VANTLE_ASSIGN_OR_RETURN(mix, new_mix_file(clip));
        const Status mixed = run_mix(plan, request, clip, *mix, encoder);
        // The mix file exists by now, so a failed mix has to remove it here, as the removal
        // further down is not reached. Passing `ec` keeps a failed removal from throwing in place
        // of the real error.
        if (!mixed.ok()) {
            std::error_code ec;
            fs::remove(*mix, ec);
            return Err("Could not prepare the clip for sharing: " + mixed.error());
        }
    }
    // The mix only replaces what is sent; the share record and the Discord note still go with
    // `clip`.
    const fs::path upload = mix ? *mix : clip;
    Result<ShareOutcome> outcome = request.guest
                                       ? share_as_guest(request, clip, upload, *registry, *sink)
                                       : share_to_account(request, clip, upload, *auth, *registry, *sink);
    // The mix goes before the UI hears how the share ended.
    if (mix) {
        std::error_code ec;
        fs::remove(*mix, ec);
    }
    if (outcome.ok()) {
        (void)emit_json(*sink, "share-completed", share_completed_payload(*outcome));
        // The post outlives the reply: its events may come after it.
        if (auto_post && !webhook_url.empty())
            daemon_runtime().spawn([webhook_url, title = request.title, share_url = outcome->share_url, clip, sink] {
                // Everything is captured by value, because the parameters of `share_clip_task` are
                // references that may be gone when this runs.
                discord_auto_post_task(webhook_url, title, share_url, clip, sink);
            });
    } else {
        (void)emit_json(*sink, "share-failed", json::Json(outcome.error()));
    }
    return outcome;
}

}  // namespace vantle::sharing
