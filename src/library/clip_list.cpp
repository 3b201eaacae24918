#include "library/clip_list.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <iterator>
#include <mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "library/auto_file.h"
#include "library/clip_paths.h"
#include "library/game_names.h"
#include "json/writer.h"
#include "library/share_sidecar.h"
#include "mp4/movie.h"
#include "mp4/probes.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle {

namespace {

constexpr std::size_t kCacheLimit = 50'000;

std::atomic<std::uint64_t> g_header_reads{0};
std::atomic<std::uint64_t> g_sidecar_reads{0};

// ---- The MP4 probe cache ---------------------------------------------------------

struct ProbeEntry {
    Mp4Probe probe;
    std::optional<FileTime> mtime;
    std::uint64_t size = 0;
};

struct ProbeCache {
    std::mutex mu;
    std::unordered_map<std::string, ProbeEntry> entries;
};

ProbeCache& probe_cache() {
    static ProbeCache* c = new ProbeCache();
    return *c;
}

Mp4Probe probe_mp4_text(const std::string& key, std::uint64_t size, std::optional<FileTime> mtime);

// ---- Sidecar contents, by file identity -------------------------------------------

struct FileStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_s = 0, ctime_s = 0;
    std::uint32_t mtime_ns = 0, ctime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

template <class T>
class FileMemo {
public:
    std::optional<T> get(const std::string& key, const FileStamp& stamp) {
        std::lock_guard lk(mu_);
        auto it = map_.find(key);
        if (it == map_.end() || !(it->second.first == stamp)) return std::nullopt;
        return it->second.second;
    }
    void put(const std::string& key, const FileStamp& stamp, T value) {
        std::lock_guard lk(mu_);
        if (map_.size() >= kCacheLimit) map_.clear();
        map_.insert_or_assign(key, std::make_pair(stamp, std::move(value)));
    }
    void forget(const std::string& key) {
        std::lock_guard lk(mu_);
        map_.erase(key);
    }
    void clear() {
        std::lock_guard lk(mu_);
        map_.clear();
    }

private:
    std::mutex mu_;
    std::unordered_map<std::string, std::pair<FileStamp, T>> map_;
};

struct ShareFacts {
    std::string share_id;
    std::string visibility;
    bool guest = false;
};

struct Memos {
    FileMemo<std::optional<std::string>> game;
    FileMemo<bool> inputs;
    FileMemo<std::optional<ShareFacts>> share;
    FileMemo<std::optional<std::string>> auto_label;
    FileMemo<std::optional<MomentFile>> moment;
};

Memos& memos() {
    static Memos* m = new Memos();
    return *m;
}

FileStamp stamp_from(const struct statx& sx) {
    FileStamp s;
    s.dev = (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.ino = sx.stx_ino;
    s.size = sx.stx_size;
    s.mtime_s = sx.stx_mtime.tv_sec;
    s.mtime_ns = sx.stx_mtime.tv_nsec;
    s.ctime_s = sx.stx_ctime.tv_sec;
    s.ctime_ns = sx.stx_ctime.tv_nsec;
    return s;
}

// Stats a file (links followed) for its identity.
std::optional<FileStamp> stamp_of(const fs::path& p) {
    struct statx sx {};
    if (::statx(AT_FDCWD, p.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
    return stamp_from(sx);
}

// Reads a sidecar through its memo: `read` runs only when the file is new or changed.
template <class T>
T memo_read(FileMemo<T>& memo, const std::string& key, const FileStamp& stamp,
            const std::function<T()>& read) {
    if (auto hit = memo.get(key, stamp)) return *hit;
    g_sidecar_reads.fetch_add(1, std::memory_order_relaxed);
    T value = read();
    memo.put(key, stamp, value);
    return value;
}

// Canonical text of a folder (the memo key base), or the folder as given.
std::string canonical_folder_text(const fs::path& folder) {
    char* r = ::realpath(folder.empty() ? "." : folder.c_str(), nullptr);
    if (!r) return folder.native();
    std::string out(r);
    std::free(r);
    return out;
}

// "<folder>/<name>" as text, the way a path join spells it.
std::string join_text(const std::string& folder, std::string_view name) {
    std::string out;
    out.reserve(folder.size() + 1 + name.size());
    out += folder;
    if (!out.empty() && out.back() != '/') out += '/';
    out += name;
    return out;
}

// The memo key of a sidecar: its folder's canonical path joined with its name.
std::string memo_key(const fs::path& sidecar) {
    return join_text(canonical_folder_text(sidecar.parent_path()), sidecar.filename().native());
}

bool read_has_inputs(const fs::path& p, std::uint64_t size) {
    if (size >= 256) return true;
    auto text = read_small_file(p, 256);
    if (!text.ok()) return false;
    auto v = json::parse_json(*text);
    if (!v.ok() || !v->is_object()) return false;
    if (auto b = v->find("burned_in"); b != v->end() && b->is_boolean() && b->get<bool>()) return true;
    auto k = v->find("keys");
    return k != v->end() && k->is_array() && !k->empty();
}

// ---- The folder listing -------------------------------------------------------------

// The sidecars the list looks at, as bits.
enum SidecarBit : unsigned {
    kCamJson = 1u << 0,
    kCamMp4 = 1u << 1,
    kMoment = 1u << 2,
    kStar = 1u << 3,
    kInputs = 1u << 4,
    kShare = 1u << 5,
    kAuto = 1u << 6,
    kGame = 1u << 7,
};

// One folder's listing, with the sidecars the list looks at grouped by stem in one
// pass over the names: a clip then finds its sidecars with one lookup, instead of one
// system call (or one search) per sidecar.
class DirIndex {
public:
    struct Entry {
        std::string name;
        unsigned char type;
    };

    DirIndex(const fs::path& folder, int dfd, std::vector<Entry> entries)
        : folder_(folder), folder_text_(folder.native()), dfd_(dfd), entries_(std::move(entries)) {
        static constexpr std::pair<std::string_view, unsigned> kSuffixes[] = {
            {".cam.json", kCamJson}, {".cam.mp4", kCamMp4}, {".moment.json", kMoment}, {".star", kStar},
            {".inputs.json", kInputs}, {".share.json", kShare}, {".auto.json", kAuto}, {".vantle-game", kGame}};
        for (const Entry& e : entries_) {
            const std::string_view n = e.name;
            for (const auto& [suffix, bit] : kSuffixes) {
                if (n.size() <= suffix.size() || n.compare(n.size() - suffix.size(), suffix.size(), suffix) != 0)
                    continue;
                Found& f = by_stem_[std::string(n.substr(0, n.size() - suffix.size()))];
                f.bits |= bit;
                if (e.type == DT_LNK || e.type == DT_UNKNOWN) f.links |= bit;
                break;
            }
        }
    }

    const std::vector<Entry>& entries() const { return entries_; }
    int fd() const { return dfd_; }
    const fs::path& folder() const { return folder_; }
    const std::string& folder_text() const { return folder_text_; }

    // Which sidecars of `stem` exist (links followed: a link counts only when its
    // target exists).
    unsigned sidecars_of(const std::string& stem) const {
        if (by_stem_.empty()) return 0;
        auto it = by_stem_.find(stem);
        if (it == by_stem_.end()) return 0;
        unsigned bits = it->second.bits;
        for (unsigned bit = 1; bit <= kGame; bit <<= 1) {
            if (!(it->second.links & bit)) continue;
            const std::string name = stem + std::string(suffix_of(bit));
            struct stat st {};
            if (::fstatat(dfd_, name.c_str(), &st, 0) != 0) bits &= ~bit;
        }
        return bits;
    }

    // Identity of a file of this folder (links followed).
    std::optional<FileStamp> stamp(const std::string& name) const {
        struct statx sx {};
        if (::statx(dfd_, name.c_str(), AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
        return stamp_from(sx);
    }

    // The memo key of a file of this folder (its canonical path), the folder resolved
    // once per listing.
    std::string key(const std::string& name) const {
        if (!canonical_) canonical_ = canonical_folder_text(folder_);
        return join_text(*canonical_, name);
    }

private:
    struct Found {
        unsigned bits = 0;
        unsigned links = 0;
    };
    static std::string_view suffix_of(unsigned bit) {
        switch (bit) {
            case kCamJson: return ".cam.json";
            case kCamMp4: return ".cam.mp4";
            case kMoment: return ".moment.json";
            case kStar: return ".star";
            case kInputs: return ".inputs.json";
            case kShare: return ".share.json";
            case kAuto: return ".auto.json";
            default: return ".vantle-game";
        }
    }

    fs::path folder_;
    std::string folder_text_;
    int dfd_;
    std::vector<Entry> entries_;
    std::unordered_map<std::string, Found> by_stem_;
    mutable std::optional<std::string> canonical_;
};

bool has_save_in_progress_suffix(std::string_view stem) {
    auto ends = [&](std::string_view s) { return stem.size() >= s.size() && stem.substr(stem.size() - s.size()) == s; };
    return ends("__tmp") || ends("__video");
}

// The trimmed folder name without a " (N)" counter, when something is left before it.
std::string folder_game_candidate(std::string_view name) {
    std::string_view t = text::trim(name);
    if (t.size() >= 4 && t.back() == ')') {
        const std::size_t open = t.rfind(" (");
        if (open != std::string_view::npos) {
            const std::string_view digits = t.substr(open + 2, t.size() - open - 3);
            const bool all_digits = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                                   [](char c) { return c >= '0' && c <= '9'; });
            if (all_digits) {
                const std::string_view before = text::trim(t.substr(0, open));
                if (!before.empty()) return std::string(before);
            }
        }
    }
    return std::string(t);
}

struct WalkContext {
    ClipDateFormat order;
    std::vector<ClipRecord>* out;
    bool folder_valid = true;  // the folder's path is UTF-8
};

}  // namespace

CreatedTime created_time_of(const struct statx& sx) {
    if (sx.stx_mask & STATX_BTIME) return {sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
    if (sx.stx_mask & STATX_MTIME) return {sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now_wall().time_since_epoch()).count();
    return {ns / 1'000'000'000, static_cast<std::uint32_t>(ns % 1'000'000'000)};
}

namespace {

void build_record(const DirIndex& index, const std::string& name, const struct statx& sx,
                  const std::vector<std::string>& folder_names, const WalkContext& ctx) {
    const std::string path = join_text(index.folder_text(), name);
    const bool name_valid = text::is_valid_utf8(name);
    ClipRecord r;
    r.path = (name_valid && ctx.folder_valid) ? path : text::lossy_utf8(path);
    r.id = r.path;
    r.filename = name_valid ? name : text::lossy_utf8(name);
    r.size_bytes = sx.stx_size;

    const CreatedTime created = created_time_of(sx);
    r.created_sec = created.sec;
    r.created_nsec = created.nsec;
    r.created_at = rfc3339_local(r.created_sec, r.created_nsec);

    std::optional<FileTime> mtime;
    if (sx.stx_mask & STATX_MTIME) mtime = FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    const Mp4Probe probe = probe_mp4_text(path, sx.stx_size, mtime);
    if (probe.duration) {
        const double secs = std::floor(*probe.duration);
        r.duration_seconds = secs >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(secs);
    }

    const std::string_view stem_bytes = name_stem(name);
    const bool stem_ok = name_valid || text::is_valid_utf8(stem_bytes);
    const std::string stem(stem_bytes);
    const unsigned bits = stem_ok ? index.sidecars_of(stem) : 0u;
    auto side = [&](std::string_view suffix) { return stem + "." + std::string(suffix); };
    Memos& m = memos();

    // Game: the sidecar, the MP4 tag, the file name, the folders.
    if (bits & kGame) {
        const std::string n = side("vantle-game");
        if (auto stamp = index.stamp(n))
            r.game = memo_read<std::optional<std::string>>(m.game, index.key(n), *stamp,
                                                           [&] { return read_clip_game_sidecar(fs::path(path)); });
    }
    if (!r.game && probe.game) r.game = apply_game_rename(*probe.game);
    if (!r.game && stem_ok) {
        if (auto parts = parse_clip_name(stem, ctx.order); parts && parts->game)
            r.game = apply_game_rename(*parts->game);
    }
    if (!r.game) {
        for (auto it = folder_names.rbegin(); it != folder_names.rend(); ++it) {
            if (!text::is_valid_utf8(*it)) continue;
            const std::string candidate = folder_game_candidate(*it);
            if (is_generic_folder_name(candidate)) continue;
            r.game = apply_game_rename(candidate);
            break;
        }
    }

    r.has_cam = (bits & kCamJson) && (bits & kCamMp4);
    r.has_moment = bits & kMoment;
    r.starred = bits & kStar;
    if (bits & kInputs) {
        const std::string n = side("inputs.json");
        if (auto stamp = index.stamp(n)) {
            const std::uint64_t size = stamp->size;
            const fs::path p = index.folder() / n;
            r.has_inputs = memo_read<bool>(m.inputs, index.key(n), *stamp, [&] { return read_has_inputs(p, size); });
        }
    }
    r.shared = bits & kShare;
    if (r.shared) {
        const std::string n = side("share.json");
        if (auto stamp = index.stamp(n)) {
            auto facts = memo_read<std::optional<ShareFacts>>(m.share, index.key(n), *stamp,
                                                              [&]() -> std::optional<ShareFacts> {
                auto s = share_sidecar_read(fs::path(path));
                if (!s) return std::nullopt;
                return ShareFacts{s->share_id, s->visibility, s->guest.has_value()};
            });
            if (facts) {
                r.share_id = facts->share_id;
                r.share_visibility = facts->visibility;
                r.guest_link = facts->guest;
            }
        }
    }
    if (bits & kAuto) {
        const std::string n = side("auto.json");
        if (auto stamp = index.stamp(n)) {
            r.auto_label = memo_read<std::optional<std::string>>(m.auto_label, index.key(n), *stamp,
                                                                 [&]() -> std::optional<std::string> {
                auto f = read_auto_file(fs::path(path));
                if (!f) return std::nullopt;
                return f->label;
            });
        }
    }
    r.file = std::move(path);
    ctx.out->push_back(std::move(r));
}

void walk(const fs::path& folder, int depth, std::vector<std::string>& folder_names,
          const WalkContext& ctx) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    std::vector<DirIndex::Entry> entries;
    while (dirent* e = ::readdir(dir)) {
        const std::string_view n(e->d_name);
        if (n == "." || n == "..") continue;
        entries.push_back({std::string(n), e->d_type});
    }
    // Room for every entry to be a clip, so records are not moved as the list grows.
    if (ctx.out->capacity() < ctx.out->size() + entries.size())
        ctx.out->reserve(std::max(ctx.out->capacity() * 2, ctx.out->size() + entries.size()));
    const DirIndex index(folder, ::dirfd(dir), std::move(entries));

    for (const auto& [name, type] : index.entries()) {
        unsigned char kind = type;
        struct statx sx {};
        bool have_stat = false;
        if (kind == DT_UNKNOWN) {
            if (::statx(index.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                        STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
                continue;
            have_stat = true;
            kind = S_ISDIR(sx.stx_mode) ? DT_DIR : DT_REG;
        }
        if (kind == DT_DIR) {
            if (text::is_valid_utf8(name)) {
                if (name.front() == '$' || name.front() == '.' ||
                    text::iequals_ascii(name, "System Volume Information"))
                    continue;
            }
            if (depth < 2) {
                folder_names.push_back(name);
                WalkContext sub = ctx;
                sub.folder_valid = ctx.folder_valid && text::is_valid_utf8(name);
                walk(folder / name, depth + 1, folder_names, sub);
                folder_names.pop_back();
            }
            continue;
        }
        if (!is_clip_name(name)) continue;
        const std::string_view stem = name_stem(name);
        if (text::is_valid_utf8(stem) && has_save_in_progress_suffix(stem)) continue;
        if (!have_stat) {
            if (::statx(index.fd(), name.c_str(), AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                        STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
                continue;
            if (S_ISDIR(sx.stx_mode)) continue;  // replaced by a folder since the listing
        }
        build_record(index, name, sx, folder_names, ctx);
    }
    ::closedir(dir);
}

// Sorts an index, then moves each record once: records are large, and a sort that
// moved them around would cost more than the walk itself on big folders.
void sort_newest_first(std::vector<ClipRecord>& records) {
    struct Key {
        std::int64_t sec;
        std::uint32_t nsec;
        std::uint32_t index;
    };
    std::vector<Key> keys(records.size());
    for (std::uint32_t i = 0; i < keys.size(); ++i) keys[i] = {records[i].created_sec, records[i].created_nsec, i};
    std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        return a.sec != b.sec ? a.sec > b.sec : a.nsec > b.nsec;
    });
    std::vector<ClipRecord> sorted;
    sorted.reserve(records.size());
    for (const Key& k : keys) sorted.push_back(std::move(records[k.index]));
    records = std::move(sorted);
}

}  // namespace

// ---- Public ----------------------------------------------------------------------

json::Json clip_record_json(const ClipRecord& r) {
    json::Json j = json::Json::object();
    j["id"] = r.id;
    j["filename"] = r.filename;
    j["path"] = r.path;
    j["duration_seconds"] = r.duration_seconds;
    j["size_bytes"] = r.size_bytes;
    j["created_at"] = r.created_at;
    j["game"] = r.game ? json::Json(*r.game) : json::Json();
    j["has_inputs"] = r.has_inputs;
    j["has_cam"] = r.has_cam;
    j["has_moment"] = r.has_moment;
    if (r.auto_label) j["auto_label"] = *r.auto_label;
    j["starred"] = r.starred;
    j["shared"] = r.shared;
    if (r.share_id) j["share_id"] = *r.share_id;
    if (r.guest_link) j["guest_link"] = true;
    if (r.share_visibility) j["share_visibility"] = *r.share_visibility;
    return j;
}

void scan_clip_folder(const fs::path& folder, int depth, std::vector<ClipRecord>& out,
                      ClipDateFormat order) {
    std::vector<std::string> names;
    walk(folder, depth, names, WalkContext{order, &out, text::is_valid_utf8(folder.native())});
}

std::vector<ClipRecord> scan_clip_folders(const std::vector<fs::path>& folders, ClipDateFormat order) {
    std::vector<ClipRecord> out;
    for (const auto& f : folders) scan_clip_folder(f, 0, out, order);
    sort_newest_first(out);
    return out;
}

std::optional<ClipNameParts> parse_clip_name(std::string_view stem, ClipDateFormat order) {
    // The copy counter " (N)".
    if (stem.size() >= 4 && stem.back() == ')') {
        const std::size_t open = stem.rfind(" (");
        if (open != std::string_view::npos) {
            const std::string_view digits = stem.substr(open + 2, stem.size() - open - 3);
            if (!digits.empty() &&
                std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
                stem = stem.substr(0, open);
        }
    }
    const std::string_view pattern = order == ClipDateFormat::Ymd   ? "YYYY.mm.dd - HH.MM.SS"
                                     : order == ClipDateFormat::Dmy ? "dd.mm.YYYY - HH.MM.SS"
                                                                    : "mm.dd.YYYY - HH.MM.SS";
    constexpr std::size_t kLen = 21;
    // The pattern is ASCII, so its 21 characters are the last 21 bytes; one character
    // (at least one byte) and a space must come before them.
    if (stem.size() < kLen + 2) return std::nullopt;
    const std::string_view tail = stem.substr(stem.size() - kLen);
    if (stem[stem.size() - kLen - 1] != ' ') return std::nullopt;
    for (std::size_t i = 0; i < kLen; ++i) {
        const char p = pattern[i];
        const char c = tail[i];
        const bool digit_slot = p == 'Y' || p == 'm' || p == 'd' || p == 'H' || p == 'M' || p == 'S';
        if (digit_slot ? (c < '0' || c > '9') : c != p) return std::nullopt;
    }
    ClipNameParts parts;
    const std::size_t sep = tail.find(" - ");
    parts.date = std::string(tail.substr(0, sep));
    parts.time = std::string(tail.substr(sep + 3));
    const std::string_view game = stem.substr(0, stem.size() - kLen - 1);
    if (game != "Vantle" && game != "Screen") parts.game = std::string(game);
    return parts;
}

Mp4Probe probe_mp4(const fs::path& clip, std::uint64_t size, std::optional<FileTime> mtime) {
    return probe_mp4_text(clip.native(), size, mtime);
}

namespace {

Mp4Probe probe_mp4_text(const std::string& key, std::uint64_t size, std::optional<FileTime> mtime) {
    auto& cache = probe_cache();
    {
        std::lock_guard lk(cache.mu);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.size == size && it->second.mtime == mtime)
            return it->second.probe;
    }
    g_header_reads.fetch_add(1, std::memory_order_relaxed);
    Mp4Probe probe;
    if (auto movie = mp4::read_mp4_file(fs::path(key), mp4::Mp4Detail::Header); movie.ok()) {
        probe.duration = mp4::movie_duration_secs(*movie);
        probe.game = mp4::movie_game_tag(*movie);
    }
    {
        std::lock_guard lk(cache.mu);
        if (cache.entries.size() >= kCacheLimit) cache.entries.clear();
        cache.entries.insert_or_assign(key, ProbeEntry{probe, mtime, size});
    }
    return probe;
}

}  // namespace

bool sidecar_exists(const fs::path& clip, std::string_view suffix) {
    const auto name = file_name_of(clip);
    if (!name || !text::is_valid_utf8(name_stem(*name))) return false;
    struct stat st {};
    return ::stat(sidecar_path(clip, suffix).c_str(), &st) == 0;
}

const char* clip_date_pattern(ClipDateFormat order) {
    switch (order) {
        case ClipDateFormat::Dmy: return "%d.%m.%Y - %H.%M.%S";
        case ClipDateFormat::Mdy: return "%m.%d.%Y - %H.%M.%S";
        case ClipDateFormat::Ymd: break;
    }
    return "%Y.%m.%d - %H.%M.%S";
}

std::string clip_date_time_text(ClipDateFormat order, const std::tm& local) {
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, clip_date_pattern(order), &local);
    return std::string(buf, n);
}

std::string rfc3339_local(std::int64_t sec, std::uint32_t nsec) {
    const std::time_t t = static_cast<std::time_t>(sec);
    std::tm tm {};
    if (!::localtime_r(&t, &tm)) return "1970-01-01T00:00:00+00:00";
    char buf[64];
    const std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
    std::string out(buf, n);
    auto to = std::back_inserter(out);
    if (nsec != 0) {
        if (nsec % 1'000'000 == 0) {
            fmt::format_to(to, ".{:03}", nsec / 1'000'000);
        } else if (nsec % 1'000 == 0) {
            fmt::format_to(to, ".{:06}", nsec / 1'000);
        } else {
            fmt::format_to(to, ".{:09}", nsec);
        }
    }
    const long off = tm.tm_gmtoff;
    const long a = off < 0 ? -off : off;
    fmt::format_to(to, "{}{:02}:{:02}", off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
    return out;
}

json::Json list_clips_json(const std::vector<fs::path>& folders, ClipDateFormat order) {
    const auto records = scan_clip_folders(folders, order);
    json::Json arr = json::Json::array();
    for (const auto& r : records) arr.push_back(clip_record_json(r));
    return arr;
}

void append_clip_record_text(const ClipRecord& r, std::string& out) {
    // Keys in byte order, as every object on the channel.
    out += '{';
    if (r.auto_label) {
        json::append_key(out, "auto_label");
        json::append_string(out, *r.auto_label);
        out += ',';
    }
    json::append_key(out, "created_at");
    json::append_string(out, r.created_at);
    out += ',';
    json::append_key(out, "duration_seconds");
    out += std::to_string(r.duration_seconds);
    out += ',';
    json::append_key(out, "filename");
    json::append_string(out, r.filename);
    out += ',';
    json::append_key(out, "game");
    if (r.game) {
        json::append_string(out, *r.game);
    } else {
        out += "null";
    }
    out += ',';
    if (r.guest_link) out += "\"guest_link\":true,";
    out += r.has_cam ? "\"has_cam\":true," : "\"has_cam\":false,";
    out += r.has_inputs ? "\"has_inputs\":true," : "\"has_inputs\":false,";
    out += r.has_moment ? "\"has_moment\":true," : "\"has_moment\":false,";
    json::append_key(out, "id");
    json::append_string(out, r.id);
    out += ',';
    json::append_key(out, "path");
    json::append_string(out, r.path);
    out += ',';
    if (r.share_id) {
        json::append_key(out, "share_id");
        json::append_string(out, *r.share_id);
        out += ',';
    }
    if (r.share_visibility) {
        json::append_key(out, "share_visibility");
        json::append_string(out, *r.share_visibility);
        out += ',';
    }
    out += r.shared ? "\"shared\":true," : "\"shared\":false,";
    json::append_key(out, "size_bytes");
    out += std::to_string(r.size_bytes);
    out += ',';
    out += r.starred ? "\"starred\":true}" : "\"starred\":false}";
}

std::string list_clips_text(const std::vector<fs::path>& folders, ClipDateFormat order) {
    const auto records = scan_clip_folders(folders, order);
    std::string out;
    out.reserve(64 + records.size() * 512);
    out += '[';
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (i) out += ',';
        append_clip_record_text(records[i], out);
    }
    out += ']';
    return out;
}

json::Json list_moments_json(const fs::path& clip_folder, ClipDateFormat order,
                             const std::optional<std::string>& session) {
    const std::optional<std::string> filter =
        session && !session->empty() ? session : std::optional<std::string>();
    struct Item {
        const ClipRecord* record;
        MomentFile moment;
    };
    const auto records = scan_clip_folders({clip_folder}, order);
    std::vector<Item> items;
    for (const auto& r : records) {
        if (!r.has_moment) continue;
        const fs::path p = sidecar_path(fs::path(r.file), "moment.json");
        const auto stamp = stamp_of(p);
        if (!stamp) continue;
        auto moment = memo_read<std::optional<MomentFile>>(memos().moment, memo_key(p), *stamp,
                                                           [&]() -> std::optional<MomentFile> {
            auto text = read_small_file(p, 4 * 1024 * 1024);
            if (!text.ok()) return std::nullopt;
            auto m = parse_moment_text(*text);
            if (!m.ok()) return std::nullopt;
            return std::move(m).value();
        });
        if (!moment) continue;
        if (filter && moment->session != *filter) continue;
        items.push_back(Item{&r, std::move(*moment)});
    }
    std::stable_sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
        if (a.moment.score != b.moment.score) return a.moment.score > b.moment.score;
        return a.moment.at_ms > b.moment.at_ms;
    });
    json::Json arr = json::Json::array();
    for (const auto& it : items) {
        json::Json j = clip_record_json(*it.record);
        j["moment"] = moment_json(it.moment);
        arr.push_back(std::move(j));
    }
    return arr;
}

void forget_cached_clip(const fs::path& clip) {
    {
        auto& cache = probe_cache();
        std::lock_guard lk(cache.mu);
        cache.entries.erase(clip.native());
    }
    Memos& m = memos();
    m.game.forget(memo_key(sidecar_path(clip, "vantle-game")));
    m.inputs.forget(memo_key(sidecar_path(clip, "inputs.json")));
    m.share.forget(memo_key(sidecar_path(clip, "share.json")));
    m.auto_label.forget(memo_key(sidecar_path(clip, "auto.json")));
    m.moment.forget(memo_key(sidecar_path(clip, "moment.json")));
}

namespace clip_list_testing {

std::uint64_t header_reads() { return g_header_reads.load(); }
std::uint64_t sidecar_reads() { return g_sidecar_reads.load(); }
std::size_t probe_cache_size() {
    auto& cache = probe_cache();
    std::lock_guard lk(cache.mu);
    return cache.entries.size();
}
void reset() {
    {
        auto& cache = probe_cache();
        std::lock_guard lk(cache.mu);
        cache.entries.clear();
    }
    Memos& m = memos();
    m.game.clear();
    m.inputs.clear();
    m.share.clear();
    m.auto_label.clear();
    m.moment.clear();
    g_header_reads = 0;
    g_sidecar_reads = 0;
}

}  // namespace clip_list_testing

}  // namespace vantle
