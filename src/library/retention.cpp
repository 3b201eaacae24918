/*
 * Keeps the clip folder within an age limit and a disk budget, and clears away what clips and
 * saves leave behind. An endless loop runs a tidy pass and then a retention pass, reading the
 * settings afresh for each. The retention pass first empties expired bin entries, then walks the
 * folder for MP4s that show a mark of this program, lets a selection step without file access
 * choose among them, and moves the picks to the bin, or deletes them when the bin is set to zero
 * days. Starred and shared clips count towards the budget but are not picked. The preview shares
 * the collecting and selecting steps, so both apply the same rules.
 */
#include "library/retention.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <limits>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/log.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/recycle.h"
#include "library/share_sidecar.h"
#include "library/thumbnails.h"
#include "library/trash.h"
#include "util/fd_io.h"
#include "util/text.h"

namespace vantle {

using json::Json;

namespace {

constexpr std::uint64_t kGiB = 1'073'741'824;
constexpr std::uint64_t kMiB = 1'048'576;
constexpr std::int64_t kOrphanAgeSeconds = 3600;
constexpr std::int64_t kDaySeconds = 86'400;

enum class EntryKind : std::uint8_t { Dir, Regular, Other };

// One folder read once: every name with its kind (links not followed).
struct FolderListing {
    // Must not change once `kinds` is filled, and a copied listing would still have views into the
    // first one.
    std::vector<std::pair<std::string, EntryKind>> items;
    std::unordered_map<std::string_view, EntryKind> kinds;  // views into `items`

