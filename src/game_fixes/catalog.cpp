#include "game_fixes/catalog.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_set>

#include "game_fixes/lookups.h"
#include "game_fixes/names.h"
#include "game_fixes/rollout_seed.h"
#include "json/reader.h"
#include "library/unicode_lower.h"

namespace vantle::game_fixes {

namespace {

using json::JsonIn;
using json::OrderedJson;

constexpr std::size_t kSiteGamesRead = 1000;
constexpr std::size_t kSiteKeysLooked = 16;

// Any value, kept as read: member order, and a member given twice, both stay (a capture
// or site-game row with a member twice is dropped alone, yet written back to the cache
// as it came).
Result<OrderedJson> read_raw(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    switch (p) {
        case JsonIn::Peek::Null:
            VANTLE_TRY(in.read_null("unit"));
            return OrderedJson(nullptr);
        case JsonIn::Peek::Bool: {
            VANTLE_ASSIGN_OR_RETURN(bool b, in.read_bool("a boolean"));
            return OrderedJson(b);
        }
        case JsonIn::Peek::Number: {
            VANTLE_ASSIGN_OR_RETURN(json::Number n, in.read_number("a number"));
            if (n.kind == json::Number::Kind::Unsigned) return OrderedJson(n.u);
            if (n.kind == json::Number::Kind::Signed) return OrderedJson(n.i);
            return OrderedJson(n.f);
        }
        case JsonIn::Peek::String: {
            VANTLE_ASSIGN_OR_RETURN(std::string s, in.read_string("a string"));
            return OrderedJson(std::move(s));
        }
        case JsonIn::Peek::Array: {
            VANTLE_TRY(in.begin_array("a sequence"));
            OrderedJson arr = OrderedJson::array();
            for (;;) {
                VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
                if (!more) return arr;
                VANTLE_ASSIGN_OR_RETURN(OrderedJson v, read_raw(in));
                arr.push_back(std::move(v));
            }
        }
        case JsonIn::Peek::Object:
            break;
    }
    VANTLE_TRY(in.begin_object("a map"));
    OrderedJson obj = OrderedJson::object();
    auto& members = static_cast<OrderedJson::object_t::Container&>(obj.get_ref<OrderedJson::object_t&>());
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(std::optional<std::string> key, in.next_key());
        if (!key) return obj;
        VANTLE_ASSIGN_OR_RETURN(OrderedJson v, read_raw(in));
        members.emplace_back(std::move(*key), std::move(v));
    }
}

Result<std::vector<OrderedJson>> read_raw_rows(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(OrderedJson v, read_raw(in));
    std::vector<OrderedJson> rows;
    if (!v.is_array()) return rows;  // another form counts as empty
    for (auto& row : v) rows.push_back(std::move(row));
    return rows;
}

Result<json::Json> read_object_or_empty(JsonIn& in) {
    VANTLE_ASSIGN_OR_RETURN(json::Json v, json::read_any(in));
    if (!v.is_object()) return json::Json::object();
    return v;
}

// A two-string row (`RenameRow`, `GameRow`): both members required, strings only.
template <class Row>
Result<std::vector<Row>> read_pair_rows(JsonIn& in, const json::RecordSpec& spec, std::string Row::*first,
                                        std::string Row::*second) {
    VANTLE_ASSIGN_OR_RETURN(JsonIn::Peek p, in.peek());
    if (p != JsonIn::Peek::Array) return in.invalid_type("a sequence");
    VANTLE_TRY(in.begin_array("a sequence"));
    std::vector<Row> rows;
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(bool more, in.next_element());
        if (!more) return rows;
        Row row;
        VANTLE_TRY(json::read_record(
            in, spec,
            [&](std::size_t index, JsonIn& field) -> Status {
                VANTLE_ASSIGN_OR_RETURN(std::string s, json::read_string(field));
                row.*(index == 0 ? first : second) = std::move(s);
                return Ok();
            },
            {}));
        rows.push_back(std::move(row));
    }
}

