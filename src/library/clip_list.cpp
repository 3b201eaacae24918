#include "library/clip_list.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "core/clock.h"
#include "game_fixes/catalog.h"
#include "library/auto_file.h"
#include "library/clip_paths.h"
#include "library/game_names.h"
#include "json/writer.h"
#include "library/share_sidecar.h"
#include "mp4/boxes.h"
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

// `name`, when given, is the clip's name in the open folder `dir_fd` (opened there).
Mp4Probe probe_mp4_text(const std::string& key, std::uint64_t size, std::optional<FileTime> mtime,
                        int dir_fd = AT_FDCWD, const char* name = nullptr);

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

// The sidecar suffixes the list looks at, with their bits.
constexpr std::pair<std::string_view, unsigned> kSidecarSuffixes[] = {
    {".cam.json", kCamJson}, {".cam.mp4", kCamMp4}, {".moment.json", kMoment}, {".star", kStar},
    {".inputs.json", kInputs}, {".share.json", kShare}, {".auto.json", kAuto}, {".vantle-game", kGame}};

// The bit of the sidecar suffix a file name ends with (0 when none), its stem's length
// in `stem_size`.
unsigned sidecar_bit_of(std::string_view name, std::size_t& stem_size) {
    if (name.empty()) return 0;
    for (const auto& [suffix, bit] : kSidecarSuffixes) {
        // The last byte rules out most suffixes (a clip's name is compared with one).
        if (suffix.back() != name.back()) continue;
        if (name.size() > suffix.size() && name.ends_with(suffix)) {
            stem_size = name.size() - suffix.size();
            return bit;
        }
    }
    return 0;
}

std::string_view sidecar_suffix_of(unsigned bit) {
    for (const auto& [suffix, b] : kSidecarSuffixes)
        if (b == bit) return suffix;
    return {};
}

// Room for a sidecar's name: a stem (shorter than a file name) and the longest suffix.
constexpr std::size_t kSidecarNameRoom = 256 + 16;

// "<stem><suffix>" NUL-ended in `room`, for the system calls.
const char* sidecar_name_in(char (&room)[kSidecarNameRoom], std::string_view stem, std::string_view suffix) {
    const std::size_t n = std::min(stem.size(), kSidecarNameRoom - 1 - suffix.size());
    std::memcpy(room, stem.data(), n);
    std::memcpy(room + n, suffix.data(), suffix.size());
    room[n + suffix.size()] = '\0';
    return room;
}

bool has_save_in_progress_suffix(std::string_view stem) {
    auto ends = [&](std::string_view s) { return stem.size() >= s.size() && stem.substr(stem.size() - s.size()) == s; };
    return ends("__tmp") || ends("__video");
}

// One folder's listing. The names lie in one buffer, each ended by a NUL so the system
// calls take them as they are, and the sidecars the list looks at are grouped by stem
// in one pass over the names, in an open-addressing table of views into that buffer;
// a second pass gives each clip its sidecars. So a clip finds them without one system
// call (or one search) per sidecar, the lookups run side by side in one tight loop
// rather than one cache miss between two stats, and no name gets a string of its own.
class DirIndex {
public:
    struct Entry {
        std::uint32_t at = 0;  // where the name starts in the buffer
        std::uint32_t size = 0;
        unsigned char type = DT_UNKNOWN;
        bool clip = false;         // named as a clip (`is_clip_name`)
        unsigned char bits = 0;    // a clip's sidecars by name (links not yet followed)
        unsigned char links = 0;   // those of them that may be links
        bool valid = false;        // the name is UTF-8
        bool stem_ok = false;      // a clip's stem is UTF-8
        bool saving = false;       // a clip's stem names a save in progress
    };