    bool is_regular(const fs::path& folder, const std::string& name) const {
        // Answers from the listing where it can, so probing many absent sidecars costs no system
        // calls. Only an Other entry needs a stat, and a dangling link then counts as no file.
        auto it = kinds.find(name);
        if (it == kinds.end()) return false;
        if (it->second == EntryKind::Regular) return true;
        if (it->second == EntryKind::Dir) return false;
        struct stat st {};  // a link counts by what it points to
        return ::stat((folder / name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
};

bool read_listing(const fs::path& folder, FolderListing& out) {
    DIR* d = ::opendir(folder.c_str());
    if (!d) return false;
    while (const dirent* e = ::readdir(d)) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        EntryKind kind = EntryKind::Other;
        unsigned char t = e->d_type;
        // Some file systems leave the type unset, so it is looked up. DT_LNK stands here for
        // everything that is neither folder nor regular file; if lstat fails, the entry stays
        // Other.
        if (t == DT_UNKNOWN) {
            struct stat st {};
            if (::lstat((folder / std::string(n)).c_str(), &st) == 0)
                t = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
        }
        if (t == DT_DIR) kind = EntryKind::Dir;
        if (t == DT_REG) kind = EntryKind::Regular;
        out.items.emplace_back(std::string(n), kind);
    }
    ::closedir(d);
    // The views may be taken only now: a growing vector moves its strings, and a short string
    // keeps its characters inside the object that moves.
    out.kinds.reserve(out.items.size());
    for (const auto& [name, kind] : out.items) out.kinds.emplace(name, kind);
    return true;
}

// Keeps both folder walks out of hidden and system folders, among them .vantle-buffer, which
// retention_tidy handles itself.
bool skipped_folder(std::string_view name) {
    return (!name.empty() && (name.front() == '$' || name.front() == '.')) || name == "System Volume Information";
}

// An MP4 of the save's shape: "mp4" in any ASCII case, not a camera recording, not a
// temporary file of the save.
bool retention_clip_name(std::string_view name) {
    if (!is_mp4_name(name) || is_camera_name(name)) return false;
    // Ace__tmp.mp4 has the stem Ace__tmp and is passed over, so a save in progress is not taken
    // for a clip.
    const std::string_view stem = name_stem(name);
    return !stem.ends_with("__tmp") && !stem.ends_with("__video");
}

// One regular file with such an ending beside an MP4 is enough to treat it as ours. A star, a
// camera recording or a .vantle-game file alone is not.
constexpr std::array<std::string_view, 8> kOwnSidecars = {".share.json",  ".inputs.json", ".audio.json",
                                                          ".cam.json",    ".moment.json", ".auto.json",
                                                          ".marks.json",  ".captions.json"};

void collect_in(const fs::path& folder, int depth, std::vector<RetentionCandidate>& out) {
    FolderListing listing;
    // An unreadable folder adds nothing and does not stop the walk of the others.
    if (!read_listing(folder, listing)) return;
    std::string name_buf;
    for (const auto& [name, kind] : listing.items) {
        if (kind == EntryKind::Dir) {
            // The clip folder is depth 0, so clips are found in folder/a/b but not in
            // folder/a/b/c. A link to a folder has kind Other and is not entered.
            if (depth < 2 && !skipped_folder(name)) collect_in(folder / name, depth + 1, out);
            continue;
        }
        if (!retention_clip_name(name)) continue;
        const std::string_view stem = name_stem(name);
        // Every call rewrites the one shared buffer, so a returned reference is good only until
        // the next call.
        auto sidecar = [&](std::string_view suffix) -> const std::string& {
            name_buf.assign(stem);
            name_buf += suffix;
            return name_buf;
        };
        const fs::path clip = folder / name;
        struct stat st {};
        const bool have_stat = ::lstat(clip.c_str(), &st) == 0;
        bool own = false;
        for (auto s : kOwnSidecars)
            if (listing.is_regular(folder, sidecar(s))) {
                own = true;
                break;
            }
        // The file itself is probed only when no sidecar has settled the matter. An MP4 with
        // neither a sidecar nor a game found inside is left out, so a user's other videos in the
        // folder are not swept.
        if (!own) {
            std::optional<FileTime> mtime;
            if (have_stat) mtime = FileTime{st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
            const auto probe = probe_mp4(clip, have_stat ? static_cast<std::uint64_t>(st.st_size) : 0, mtime);
            own = probe.game.has_value();
        }
        if (!own) continue;
        RetentionCandidate c;
        c.path = clip;
        if (have_stat) {
            c.time_sec = st.st_mtim.tv_sec;
            c.time_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
            c.size_bytes = static_cast<std::uint64_t>(st.st_size);
        } else {
            // Without a readable time the clip counts as new, so a failed lstat does not make it
            // look old. Its own size then stays 0.
            c.time_sec = static_cast<std::int64_t>(wall_seconds_now());
        }
        const std::string& cam = sidecar(".cam.mp4");
        // The camera recording goes when the clip is deleted, so its bytes count as the clip's.
        // `cam` is used up before the next sidecar call overwrites it.
        if (listing.kinds.count(cam) != 0) {
            struct stat cs {};
            if (::stat((folder / cam).c_str(), &cs) == 0) c.size_bytes += static_cast<std::uint64_t>(cs.st_size);
        }
        // Either file protects the clip from both rules. A folder of that name does not.
        c.is_protected = listing.is_regular(folder, sidecar(".star")) || listing.is_regular(folder, sidecar(".share.json"));
        out.push_back(std::move(c));
    }
}

// These belong to unfinished saves and are leftovers even when a clip of that stem exists; only
// their age can spare them.
constexpr std::array<std::string_view, 5> kSaveTempSuffixes = {".cam__tmp.mp4", ".cam.json.tmp", ".moment.json.tmp",
                                                               ".captions.json.tmp", ".auto.json.tmp"};
// Leftovers only when their stem has no clip. ".jpg" is absent, so a lone picture is not swept.
constexpr std::array<std::string_view, 11> kOrphanSuffixes = {
    ".share.json", ".inputs.json", ".audio.json", ".cam.json",    ".moment.json", ".captions.json",
    ".cam.mp4",    ".star",        ".auto.json",  ".vantle-game", ".marks.json"};

void orphans_in(const fs::path& folder, int depth, std::int64_t now_seconds, std::vector<fs::path>& out) {
    FolderListing listing;
    if (!read_listing(folder, listing)) return;
    // The stems that have a clip, whatever the letter case of ".mp4".
    std::unordered_set<std::string_view> clip_stems;
    // Ace.cam.mp4 adds the stem "Ace.cam", not "Ace", so a camera recording does not vouch for
    // itself. The views point into `listing`, which outlives the set.
    for (const auto& [name, kind] : listing.items)
        if (kind != EntryKind::Dir && is_mp4_name(name)) clip_stems.insert(name_stem(name));
    for (const auto& [name, kind] : listing.items) {
        if (kind == EntryKind::Dir) {
            if (depth < 2 && !skipped_folder(name)) orphans_in(folder / name, depth + 1, now_seconds, out);
            continue;
        }
        bool orphan = false;
        bool star = false;
        for (auto s : kSaveTempSuffixes)
            if (text::ends_with_ascii_ci(name, s)) orphan = true;
        if (!orphan) {
            for (auto s : kOrphanSuffixes) {
                if (!text::ends_with_ascii_ci(name, s)) continue;
                // A file called just ".star" leaves an empty stem and is kept.
                const std::string_view stem = std::string_view(name).substr(0, name.size() - s.size());
                orphan = !stem.empty() && clip_stems.count(stem) == 0;
                star = s == ".star";
                break;
            }
        }
        if (!orphan) continue;
        const fs::path p = folder / name;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        // Gives a running save an hour to put its MP4 beside the sidecars. With now at 10,000 the
        // limit is 6,400, and a file changed at 6,401 stays.
        if (st.st_mtim.tv_sec > now_seconds - kOrphanAgeSeconds) continue;
        // A star that holds something is the user's file, not our marker.
        if (star && st.st_size != 0) continue;
        out.push_back(p);
    }
}

std::string opt_text(const std::optional<std::uint32_t>& v) {
    return v ? fmt::format("Some({})", *v) : std::string("None");
}

struct RetentionSettings {
    fs::path clip_folder;
    std::optional<std::uint32_t> days;
    std::optional<std::uint32_t> budget_gb;
    std::uint32_t recycle_days = 0;
};

RetentionSettings retention_settings(const StateHandle& state) {
    // The lock is held only while these values are copied, so the slow file work of a pass does
    // not block other users of the state.
    auto st = lock_or_recover(*state);
    return {clip_folder_or_default(st->settings), st->settings.retention_days, st->settings.max_disk_usage_gb,
            st->settings.recycle_days};
}

// An unset limit and a limit of 0 both turn a rule off.
bool rule_on(const std::optional<std::uint32_t>& v) { return v && *v > 0; }

// The picked clip and its sidecars into the clip folder's bin, marked as not the
// user's delete.
Status recycle_picked_clip(const fs::path& clip_folder, const fs::path& clip) {
    std::vector<FileMove> files{{clip, clip}};
    for (const auto& s : clip_sidecar_paths(clip)) {
        struct stat st {};
        // Only regular files go along; a link or folder with a sidecar's name stays where it is.
        if (::lstat(s.c_str(), &st) == 0 && S_ISREG(st.st_mode)) files.emplace_back(s, s);
    }
    auto entry = take_into_bin(clip_folder, files, false);
    if (!entry.ok()) return Err(entry.error());
    // Remembered only after a successful move, so that run_retention can still empty this bin
    // after the user has chosen another clip folder.
    remember_recycle_root(clip_folder);
    return Ok();
}

void delete_picked_clip(EventSink& sink, const fs::path& clip, const std::string& note) {
    // The MP4 goes first. If that fails, the sidecars stay and the clip is still whole for the
    // next pass.
    if (::unlink(clip.c_str()) != 0) {
        write_stderr_line(fmt::format("[vantle/retention] remove {} failed: {}", clip.native(), errno_text(errno)));
        return;
    }
    for (const char* s : {"jpg", "audio.json", "inputs.json", "cam.mp4", "cam.json", "moment.json", "auto.json",
                          "marks.json", "captions.json", "star", "vantle-game"})
        (void)::unlink(sidecar_path(clip, s).c_str());
    // The share sidecar is missing from the list above because it has its own removal function.
    share_sidecar_remove(clip);
    forget_thumbnail(clip.native());
    emit_trash_event(sink, "clip-deleted", ClipDeletedPayload{clip.native(), std::nullopt});
    append_cleanup_log(fmt::format("deleted for good ({})", note));
}

}  // namespace

std::vector<RetentionCandidate> collect_retention_candidates(const fs::path& folder) {
    std::vector<RetentionCandidate> out;
    collect_in(folder, 0, out);
    return out;
}

// Works on its own copy of the candidates, since it sorts them and moves them about. The picks
// come out oldest first: the age rule takes every unprotected clip before the cutoff, and the
// budget rule then goes on among the newer ones.
RetentionSelection select_for_retention(std::vector<RetentionCandidate> candidates, std::optional<std::uint32_t> days,
                                        std::optional<std::uint32_t> budget_gb, std::int64_t now_seconds) {
    // Both rules rely on this order. Clips with equal times keep the order in which they were
    // collected.
    std::stable_sort(candidates.begin(), candidates.end(), [](const RetentionCandidate& a, const RetentionCandidate& b) {
        return a.time_sec != b.time_sec ? a.time_sec < b.time_sec : a.time_nsec < b.time_nsec;
    });
    RetentionSelection out;
    if (rule_on(days)) {
        const std::int64_t span = static_cast<std::int64_t>(*days) * kDaySeconds;
        // Avoids signed overflow in the subtraction below; if it would underflow, no clip can be
        // that old and the age rule is skipped.
        if (now_seconds >= std::numeric_limits<std::int64_t>::min() + span) {
            // With days = 7 and now = 1,000,000 the span is 604,800 and the cutoff 395,200. A clip
            // from 395,199 is picked, one from exactly 395,200 stays.
            const std::int64_t cutoff = now_seconds - span;
            std::vector<RetentionCandidate> rest;
            for (auto& c : candidates) {
                if (!c.is_protected && c.time_sec < cutoff)
                    out.picks.push_back({c.path, "age", c.size_bytes});
                else
                    rest.push_back(std::move(c));
            }
            // Clips picked for age leave the list, so the budget neither counts their bytes nor
            // picks them twice.
            candidates = std::move(rest);
        }
    }
    if (rule_on(budget_gb)) {
        std::uint64_t total = 0;
        // Protected clips are included: they fill the disk too, and the others have to make room
        // for them.
        for (const auto& c : candidates) total += c.size_bytes;
        const std::uint64_t budget = static_cast<std::uint64_t>(*budget_gb) * kGiB;
        if (total > budget) {
            // Take a budget of 1,024 MiB and clips of 500, 700 and 300 MiB, oldest first. The
            // total of 1,500 is 476 over, and picking the 500 MiB clip brings that to 0. If that
            // clip is starred, the 700 MiB one goes instead.
            std::uint64_t over = total - budget;
            for (const auto& c : candidates) {
                if (over == 0) break;
                if (c.is_protected) continue;
                out.picks.push_back({c.path, "disk budget", c.size_bytes});
                // Stops at 0, because an unsigned difference would wrap round to a huge excess and
                // sweep everything unprotected.
                over = c.size_bytes >= over ? 0 : over - c.size_bytes;
            }
            // Above zero only when the unprotected clips ran out before the budget was met.
            out.still_over = over;
        }
    }
    return out;
}

std::vector<fs::path> sweep_orphans(const fs::path& folder, std::int64_t now_seconds) {
    std::vector<fs::path> out;
    orphans_in(folder, 0, now_seconds, out);
    return out;
}

// The bins are emptied before the rules are looked at, so old entries expire even with both limits
// off.
void run_retention(EventSink& sink, const StateHandle& state) {
    const RetentionSettings rs = retention_settings(state);
    struct stat st {};
    if (::stat(rs.clip_folder.c_str(), &st) != 0) return;
    // With the bin set to zero days, entries already in it are still kept for three days (3 ×
    // 86,400 seconds).
    const std::uint64_t keep_seconds =
        rs.recycle_days == 0 ? 259'200 : static_cast<std::uint64_t>(rs.recycle_days) * kDaySeconds;
    const std::uint64_t now = wall_seconds_now();

    std::size_t expired = prune_bin(rs.clip_folder, keep_seconds, now);
    const auto remembered = load_remembered_roots();
    std::vector<fs::path> kept;
    for (const auto& root : remembered) {
        // The current folder's bin was pruned above, so its root is only carried over.
        if (path_is_within(root, rs.clip_folder) && path_is_within(rs.clip_folder, root)) {
            kept.push_back(root);
            continue;
        }
        expired += prune_bin(root, keep_seconds, now);
        std::error_code ec;
        // A root is forgotten once it or its bin folder is gone. Passing `ec` makes a failed check
        // count as gone instead of throwing.
        if (fs::exists(root, ec) && fs::exists(root / std::string(kRecycleDirName), ec)) kept.push_back(root);
    }
    // Entries are only ever dropped from the list, so a different size is a sufficient sign of
    // change.
    if (kept.size() != remembered.size()) save_remembered_roots(kept);
    if (expired > 0) write_log_line(fmt::format("retention: emptied {} expired clip(s) from the bin", expired));

    if (!rule_on(rs.days) && !rule_on(rs.budget_gb)) return;
    auto candidates = collect_retention_candidates(rs.clip_folder);
    // Counted here because the candidates are moved into the selection next.
    const auto spared = std::count_if(candidates.begin(), candidates.end(),
                                      [](const RetentionCandidate& c) { return c.is_protected; });
    const RetentionSelection sel =
        select_for_retention(std::move(candidates), rs.days, rs.budget_gb, static_cast<std::int64_t>(now));
    // Logged before the early return below, as the folder can be over budget with nothing left to
    // pick.
    if (sel.still_over > 0)
        write_log_line(fmt::format(
            "retention: still {} MB over the disk budget after sparing starred and shared clips", sel.still_over / kMiB));
    if (sel.picks.empty()) return;
    const std::string summary =
        fmt::format("sweeping {} clip(s), sparing {} starred or shared (days={}, cap_gb={}, bin={}d)", sel.picks.size(),
                    spared, opt_text(rs.days), opt_text(rs.budget_gb), rs.recycle_days);
    write_stderr_line("[vantle/retention] " + summary);
    append_cleanup_log(summary);
    for (const auto& pick : sel.picks) {
        const std::string note =
            fmt::format("{}, {} MB: {}", pick.reason, pick.size_bytes / kMiB, text::lossy_utf8(pick.path.native()));
        if (rs.recycle_days == 0) {
            delete_picked_clip(sink, pick.path, note);
            continue;
        }
        // A failed move keeps the clip and never turns into a delete; the other picks still get
        // their turn.
        if (auto moved = recycle_picked_clip(rs.clip_folder, pick.path); !moved.ok()) {
            write_stderr_line(fmt::format("[vantle/retention] could not move {} to the bin, keeping it: {}",
                                          pick.path.native(), moved.error()));
            append_cleanup_log(fmt::format("could not move to the bin, kept ({}): {}", note, moved.error()));
            continue;
        }
        append_cleanup_log(fmt::format("moved to the bin ({})", note));
        // The thumbnail is dropped and the event sent only after the clip has really left the
        // folder.
        forget_thumbnail(pick.path.native());
        emit_trash_event(sink, "clip-deleted", ClipDeletedPayload{pick.path.native(), std::nullopt});
    }
}

void retention_tidy(const fs::path& clip_folder, std::int64_t now_seconds, const BufferFolderPrune& prune_buffer) {
    struct stat st {};
    if (::stat(clip_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
    const fs::path buffer = clip_folder / ".vantle-buffer";
    // An empty callback leaves the buffer folder alone.
    if (prune_buffer && ::stat(buffer.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        // The rmdir after this succeeds only on an empty folder, so whatever the callback keeps
        // also keeps the folder.
        prune_buffer(buffer);
        (void)::rmdir(buffer.c_str());
    }
    const auto orphans = sweep_orphans(clip_folder, now_seconds);
    for (const auto& p : orphans) (void)::unlink(p.c_str());
    if (!orphans.empty()) write_log_line(fmt::format("retention: removed {} orphaned sidecar file(s)", orphans.size()));
}

// Never returns, so it needs a thread of its own. The six hours count from the end of a pass, so
// passes cannot overlap.
void retention_loop(SinkHandle sink, StateHandle state, const platform::Clock& clock, BufferFolderPrune prune_buffer) {
    clock.sleep_for(std::chrono::seconds(30));
    for (;;) {
        // Read again each round, so a changed clip folder takes effect without a restart.
        const fs::path folder = retention_settings(state).clip_folder;
        retention_tidy(folder, static_cast<std::int64_t>(wall_seconds_now()), prune_buffer);
        run_retention(*sink, state);
        clock.sleep_for(std::chrono::hours(6));
    }
}

Json retention_preview_json(const fs::path& clip_folder, std::uint32_t recycle_days, std::optional<std::uint32_t> days,
                            std::optional<std::uint32_t> budget_gb, std::int64_t now_seconds) {
    const RetentionSelection sel =
        select_for_retention(collect_retention_candidates(clip_folder), days, budget_gb, now_seconds);
    std::uint64_t size = 0;
    Json oldest = Json::array();
    for (const auto& p : sel.picks) {
        size += p.size_bytes;
        // The picks are already oldest first, so the first three names are the oldest clips that
        // would go.
        if (oldest.size() < 3) oldest.push_back(p.path.filename().native());
    }
    return Json{{"bin_days", recycle_days}, {"count", sel.picks.size()}, {"oldest", oldest}, {"size_bytes", size}};
}

}  // namespace vantle