Result<List> read_list(JsonIn& in) {
    static const json::RecordSpec kRename{"RenameRow", {{"from", true}, {"to", true}}};
    static const json::RecordSpec kGame{"GameRow", {{"exe", true}, {"name", true}}};
    static const json::RecordSpec kList{"List",
                                        {{"renames"}, {"games"}, {"not_games"}, {"flags"}, {"tunables"},
                                         {"capture"}, {"site_games"}}};
    List list;
    VANTLE_TRY(json::read_record(
        in, kList,
        [&](std::size_t index, JsonIn& field) -> Status {
            switch (index) {
                case 0: {
                    VANTLE_ASSIGN_OR_RETURN(list.renames,
                                            read_pair_rows(field, kRename, &RenameRow::from, &RenameRow::to));
                    return Ok();
                }
                case 1: {
                    VANTLE_ASSIGN_OR_RETURN(list.games, read_pair_rows(field, kGame, &GameRow::exe, &GameRow::name));
                    return Ok();
                }
                case 2: {
                    VANTLE_ASSIGN_OR_RETURN(list.not_games, json::read_string_list(field));
                    return Ok();
                }
                case 3: {
                    VANTLE_ASSIGN_OR_RETURN(list.flags, read_object_or_empty(field));
                    return Ok();
                }
                case 4: {
                    VANTLE_ASSIGN_OR_RETURN(list.tunables, read_object_or_empty(field));
                    return Ok();
                }
                case 5: {
                    VANTLE_ASSIGN_OR_RETURN(list.capture, read_raw_rows(field));
                    return Ok();
                }
                default: {
                    VANTLE_ASSIGN_OR_RETURN(list.site_games, read_raw_rows(field));
                    return Ok();
                }
            }
        },
        {}));
    return list;
}

// The members of a row in object form, none when one is given twice; an array form
// is matched to `names` in order (none when it has more elements than names).
std::optional<std::vector<std::pair<std::string_view, const OrderedJson*>>> row_members(
    const OrderedJson& row, std::initializer_list<std::string_view> names) {
    std::vector<std::pair<std::string_view, const OrderedJson*>> out;
    if (row.is_object()) {
        TextSet seen;
        for (const auto& member : static_cast<const OrderedJson::object_t::Container&>(
                 row.get_ref<const OrderedJson::object_t&>())) {
            if (!seen.insert(member.first).second) return std::nullopt;
            out.emplace_back(member.first, &member.second);
        }
        return out;
    }
    if (!row.is_array() || row.size() > names.size()) return std::nullopt;
    auto name = names.begin();
    for (const auto& value : row) out.emplace_back(*name++, &value);
    return out;
}

std::optional<std::pair<std::string, CaptureOverride>> read_capture_row(const OrderedJson& row) {
    auto members = row_members(row, {"exe", "wgc_interval_mult", "readback_sync"});
    if (!members) return std::nullopt;
    std::optional<std::string> exe;
    CaptureOverride o;
    for (const auto& [key, value] : *members) {
        if (key == "exe") {
            if (!value->is_string()) return std::nullopt;
            exe = value->get<std::string>();
        } else if (key == "wgc_interval_mult") {
            if (value->is_number_unsigned()) o.wgc_interval_mult = value->get<std::uint64_t>();
            else if (!value->is_null()) return std::nullopt;
        } else if (key == "readback_sync") {
            if (value->is_boolean()) o.readback_sync = value->get<bool>();
            else if (!value->is_null()) return std::nullopt;
        }
    }
    if (!exe) return std::nullopt;
    return std::make_pair(std::move(*exe), o);
}

std::optional<std::pair<std::string, std::vector<std::string>>> read_site_game_row(const OrderedJson& row) {
    auto members = row_members(row, {"name", "keys"});
    if (!members) return std::nullopt;
    std::optional<std::string> name;
    std::vector<std::string> keys;
    for (const auto& [key, value] : *members) {
        if (key == "name") {
            if (!value->is_string()) return std::nullopt;
            name = value->get<std::string>();
        } else if (key == "keys") {
            if (!value->is_array()) return std::nullopt;
            for (const auto& k : *value) {
                if (!k.is_string()) return std::nullopt;
                keys.push_back(k.get<std::string>());
            }
        }
    }
    if (!name) return std::nullopt;
    return std::make_pair(std::move(*name), std::move(keys));
}