    // Reads the whole listing of `dir` (left open: its descriptor serves the stats).
    // `last_names` and `last_entries`: what the last listing of the folder read, taken
    // as they are when the names and their kinds are the same.
    DirIndex(const fs::path& folder, DIR* dir, const std::string& last_names, std::vector<Entry>& last_entries)
        : folder_(folder), folder_text_(folder.native()), dfd_(::dirfd(dir)) {
        names_.reserve(last_names.size());
        entries_.reserve(last_entries.size());
        struct Side {
            std::uint32_t at, stem_size;
            unsigned bit;
            bool maybe_link;
        };
        std::vector<Side> sides;
        while (dirent* e = ::readdir(dir)) {
            const std::string_view n(e->d_name);
            if (n == "." || n == "..") continue;
            const auto at = static_cast<std::uint32_t>(names_.size());
            names_.append(n.data(), n.size() + 1);  // with its NUL
            Entry entry;
            entry.at = at;
            entry.size = static_cast<std::uint32_t>(n.size());
            entry.type = e->d_type;
            entries_.push_back(entry);
        }
        // An unchanged folder (the UI asking again): what the last listing worked out
        // from the names holds.
        if (names_ == last_names && entries_.size() == last_entries.size() &&
            std::equal(entries_.begin(), entries_.end(), last_entries.begin(),
                       [](const Entry& a, const Entry& b) { return a.type == b.type; })) {
            entries_.swap(last_entries);
            same_as_last_ = true;
            return;
        }
        for (Entry& e : entries_) {
            const std::string_view n = name(e);
            std::size_t stem_size = 0;
            if (const unsigned bit = sidecar_bit_of(n, stem_size))
                sides.push_back({e.at, static_cast<std::uint32_t>(stem_size), bit,
                                 e.type == DT_LNK || e.type == DT_UNKNOWN});
            e.valid = text::is_valid_utf8(n);
            e.clip = is_clip_name(n);
            if (e.clip) {
                const std::string_view stem = name_stem(n);
                e.stem_ok = e.valid || text::is_valid_utf8(stem);
                e.saving = e.stem_ok && has_save_in_progress_suffix(stem);
            }
        }
        if (sides.empty()) return;
        std::size_t slots = 16;
        while (slots < 2 * sides.size()) slots *= 2;
        table_.assign(slots, Slot{});
        mask_ = slots - 1;
        for (const Side& s : sides) {
            const std::string_view stem(names_.data() + s.at, s.stem_size);
            Slot& slot = table_[probe(stem)];
            if (!slot.name) slot = Slot{names_.data() + s.at, s.stem_size, 0, 0};
            slot.bits |= s.bit;
            if (s.maybe_link) slot.links |= s.bit;
        }
        for (Entry& e : entries_) {
            if (!e.clip) continue;
            const Slot& slot = table_[probe(name_stem(name(e)))];
            e.bits = slot.bits;
            e.links = slot.links;
        }
    }

    const std::vector<Entry>& entries() const { return entries_; }
    // The names and their kinds are those of the last listing.
    bool same_as_last() const { return same_as_last_; }
    // Every name of the listing in its order, each ended by a NUL.
    const std::string& names() const { return names_; }
    // The same, and the entries, taken when the listing is done with.
    std::string take_names() { return std::move(names_); }
    std::vector<Entry> take_entries() { return std::move(entries_); }
    std::string_view name(const Entry& e) const { return {names_.data() + e.at, e.size}; }
    const char* c_name(const Entry& e) const { return names_.data() + e.at; }
    int fd() const { return dfd_; }
    const fs::path& folder() const { return folder_; }
    const std::string& folder_text() const { return folder_text_; }

    // Which sidecars of the clip `e` (of stem `stem`) exist (links followed: a link
    // counts only when its target exists).
    unsigned sidecars_of(const Entry& e, std::string_view stem) const {
        unsigned bits = e.bits;
        for (unsigned bit = 1; bit <= kGame; bit <<= 1) {
            if (!(e.links & bit)) continue;
            char room[kSidecarNameRoom];
            struct stat st {};
            if (::fstatat(dfd_, sidecar_name_in(room, stem, sidecar_suffix_of(bit)), &st, 0) != 0) bits &= ~bit;
        }
        return bits;
    }

    // Identity of a file of this folder (links followed).
    std::optional<FileStamp> stamp(const char* name) const {
        struct statx sx {};
        if (::statx(dfd_, name, AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &sx) != 0) return std::nullopt;
        return stamp_from(sx);
    }
    std::optional<FileStamp> stamp(const std::string& name) const { return stamp(name.c_str()); }

    // The memo key of a file of this folder (its canonical path), the folder resolved
    // once per listing.
    std::string key(const std::string& name) const {
        if (!canonical_) canonical_ = canonical_folder_text(folder_);
        return join_text(*canonical_, name);
    }

private:
    struct Slot {
        const char* name = nullptr;  // the stem's first byte in the buffer; null: free
        std::uint32_t size = 0;
        unsigned char bits = 0;
        unsigned char links = 0;
    };

    // The place of `stem`'s slot: its own, or the free one where it would go.
    std::size_t probe(std::string_view stem) const {
        for (std::size_t i = std::hash<std::string_view>{}(stem) & mask_;; i = (i + 1) & mask_) {
            const Slot& slot = table_[i];
            if (!slot.name || (slot.size == stem.size() && std::memcmp(slot.name, stem.data(), stem.size()) == 0))
                return i;
        }
    }