void build_site_games(const List& list, GameFixes& out) {
    TextSet owned;  // every key an earlier site game holds
    const std::size_t n = std::min(list.site_games.size(), kSiteGamesRead);
    for (std::size_t i = 0; i < n; ++i) {
        auto row = read_site_game_row(list.site_games[i]);
        if (!row) continue;
        auto name = clean_game_name(row->first);
        if (!name) continue;
        std::vector<std::string> keys{normalize_game_name(*name)};
        std::size_t looked = 0;
        for (const auto& raw : row->second) {
            if (std::string_view(raw).starts_with("slug:")) continue;
            if (looked++ == kSiteKeysLooked) break;
            std::string key = normalize_game_name(raw);
            if (std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(std::move(key));
        }
        std::erase_if(keys, [&](const std::string& k) { return k.empty() || owned.count(k) > 0; });
        if (keys.empty()) continue;
        for (const auto& k : keys) owned.insert(k);
        out.site_games.push_back(SiteGame{std::move(*name), std::move(keys)});
    }
}

// A key's bytes [0, n) (n from 1 to 8) in the low bytes of a word, zero above, read with
// at most two loads that stay within the n bytes (where they overlap they hold the same
// bytes).
std::uint64_t key_word(const char* p, std::size_t n) {
    const auto load = [](const char* q, auto width) {
        decltype(width) v;
        std::memcpy(&v, q, sizeof v);
        return std::uint64_t{v};
    };
    if (n == 8) return load(p, std::uint64_t{});
    if (n >= 4) return load(p, std::uint32_t{}) | (load(p + n - 4, std::uint32_t{}) << (8 * (n - 4)));
    if (n >= 2) return load(p, std::uint16_t{}) | (load(p + n - 2, std::uint16_t{}) << (8 * (n - 2)));
    return static_cast<unsigned char>(p[0]);
}

// ASCII upper-case letters of a word lowered, 8 at a time (bytes of 0x80 and up are
// left alone).
std::uint64_t ascii_lower_word(std::uint64_t w) {
    constexpr std::uint64_t kEach = 0x0101010101010101ULL;
    const std::uint64_t seven = w & (0x7F * kEach);
    const std::uint64_t from_a = seven + (0x80 - 'A') * kEach;      // top bit: at least 'A'
    const std::uint64_t past_z = seven + (0x80 - 'Z' - 1) * kEach;  // top bit: past 'Z'
    const std::uint64_t upper = from_a & ~past_z & ~w & (0x80 * kEach);
    return w | (upper >> 2);
}

// How the rename lookup reads the bytes of the key it was given: as they are, or ASCII
// lower-cased as they are read (so the lower-cased key is never written anywhere).
struct AsIs {
    std::uint64_t operator()(std::uint64_t w) const { return w; }
};
struct AsciiLowered {
    std::uint64_t operator()(std::uint64_t w) const { return ascii_lower_word(w); }
};

// A hash of a rename key, 8 bytes at a time, each word read through `fold` (its top
// bits are the best mixed). The words' products do not wait for one another, so a
// short key's hash is ready a few cycles after its bytes.
template <class Fold>
std::uint64_t rename_key_hash(std::string_view key, Fold fold) {
    constexpr std::uint64_t kMul = 0x9E3779B97F4A7C15ULL;
    std::uint64_t h = key.size();
    for (std::size_t i = 0; i < key.size(); i += 8) {
        const std::uint64_t w = fold(key_word(key.data() + i, std::min<std::size_t>(8, key.size() - i)));
        h = std::rotl(h, 27) ^ (w * kMul);
    }
    h ^= h >> 31;
    return h * kMul;
}

// Whether a stored key equals `key` read through `fold` (their lengths being equal).
template <class Fold>
bool same_key(std::string_view stored, std::string_view key, Fold fold) {
    for (std::size_t i = 0; i < key.size(); i += 8) {
        const std::size_t w = std::min<std::size_t>(8, key.size() - i);
        if (key_word(stored.data() + i, w) != fold(key_word(key.data() + i, w))) return false;
    }
    return true;
}

// The renames of one catalog for lookups: an open-addressing table of the keys' hashes
// and views of the keys (in the catalog) and of the display names (kept for the life of
// the process, see `kept_display_name`).
class RenameTable {
public:
    RenameTable() = default;
    template <class KeptName>
    RenameTable(const TextMap<std::string>& renames, KeptName&& kept) {
        // At most a quarter of the slots in use: a name the catalog does not rename
        // (most of them) mostly meets an empty slot at once.
        std::size_t slots = 16;
        int bits = 4;
        while (slots < 4 * renames.size()) {
            slots *= 2;
            ++bits;
        }
        slots_.assign(slots, Slot{});
        mask_ = slots - 1;
        shift_ = 64 - bits;
        entries_.reserve(renames.size());
        for (const auto& [from, to] : renames) {
            const std::uint64_t h = rename_key_hash(from, AsIs{});
            std::size_t i = h >> shift_;
            while (slots_[i].entry) i = (i + 1) & mask_;
            entries_.push_back(Entry{from, kept(to)});
            slots_[i] = Slot{h, static_cast<std::uint32_t>(entries_.size())};
        }
    }

    template <class Fold>
    std::optional<std::string_view> find(std::string_view key, Fold fold) const {
        if (slots_.empty()) return std::nullopt;
        const std::uint64_t h = rename_key_hash(key, fold);
        for (std::size_t i = h >> shift_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (!s.entry) return std::nullopt;
            if (s.hash != h) continue;
            const Entry& e = entries_[s.entry - 1];
            if (e.key.size() == key.size() && same_key(e.key, key, fold)) return e.to;
        }
    }

private:
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t entry = 0;  // 1 + its place in `entries_`; 0: an empty slot
    };
    struct Entry {
        std::string_view key, to;
    };
    std::vector<Slot> slots_;
    std::vector<Entry> entries_;
    std::size_t mask_ = 0;
    int shift_ = 63;
};

// One stored catalog, and whether each of its remote switches is on for this install,
// worked out by the first switch lookup it serves.
struct Snapshot {
    explicit Snapshot(GameFixes f) : fixes(std::move(f)) {}
    const GameFixes fixes;
    mutable std::once_flag decided_once;
    mutable TextMap<bool> decided;
    // The renames with their display names kept for the life of the process (see
    // `kept_display_name`), made by the first rename lookup the catalog serves (under
    // `renamed_mu`, then `renamed_ready` set: a lookup after that reads only the flag).
    mutable std::atomic<bool> renamed_ready{false};
    mutable std::mutex renamed_mu;
    mutable RenameTable renamed;
};

// A display name of a rename, kept until the process ends, so a rename lookup hands
// out a view of it and copies nothing, however soon the catalog is replaced. Each
// distinct name is kept once: what this holds grows only with names no catalog the
// process read has carried before (a catalog is at most 2 MiB and changes rarely).
std::string_view kept_display_name(const std::string& name) {
    static std::mutex mu;
    static auto* kept = new std::unordered_set<std::string>();  // lives until the process ends
    std::lock_guard lk(mu);
    return *kept->insert(name).first;
}

// The one process-wide catalog. Readers far outnumber the stores (a fetch now and
// then), so a reader shares nothing it writes: each thread keeps its own reference to
// the catalog it last read and takes the lock only when `g_generation` says the
// catalog changed since.
struct Store {
    std::mutex mu;
    std::shared_ptr<const Snapshot> current = std::make_shared<const Snapshot>(GameFixes{});
};

Store& store() {
    static Store* s = new Store();  // lives until the process ends
    return *s;
}

// Counts the catalog's changes (written under `Store::mu`, only on a change).
// Constant-initialised and alone on its cache line, so a lookup reads it without a
// guard or a pointer first, and no store's lock shares that line.
struct alignas(64) Generation {
    std::atomic<std::uint64_t> n{0};
};
constinit Generation g_generation;