    fs::path folder_;
    std::string folder_text_;
    int dfd_;
    std::string names_;
    std::vector<Entry> entries_;
    std::vector<Slot> table_;  // at most half full, so a probe ends at a free slot
    std::size_t mask_ = 0;
    mutable std::optional<std::string> canonical_;
    bool same_as_last_ = false;
};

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

struct RecordInputs;
class Listing;

struct WalkContext {
    ClipDateFormat order;
    Listing* out;
    std::shared_ptr<const RecordInputs> inputs;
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

// The sidecars whose contents go into a record, and the identities they had when read.
constexpr unsigned kReadSidecars[] = {kGame, kInputs, kShare, kAuto};
using SidecarStamps = std::array<std::optional<FileStamp>, std::size(kReadSidecars)>;

// ---- Whole records, by clip identity ----------------------------------------------
//
// A warm listing walks the folders and stats each clip; a clip whose identity, sidecars
// and every other input of its record are as before takes its record (and the record's
// reply text) from here, so nothing is worked out again.

// The identity of a clip file as the walk stats it.
struct ClipStamp {
    std::uint64_t dev = 0, ino = 0, size = 0;
    std::int64_t mtime_s = 0, btime_s = 0, ctime_s = 0;
    std::uint32_t mtime_ns = 0, btime_ns = 0, ctime_ns = 0;
    std::uint32_t mask = 0;  // which of the times the file system gave
    friend bool operator==(const ClipStamp&, const ClipStamp&) = default;
};

ClipStamp clip_stamp_from(const struct statx& sx) {
    ClipStamp s;
    s.dev = (std::uint64_t(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
    s.ino = sx.stx_ino;
    s.size = sx.stx_size;
    s.mask = sx.stx_mask & (STATX_BTIME | STATX_MTIME | STATX_CTIME);
    s.mtime_s = sx.stx_mtime.tv_sec;
    s.mtime_ns = sx.stx_mtime.tv_nsec;
    s.btime_s = sx.stx_btime.tv_sec;
    s.btime_ns = sx.stx_btime.tv_nsec;
    s.ctime_s = sx.stx_ctime.tv_sec;
    s.ctime_ns = sx.stx_ctime.tv_nsec;
    return s;
}

// What else a record depends on besides its files: the local time zone (the creation
// text), the date order and the catalog's renames (the game).
struct RecordInputs {
    std::string zone;  // the zone as the C library holds it
    std::uint64_t catalog = 0;
    ClipDateFormat order = ClipDateFormat::Ymd;
    friend bool operator==(const RecordInputs&, const RecordInputs&) = default;
};

RecordInputs record_inputs(ClipDateFormat order) {
    RecordInputs in;
    // The C library's local time follows these (set together by `tzset`).
    in.zone = fmt::format("{}|{}|{}|{}", ::timezone, ::daylight, ::tzname[0] ? ::tzname[0] : "",
                          ::tzname[1] ? ::tzname[1] : "");
    in.catalog = game_fixes::game_fixes_generation();
    in.order = order;
    return in;
}

struct CachedClip {
    // What a warm listing compares comes first, so a hit touches few cache lines.
    ClipStamp stamp;
    unsigned sidecars = 0;
    std::size_t depth = 0;  // folders below the listed one: their names can name the game
    std::shared_ptr<const RecordInputs> inputs;
    // Unique for the life of the process: a listing that finds the same records in the
    // same walk order as the last one can take that listing's order without sorting.
    std::uint64_t serial = 0;
    SidecarStamps read_stamps;
    ClipRecord record;
    std::string text;  // `append_clip_record_text` of the record
};
using CachedClipRef = std::shared_ptr<const CachedClip>;

std::atomic<std::uint64_t> g_next_serial{1};

// The order of the last listing: the serials of its records in walk order, their
// places newest first, and the reply text in that order once one was rendered.
struct LastOrder {
    std::vector<std::uint64_t> walk;
    std::vector<std::uint32_t> newest_first;
    std::shared_ptr<const std::string> text;
};

// One folder's records of a listing, in listing order, with the folder's names as the
// listing read them (`DirIndex::names`) and the place of each record's entry there.
struct FolderClips {
    std::string folder_text;
    std::vector<CachedClipRef> clips;
    std::string names;
    std::vector<std::uint32_t> entry_of;  // by record: its entry of the listing
    std::vector<DirIndex::Entry> entries;  // the listing's
};

struct RecordCache {
    std::mutex mu;
    std::unordered_map<std::string, CachedClipRef> entries;
    std::shared_ptr<const RecordInputs> latest;  // of the last listing
    // Each folder's clips as the last listing found them, in listing order: an unchanged
    // folder lists in the same order, so a clip usually finds its record at the next
    // place here, without a search through the whole cache.
    std::unordered_map<std::string, FolderClips> in_order;
    // Counted each time records are dropped (forgotten, the cache emptied): the folder
    // orders of a listing that began before are not kept.
    std::uint64_t generation = 0;
    LastOrder last_order;
};

RecordCache& record_cache() {
    static RecordCache* c = new RecordCache();
    return *c;
}

// Empties the record cache; the caller holds its lock.
void clear_records(RecordCache& cache) {
    cache.entries.clear();
    cache.in_order.clear();
    cache.last_order = {};
    ++cache.generation;
}

CachedClipRef cached_record(const std::string& path) {
    auto& cache = record_cache();
    std::lock_guard lk(cache.mu);
    auto it = cache.entries.find(path);
    return it == cache.entries.end() ? nullptr : it->second;
}

void cache_record(const std::string& path, CachedClipRef entry) {
    auto& cache = record_cache();
    std::lock_guard lk(cache.mu);
    if (cache.entries.size() >= kCacheLimit) clear_records(cache);
    cache.entries.insert_or_assign(path, std::move(entry));
}

// The records of one folder in the order of its last listing, and where each entry
// of this listing found its own there.
struct FolderOrder {
    static constexpr std::uint32_t kNone = 0xffffffffu;
    FolderClips last_listing;
    std::vector<CachedClipRef>& last = last_listing.clips;
    std::vector<std::uint32_t> at;  // by entry: the place in `last`, or kNone

    FolderOrder() = default;
    FolderOrder(const FolderOrder&) = delete;
    FolderOrder& operator=(const FolderOrder&) = delete;

    // Asks for the record of entry `i` to be fetched while the clip's stat runs.
    void prefetch(std::size_t i) const {
        if (i < at.size() && at[i] != kNone) __builtin_prefetch(last[at[i]].get());
    }
};

void take_folder_order(const std::string& folder_text, FolderOrder& o) {
    auto& cache = record_cache();
    std::lock_guard lk(cache.mu);
    if (auto it = cache.in_order.find(folder_text); it != cache.in_order.end()) {
        o.last_listing = std::move(it->second);
        cache.in_order.erase(it);
    }
}

// A listing's records in walk order. The records are held by their folders' lists,
// which go back to the cache as the next listing's folder orders when the listing is
// done with (unless records were dropped meanwhile).
class Listing {
public:
    explicit Listing(std::uint64_t generation) : generation_(generation) {}
    Listing(Listing&& other) noexcept
        : clips(std::move(other.clips)),
          serials(std::move(other.serials)),
          folders(std::move(other.folders)),
          generation_(other.generation_) {
        other.folders.clear();
    }
    Listing(const Listing&) = delete;
    Listing& operator=(const Listing&) = delete;
    Listing& operator=(Listing&&) = delete;
    ~Listing() {
        if (folders.empty()) return;
        auto& cache = record_cache();
        std::lock_guard lk(cache.mu);
        if (cache.generation != generation_) return;
        for (FolderClips& f : folders) {
            std::string key = f.folder_text;
            cache.in_order.insert_or_assign(std::move(key), std::move(f));
        }
    }

    std::vector<const CachedClip*> clips;
    std::vector<std::uint64_t> serials;  // of `clips`
    std::size_t built = 0;               // records made by this listing (not cached before)
    // The serial the first record made by this listing can have.
    std::uint64_t first_serial = g_next_serial.load(std::memory_order_relaxed);
    std::vector<FolderClips> folders;

private:
    std::uint64_t generation_;
};

// Finds each clip of the listing in the last listing's order of its folder. An
// unchanged folder lists in the same order, so the next record of the last listing is
// usually the clip's own, or the one after it when a clip went away. One tight pass
// over the names before any stat, so the names of the records are fetched side by
// side, not one cache miss between two stats.
void match_last_order(const DirIndex& index, FolderOrder& order) {
    if (order.last.empty()) return;
    const auto& entries = index.entries();
    order.at.assign(entries.size(), FolderOrder::kNone);
    // The same names in the same order (one sequential comparison): each record is at
    // the entry it was made for.
    const FolderClips& last = order.last_listing;
    if (index.same_as_last() && last.entry_of.size() == last.clips.size()) {
        for (std::size_t k = 0; k < last.entry_of.size(); ++k) order.at[last.entry_of[k]] = static_cast<std::uint32_t>(k);
        return;
    }
    const std::string& folder_text = index.folder_text();
    const std::size_t prefix = folder_text.size() + (folder_text.empty() || folder_text.back() == '/' ? 0 : 1);
    auto is_of = [&](std::size_t place, std::string_view name) {
        const std::string& file = order.last[place]->record.file;
        return file.size() == prefix + name.size() && std::string_view(file).ends_with(name);
    };
    std::size_t next = 0;
    for (std::size_t i = 0; i < entries.size() && next < order.last.size(); ++i) {
        if (!entries[i].clip) continue;
        const std::string_view name = index.name(entries[i]);
        std::size_t place = next;
        if (!is_of(place, name)) {
            if (place + 1 >= order.last.size() || !is_of(place + 1, name)) continue;
            ++place;
        }
        order.at[i] = static_cast<std::uint32_t>(place);
        next = place + 1;
    }
}

// The cached record of entry `i` (`name`) of this folder: the one the last listing
// had at its place, else the one the cache holds for its path.
CachedClipRef cached_record_of(FolderOrder& order, std::size_t i, const std::string& folder_text,
                               std::string_view name) {
    if (i < order.at.size() && order.at[i] != FolderOrder::kNone) return std::move(order.last[order.at[i]]);
    return cached_record(join_text(folder_text, name));
}

// `stated`: the sidecars of `kReadSidecars` as the walk stated them (before reading).
void build_record(const DirIndex& index, std::string_view name, const std::string& path, bool name_valid,
                  bool stem_ok, const std::string& stem, unsigned bits, const struct statx& sx,
                  const SidecarStamps& stated, const std::vector<std::string>& folder_names,
                  const WalkContext& ctx, ClipRecord& r, SidecarStamps& read_stamps) {
    r.path = (name_valid && ctx.folder_valid) ? path : text::lossy_utf8(path);
    r.id = r.path;
    r.filename = name_valid ? std::string(name) : text::lossy_utf8(name);
    r.size_bytes = sx.stx_size;

    const CreatedTime created = created_time_of(sx);
    r.created_sec = created.sec;
    r.created_nsec = created.nsec;
    r.created_at = rfc3339_local(r.created_sec, r.created_nsec);

    std::optional<FileTime> mtime;
    if (sx.stx_mask & STATX_MTIME) mtime = FileTime{sx.stx_mtime.tv_sec, sx.stx_mtime.tv_nsec};
    // The name is NUL-ended in the listing's buffer.
    const Mp4Probe probe = probe_mp4_text(path, sx.stx_size, mtime, index.fd(), name.data());
    if (probe.duration) {
        const double secs = std::floor(*probe.duration);
        r.duration_seconds = secs >= 4294967295.0 ? 0xffffffffu : static_cast<std::uint32_t>(secs);
    }

    auto side = [&](std::string_view suffix) { return stem + "." + std::string(suffix); };
    Memos& m = memos();

    // Game: the sidecar, the MP4 tag, the file name, the folders.
    if (bits & kGame) {
        const std::string n = side("vantle-game");
        const auto& stamp = stated[0];
        read_stamps[0] = stamp;
        if (stamp)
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
        const auto& stamp = stated[1];
        read_stamps[1] = stamp;
        if (stamp) {
            const std::uint64_t size = stamp->size;
            const fs::path p = index.folder() / n;
            r.has_inputs = memo_read<bool>(m.inputs, index.key(n), *stamp, [&] { return read_has_inputs(p, size); });
        }
    }
    r.shared = bits & kShare;
    if (r.shared) {
        const std::string n = side("share.json");
        const auto& stamp = stated[2];
        read_stamps[2] = stamp;
        if (stamp) {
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
        const auto& stamp = stated[3];
        read_stamps[3] = stamp;
        if (stamp) {
            r.auto_label = memo_read<std::optional<std::string>>(m.auto_label, index.key(n), *stamp,
                                                                 [&]() -> std::optional<std::string> {
                auto f = read_auto_file(fs::path(path));
                if (!f) return std::nullopt;
                return f->label;
            });
        }
    }
    r.file = path;
}

// What the stat pass found for one clip of a folder.
struct ClipStat {
    static constexpr std::uint32_t kNoSidecars = 0xffffffffu;
    ClipStamp stamp;
    std::uint32_t entry = 0;              // its place in the folder's listing
    std::uint32_t read = kNoSidecars;     // its read sidecars' stamps in `FolderStats::read`
    unsigned bits = 0;                    // its sidecars (links followed)
    bool name_valid = false;
    bool stem_ok = false;
};

// A folder's stat passes: which entries are folders to walk, and the clips of the
// current run of entries.
struct FolderStats {
    enum : unsigned char { kSkip = 0, kFolder = 1, kFolderBadName = 2 };
    // Clips per run: few enough that what the kernel touched for a file is still in the
    // processor's caches when a cold listing opens it after the run's stats.
    static constexpr std::size_t kRun = 32;
    std::vector<ClipStat> clips;            // of the run, in listing order
    std::vector<SidecarStamps> read;        // of clips with sidecars of `kReadSidecars`
    std::vector<unsigned char> folders;     // by entry
};

// The fields of a clip's statx record the record is built from, as they were.
struct statx statx_of(const ClipStamp& s, std::uint32_t mode) {
    struct statx sx {};
    sx.stx_mask = s.mask | STATX_SIZE | STATX_INO | STATX_MODE;
    sx.stx_mode = static_cast<std::uint16_t>(mode);
    sx.stx_dev_major = static_cast<std::uint32_t>(s.dev >> 32);
    sx.stx_dev_minor = static_cast<std::uint32_t>(s.dev);
    sx.stx_ino = s.ino;
    sx.stx_size = s.size;
    sx.stx_mtime = {s.mtime_s, s.mtime_ns, 0};
    sx.stx_btime = {s.btime_s, s.btime_ns, 0};
    sx.stx_ctime = {s.ctime_s, s.ctime_ns, 0};
    return sx;
}

// The system calls of a run of a folder's entries from `from`, up to `kRun` clips, in
// one pass over their names: each clip's stat, the stats of the sidecars whose
// contents a record shows (one edited in place keeps its inode but not its times or
// size), and the entries of unknown kind. The run's records are matched and built in
// a second pass that makes none, so what the walk touches per clip stays in the caches
// between the calls. Returns the end of the run.
std::size_t stat_run(const DirIndex& index, int depth, std::size_t from, FolderStats& out) {
    const auto& entries = index.entries();
    out.clips.clear();
    out.read.clear();
    for (std::size_t i = from; i < entries.size() && out.clips.size() < FolderStats::kRun; ++i) {
        const DirIndex::Entry& entry = entries[i];
        const std::string_view name = index.name(entry);
        const char* c_name = index.c_name(entry);
        unsigned char kind = entry.type;
        struct statx sx;  // filled whole by a stat that succeeds (most entries need none)
        bool have_stat = false;
        if (kind == DT_UNKNOWN) {
            if (::statx(index.fd(), c_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                        STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
                continue;
            have_stat = true;
            kind = S_ISDIR(sx.stx_mode) ? DT_DIR : DT_REG;
        }
        if (kind == DT_DIR) {
            const bool name_valid = entry.valid;
            if (name_valid) {
                if (name.front() == '$' || name.front() == '.' ||
                    text::iequals_ascii(name, "System Volume Information"))
                    continue;
            }
            if (depth < 2) out.folders[i] = name_valid ? FolderStats::kFolder : FolderStats::kFolderBadName;
            continue;
        }
        if (!entry.clip || entry.saving) continue;
        const bool name_valid = entry.valid;
        const bool stem_ok = entry.stem_ok;
        if (!have_stat) {
            if (::statx(index.fd(), c_name, AT_SYMLINK_NOFOLLOW | AT_STATX_SYNC_AS_STAT,
                        STATX_BASIC_STATS | STATX_BTIME, &sx) != 0)
                continue;
            if (S_ISDIR(sx.stx_mode)) continue;  // replaced by a folder since the listing
        }
        ClipStat c;
        c.stamp = clip_stamp_from(sx);
        c.entry = static_cast<std::uint32_t>(i);
        c.name_valid = name_valid;
        c.stem_ok = stem_ok;
        const std::string_view stem = name_stem(name);
        c.bits = stem_ok ? index.sidecars_of(entry, stem) : 0u;
        for (std::size_t k = 0; k < std::size(kReadSidecars); ++k) {
            if (!(c.bits & kReadSidecars[k])) continue;
            if (c.read == ClipStat::kNoSidecars) {
                c.read = static_cast<std::uint32_t>(out.read.size());
                out.read.emplace_back();
            }
            char room[kSidecarNameRoom];
            out.read[c.read][k] = index.stamp(sidecar_name_in(room, stem, sidecar_suffix_of(kReadSidecars[k])));
        }
        out.clips.push_back(c);
        if (out.clips.size() == FolderStats::kRun) return i + 1;
    }
    return entries.size();
}

// The record of one clip: from the cache when nothing it depends on changed, else
// built and cached.
CachedClipRef add_record(const DirIndex& index, FolderOrder& order, const ClipStat& c, const SidecarStamps& read,
                         const std::vector<std::string>& folder_names, const WalkContext& ctx) {
    const std::size_t i = c.entry;
    const std::string_view name = index.name(index.entries()[i]);
    const unsigned bits = c.bits;
    // A clip without file times would take "now" as its creation time: never cached.
    const bool cacheable = (c.stamp.mask & (STATX_BTIME | STATX_MTIME)) != 0;

    if (CachedClipRef hit = cacheable ? cached_record_of(order, i, index.folder_text(), name) : nullptr;
        hit && hit->stamp == c.stamp && hit->sidecars == bits && hit->depth == folder_names.size() &&
        (hit->inputs == ctx.inputs || *hit->inputs == *ctx.inputs)) {
        bool same = true;
        for (std::size_t k = 0; same && k < std::size(kReadSidecars); ++k)
            if (bits & kReadSidecars[k]) same = read[k] == hit->read_stamps[k];
        if (same) return hit;
    }

    const std::string path = join_text(index.folder_text(), name);
    const std::string stem(name_stem(name));
    auto entry = std::make_shared<CachedClip>();
    build_record(index, name, path, c.name_valid, c.stem_ok, stem, bits, statx_of(c.stamp, S_IFREG), read,
                 folder_names, ctx, entry->record, entry->read_stamps);
    append_clip_record_text(entry->record, entry->text);
    entry->stamp = c.stamp;
    entry->sidecars = bits;
    entry->depth = folder_names.size();
    entry->inputs = ctx.inputs;
    entry->serial = g_next_serial.fetch_add(1, std::memory_order_relaxed);
    if (cacheable) cache_record(path, entry);
    return entry;
}

void walk(const fs::path& folder, int depth, std::vector<std::string>& folder_names,
          const WalkContext& ctx) {
    DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
    if (!dir) return;
    FolderOrder order;
    take_folder_order(folder.native(), order);
    DirIndex index(folder, dir, order.last_listing.names, order.last_listing.entries);
    match_last_order(index, order);
    FolderClips mine{index.folder_text(), {}, {}, {}, {}};
    mine.clips.reserve(order.last.size());
    mine.entry_of.reserve(order.last.size());

    static const SidecarStamps kNoStamps{};
    const std::size_t count = index.entries().size();
    FolderStats stats;
    stats.folders.assign(count, FolderStats::kSkip);
    stats.clips.reserve(FolderStats::kRun);
    for (std::size_t from = 0; from < count;) {
        const std::size_t to = stat_run(index, depth, from, stats);
        // The records are fetched a few clips ahead: comparing one is little work.
        constexpr std::size_t kAhead = 8;
        for (std::size_t k = 0; k < kAhead && k < stats.clips.size(); ++k) order.prefetch(stats.clips[k].entry);
        std::size_t next = 0;  // the next clip of the run
        for (std::size_t i = from; i < to; ++i) {
            if (const unsigned char sub_folder = stats.folders[i]; sub_folder != FolderStats::kSkip) {
                folder_names.emplace_back(index.name(index.entries()[i]));
                WalkContext sub = ctx;
                sub.folder_valid = ctx.folder_valid && sub_folder == FolderStats::kFolder;
                walk(folder / folder_names.back(), depth + 1, folder_names, sub);
                folder_names.pop_back();
                continue;
            }
            if (next == stats.clips.size() || stats.clips[next].entry != i) continue;
            if (next + kAhead < stats.clips.size()) order.prefetch(stats.clips[next + kAhead].entry);
            const ClipStat& c = stats.clips[next++];
            const SidecarStamps& read = c.read == ClipStat::kNoSidecars ? kNoStamps : stats.read[c.read];
            CachedClipRef record = add_record(index, order, c, read, folder_names, ctx);
            if (record->serial >= ctx.out->first_serial) ++ctx.out->built;
            ctx.out->clips.push_back(record.get());
            ctx.out->serials.push_back(record->serial);
            mine.clips.push_back(std::move(record));
            mine.entry_of.push_back(c.entry);
        }
        from = to;
    }
    ::closedir(dir);
    if (!mine.clips.empty()) {
        mine.names = index.take_names();
        mine.entries = index.take_entries();
        ctx.out->folders.push_back(std::move(mine));
    }
}

// The places of a listing's clips newest first; equal times keep the walk order. A
// listing that found the very records of the last one, in the same walk order, takes
// that listing's order.
std::vector<std::uint32_t> newest_first(const Listing& listing) {
    const std::vector<const CachedClip*>& clips = listing.clips;
    auto& cache = record_cache();
    {
        std::lock_guard lk(cache.mu);
        if (cache.last_order.walk == listing.serials) return cache.last_order.newest_first;
    }
    struct Key {
        std::int64_t sec;
        std::uint32_t nsec;
        std::uint32_t at;
    };
    std::vector<Key> keys;
    keys.reserve(clips.size());
    for (std::size_t i = 0; i < clips.size(); ++i)
        keys.push_back({clips[i]->record.created_sec, clips[i]->record.created_nsec, static_cast<std::uint32_t>(i)});
    // The walk place breaks ties, so this sort gives what a stable one would.
    std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) {
        if (a.sec != b.sec) return a.sec > b.sec;
        if (a.nsec != b.nsec) return a.nsec > b.nsec;
        return a.at < b.at;
    });
    std::vector<std::uint32_t> order;
    order.reserve(keys.size());
    for (const Key& k : keys) order.push_back(k.at);
    {
        std::lock_guard lk(cache.mu);
        cache.last_order = LastOrder{listing.serials, order, nullptr};
    }
    return order;
}

// The records of the folders, in walk order.
Listing collect_clips(const std::vector<fs::path>& folders, int depth, ClipDateFormat order) {
    // The inputs of the last listing are shared while they hold, so a cached record
    // checks them by pointer.
    std::shared_ptr<const RecordInputs> inputs;
    std::uint64_t generation = 0;
    std::size_t clips_hint = 0;
    {
        RecordInputs now = record_inputs(order);
        auto& cache = record_cache();
        std::lock_guard lk(cache.mu);
        if (!cache.latest || !(*cache.latest == now))
            cache.latest = std::make_shared<const RecordInputs>(std::move(now));
        inputs = cache.latest;
        generation = cache.generation;
        clips_hint = cache.last_order.walk.size();
    }
    Listing out(generation);
    out.clips.reserve(clips_hint);
    out.serials.reserve(clips_hint);
    for (const auto& folder : folders) {
        std::vector<std::string> names;
        walk(folder, depth, names, WalkContext{order, &out, inputs, text::is_valid_utf8(folder.native())});
    }
    return out;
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
    const Listing listing = collect_clips({folder}, depth, order);
    out.reserve(out.size() + listing.clips.size());
    for (const CachedClip* c : listing.clips) out.push_back(c->record);
}

std::vector<ClipRecord> scan_clip_folders(const std::vector<fs::path>& folders, ClipDateFormat order) {
    const Listing listing = collect_clips(folders, 0, order);
    std::vector<ClipRecord> out;
    out.reserve(listing.clips.size());
    for (std::uint32_t i : newest_first(listing)) out.push_back(listing.clips[i]->record);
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

Mp4Probe probe_mp4_text(const std::string& key, std::uint64_t size, std::optional<FileTime> mtime, int dir_fd,
                        const char* name) {
    auto& cache = probe_cache();
    {
        std::lock_guard lk(cache.mu);
        auto it = cache.entries.find(key);
        if (it != cache.entries.end() && it->second.size == size && it->second.mtime == mtime)
            return it->second.probe;
    }
    g_header_reads.fetch_add(1, std::memory_order_relaxed);
    Mp4Probe probe;
    auto src = name ? mp4::FileSource::open_at(dir_fd, name) : mp4::FileSource::open(fs::path(key));
    if (src.ok()) {
        if (auto movie = mp4::read_mp4_movie(**src, mp4::Mp4Detail::Header); movie.ok()) {
            probe.duration = mp4::movie_duration_secs(*movie);
            probe.game = mp4::movie_game_tag(*movie);
        }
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
    const Listing listing = collect_clips(folders, 0, order);
    auto& cache = record_cache();
    // The very records of the last listing in the same walk order: the same reply. (A
    // record never changes once made; a changed clip gets a new record and serial.)
    {
        std::lock_guard lk(cache.mu);
        if (cache.last_order.text && cache.last_order.walk == listing.serials) return *cache.last_order.text;
    }
    const std::vector<std::uint32_t> newest = newest_first(listing);
    std::size_t bytes = 2;
    for (const CachedClip* c : listing.clips) bytes += c->text.size() + 1;
    std::string out;
    out.reserve(bytes);
    out += '[';
    bool first = true;
    for (std::uint32_t i : newest) {
        if (!first) out += ',';
        first = false;
        out += listing.clips[i]->text;
    }
    out += ']';
    // Kept once the clips list as they did the last time (the UI asking again), not
    // after a listing that made records: that copy would be the next change's waste.
    if (listing.built == 0) {
        std::lock_guard lk(cache.mu);
        if (cache.last_order.walk == listing.serials) cache.last_order.text = std::make_shared<const std::string>(out);
    }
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
    {
        auto& cache = record_cache();
        std::lock_guard lk(cache.mu);
        cache.entries.erase(clip.native());
        cache.in_order.clear();
        ++cache.generation;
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
    {
        auto& cache = record_cache();
        std::lock_guard lk(cache.mu);
        clear_records(cache);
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