// This thread's catalog. A thread keeps the catalog it last read until its next read
// after a change (or until it ends), so a change costs at most one superseded catalog
// per thread that has not read since.
struct ThreadView {
    std::uint64_t seen = ~std::uint64_t{0};
    std::shared_ptr<const Snapshot> snapshot;
    int depth = 0;  // reads in progress on this thread: no refresh under them
};
thread_local ThreadView t_view;

// The switches' answers for this install; the rollout seed is read only when some
// switch is staged between 0 and 100 %.
TextMap<bool> decide_flags(const TextMap<std::uint8_t>& flags) {
    const bool staged = std::any_of(flags.begin(), flags.end(), [](const auto& f) { return f.second > 0 && f.second < 100; });
    const std::uint64_t seed = staged ? rollout_seed() : 0;
    TextMap<bool> out;
    out.reserve(flags.size());
    for (const auto& [name, percent] : flags) out.emplace(name, flag_on_for(percent, seed, name));
    return out;
}

}  // namespace

Result<List> game_fixes_from_json(std::string_view bytes) { return json::from_text(bytes, read_list); }

std::string game_fixes_to_json(const List& list) {
    OrderedJson renames = OrderedJson::array(), games = OrderedJson::array();
    for (const auto& r : list.renames) {
        OrderedJson row;
        row["from"] = r.from;
        row["to"] = r.to;
        renames.push_back(std::move(row));
    }
    for (const auto& g : list.games) {
        OrderedJson row;
        row["exe"] = g.exe;
        row["name"] = g.name;
        games.push_back(std::move(row));
    }
    std::string out = "{\"renames\":" + json::dump(renames) + ",\"games\":" + json::dump(games) +
                      ",\"not_games\":" + json::dump(OrderedJson(list.not_games));
    if (!list.flags.empty()) out += ",\"flags\":" + json::dump(list.flags);
    if (!list.tunables.empty()) out += ",\"tunables\":" + json::dump(list.tunables);
    auto rows = [&out](const char* key, const std::vector<OrderedJson>& values) {
        if (values.empty()) return;
        out += std::string(",\"") + key + "\":[";
        for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + json::dump(values[i]);
        out += "]";
    };
    rows("capture", list.capture);
    rows("site_games", list.site_games);
    return out + "}";
}

std::string capture_override_text(const CaptureOverride& o) {
    const std::string mult = o.wgc_interval_mult ? "Some(" + std::to_string(*o.wgc_interval_mult) + ")" : "None";
    const std::string sync =
        o.readback_sync ? std::string("Some(") + (*o.readback_sync ? "true" : "false") + ")" : std::string("None");
    return "CaptureOverride { wgc_interval_mult: " + mult + ", readback_sync: " + sync + " }";
}

GameFixes parse_game_fixes(const List& list) {
    GameFixes out;
    for (const auto& r : list.renames) {
        auto from = clean_game_name(r.from), to = clean_game_name(r.to);
        if (from && to) out.renames[unicode_lower(*from)] = std::move(*to);
    }
    for (const auto& g : list.games) {
        auto exe = clean_exe_name(g.exe);
        auto name = clean_game_name(g.name);
        if (exe && name) out.games[std::move(*exe)] = std::move(*name);
    }
    for (const auto& n : list.not_games)
        if (auto exe = clean_exe_name(n)) out.not_games.insert(std::move(*exe));
    for (const auto& [name, value] : list.flags.items()) {
        if (value.is_boolean()) out.flags[name] = value.get<bool>() ? 100 : 0;
        else if (value.is_number_unsigned() && value.get<std::uint64_t>() <= 100)
            out.flags[name] = static_cast<std::uint8_t>(value.get<std::uint64_t>());
    }
    for (const auto& [name, value] : list.tunables.items()) {
        if (!value.is_number()) continue;
        const double v = value.get<double>();
        if (std::isfinite(v)) out.tunables[name] = v;
    }
    for (const auto& raw : list.capture) {
        auto row = read_capture_row(raw);
        if (!row) continue;
        auto exe = clean_exe_name(row->first);
        if (!exe) continue;
        CaptureOverride o;
        if (row->second.wgc_interval_mult && *row->second.wgc_interval_mult < 9)
            o.wgc_interval_mult = row->second.wgc_interval_mult;
        o.readback_sync = row->second.readback_sync;
        if (!o.wgc_interval_mult && !o.readback_sync) continue;
        out.capture[std::move(*exe)] = o;
    }
    build_site_games(list, out);
    return out;
}

bool store_game_fixes(GameFixes fixes) {
    auto next = std::make_shared<const Snapshot>(std::move(fixes));
    auto& s = store();
    bool changed = false;
    {
        std::lock_guard lk(s.mu);
        changed = !(s.current->fixes == next->fixes);
        // An equal catalog stays in place, so no reader needs to fetch it anew.
        if (changed) {
            std::swap(s.current, next);
            g_generation.n.fetch_add(1, std::memory_order_release);
        }
    }
    return changed;  // the catalog not kept is released here, outside the lock
}

std::uint64_t game_fixes_generation() { return g_generation.n.load(std::memory_order_acquire); }

namespace catalog_detail {

namespace {
// Inlined: it is most of what a lookup does besides its probe.
[[gnu::always_inline]] inline const Snapshot& enter_catalog() {
    ThreadView& v = t_view;
    if (v.depth++ == 0) {
        if (g_generation.n.load(std::memory_order_acquire) != v.seen) {
            auto& s = store();
            std::lock_guard lk(s.mu);
            v.snapshot = s.current;
            v.seen = g_generation.n.load(std::memory_order_relaxed);
        }
    }
    return *v.snapshot;
}
}  // namespace

ReadGuard::ReadGuard() : fixes(enter_catalog().fixes) {}
ReadGuard::~ReadGuard() { --t_view.depth; }

namespace {

// This thread's rename table: the one of the catalog `t_view` holds (`seen` its
// generation). Trivially destroyed and constant-initialised, so a lookup reaches it
// without a guard; a lookup that finds the generation unchanged reads nothing else
// shared and writes nothing at all.
struct RenameView {
    std::uint64_t seen = ~std::uint64_t{0};
    const RenameTable* table = nullptr;
};
constinit thread_local RenameView t_renames;

// The table is that of `t_view`'s catalog, so it stays alive while `t_view` keeps that
// catalog; `t_view` moves on only to a later generation, which `seen` no longer
// matches.
[[gnu::noinline]] const RenameTable& refresh_renames() {
    const Snapshot& snap = enter_catalog();
    struct Leave {
        ~Leave() { --t_view.depth; }
    } leave;
    if (!snap.renamed_ready.load(std::memory_order_acquire)) {
        std::lock_guard lk(snap.renamed_mu);
        if (!snap.renamed_ready.load(std::memory_order_relaxed)) {
            snap.renamed = RenameTable(snap.fixes.renames, kept_display_name);
            snap.renamed_ready.store(true, std::memory_order_release);
        }
    }
    t_renames = RenameView{t_view.seen, &snap.renamed};
    return snap.renamed;
}

// The display names a lookup hands out are kept for the life of the process, so
// nothing of the table is used after the lookup returns.
template <class Fold>
std::optional<std::string_view> find_rename(std::string_view key, Fold fold) {
    const RenameView v = t_renames;
    if (g_generation.n.load(std::memory_order_acquire) == v.seen) [[likely]]
        return v.table->find(key, fold);
    return refresh_renames().find(key, fold);
}
}  // namespace

std::optional<std::string_view> rename_of(std::string_view key) { return find_rename(key, AsIs{}); }
std::optional<std::string_view> rename_of_ascii(std::string_view name) { return find_rename(name, AsciiLowered{}); }

bool flag_on(std::string_view flag) {
    const Snapshot& snap = enter_catalog();
    struct Leave {
        ~Leave() { --t_view.depth; }
    } leave;
    std::call_once(snap.decided_once, [&] { snap.decided = decide_flags(snap.fixes.flags); });
    const auto it = snap.decided.find(flag);
    return it == snap.decided.end() || it->second;
}

}  // namespace catalog_detail

}  // namespace vantle::game_fixes
