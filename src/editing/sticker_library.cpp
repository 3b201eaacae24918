/*
 * Turns a GIF, PNG or WebP into a folder of PNG frames, the source bytes and a meta.json, and
 * lists, imports and deletes such folders. An import is built in a work folder inside the library
 * and renamed to its id as the last step, so a half-built one does not appear under that id. A
 * folder counts as a sticker only if its meta passes the reader's checks. Listing first restores
 * built-in stickers, and importing a new file goes through the same listing to count what is
 * there. The folders themselves are the shared state; just the built-in hashes are kept in memory.
 */
#include "editing/sticker_library.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.h"
#include "core/folders.h"
#include "core/log.h"
#include "editing/builtin_sticker_data.h"
#include "editing/sticker_ids.h"
#include "image/apng.h"
#include "image/gif.h"
#include "image/png.h"
#include "image/resample.h"
#include "image/webp.h"
#include "json/reader.h"
#include "util/atomic_file.h"
#include "util/fd_io.h"
#include "util/sha256.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;
using json::Json;
using json::JsonIn;

namespace {

// Checked twice on import: against the size from stat, then as the limit of the read itself.
constexpr std::uint64_t kMaxStickerFileBytes = 15ull * 1048576;
// Bounds the canvas a decoder may accept, while kStoredSide bounds the frames written to disk.
constexpr std::uint32_t kMaxStickerSide = 2048;
constexpr std::uint64_t kStickerDecoderBytes = 268435456;
constexpr std::uint32_t kStoredSide = 512;
constexpr std::size_t kMaxNameChars = 40;
// meta.json of 240 delays is a few kilobytes; anything far larger is not ours.
constexpr std::size_t kMaxMetaBytes = 1 << 20;

enum class StickerKind { Gif, Png, Webp };

// The content decides, not the file extension. An empty result means none of the three formats was
// recognised.
std::optional<StickerKind> sticker_kind(std::string_view bytes) {
    if (image::is_gif(bytes)) return StickerKind::Gif;
    if (image::is_png(bytes)) return StickerKind::Png;
    if (image::is_webp(bytes)) return StickerKind::Webp;
    return std::nullopt;
}

std::string_view kind_extension(StickerKind kind) {
    switch (kind) {
        case StickerKind::Gif: return "gif";
        case StickerKind::Png: return "png";
        case StickerKind::Webp: return "webp";
    }
    return "png";
}

Result<std::vector<std::uint32_t>> read_delay_list(JsonIn& in) {
    std::vector<std::uint32_t> out;
    VANTLE_TRY(in.begin_array("a sequence"));
    for (;;) {
        VANTLE_ASSIGN_OR_RETURN(const bool more, in.next_element());
        if (!more) break;
        VANTLE_ASSIGN_OR_RETURN(const std::uint32_t d, json::read_u32(in));
        out.push_back(d);
    }
    return out;
}

// The case numbers are positions in the spec's list, with hash as the last one under default. A
// member inserted in the middle shifts every number after it, and meta_object must write the same
// keys.
Result<StickerMeta> read_sticker_meta_record(JsonIn& in) {
    static const json::RecordSpec spec{"StickerMeta",
                                       {{"v", true},
                                        {"id", true},
                                        {"name", true},
                                        {"w", true},
                                        {"h", true},
                                        {"delays_ms", true},
                                        {"loops", true},
                                        {"builtin", true},
                                        {"added", true},
                                        {"source", true},
                                        {"hash", true}},
                                       false};
    StickerMeta m;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(m.v, json::read_u32(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(m.id, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(m.name, json::read_string(e)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(m.w, json::read_u32(e)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(m.h, json::read_u32(e)); break; }
                case 5: { VANTLE_ASSIGN_OR_RETURN(m.delays_ms, read_delay_list(e)); break; }
                case 6: { VANTLE_ASSIGN_OR_RETURN(m.loops, json::read_u32(e)); break; }
                case 7: { VANTLE_ASSIGN_OR_RETURN(m.builtin, json::read_bool(e)); break; }
                case 8: { VANTLE_ASSIGN_OR_RETURN(m.added, json::read_u64(e)); break; }
                case 9: { VANTLE_ASSIGN_OR_RETURN(m.source, json::read_string(e)); break; }
                default: { VANTLE_ASSIGN_OR_RETURN(m.hash, json::read_string(e)); break; }
            }
            return Ok();
        },
        nullptr));
    return m;
}

// Errors are dropped here. The import still notices leftovers, because mkdir fails on an existing
// folder and rename fails on a non-empty one.
void remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// A clock set before the epoch gives 0, since a negative count would wrap to a huge unsigned
// number.
std::uint64_t now_seconds() {
    const auto since = now_wall().time_since_epoch();
    return since.count() < 0 ? 0 : std::uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// Delays of 0 to 10 ms become 100, 11 stays 11, and 60000 is cut to 10000.
std::uint32_t stored_delay(std::uint32_t ms) {
    if (ms < 11) return 100;
    return std::min<std::uint32_t>(ms, 10000);
}

// The stored frame size for a first frame of w0 x h0.
std::pair<std::uint32_t, std::uint32_t> stored_size(std::uint32_t w0, std::uint32_t h0) {
    // Small pictures are never enlarged. For 1000x400 the factor is 0.512, giving 512x205. For
    // 2048x1 the short side would round to 0, so it is held at 1.
    const std::uint32_t longer = std::max(w0, h0);
    if (longer <= kStoredSide) return {w0, h0};
    const double f = double(kStoredSide) / double(longer);
    const auto side = [f](std::uint32_t s) { return std::max<std::uint32_t>(1, std::uint32_t(std::llround(f * s))); };
    return {side(w0), side(h0)};
}

std::uint32_t sticker_loop_count(StickerKind kind, std::string_view bytes, std::size_t frames) {
    // A still picture gets 0 without its header being asked for a loop count.
    if (frames <= 1) return 0;
    switch (kind) {
        case StickerKind::Gif: return image::gif_loop_count(bytes);
        case StickerKind::Png: return image::apng_play_count(bytes);
        case StickerKind::Webp: return image::webp_loop_count(bytes);
    }
    return 0;
}

// Decodes every frame into `folder` as f0000.png...; the delays, or the user's
// sentence.
Result<std::vector<std::uint32_t>> write_sticker_frames(StickerKind kind, std::string_view bytes,
                                                        const fs::path& folder, std::uint32_t& w, std::uint32_t& h) {
    // The number of delays collected so far is also the index of the next frame, so names and
    // delays stay in step.
    std::vector<std::uint32_t> delays;
    // Carries the sentence for the user past the decoder. The "stop" error returned by the sink
    // serves only to end the decoding early.
    std::optional<std::string> user_error;
    const image::FrameSink sink = [&](const image::Image& canvas, std::uint32_t delay_ms) -> Status {
        if (delays.size() >= kMaxStickerFrames) {
            user_error = fmt::format("That sticker has too many frames ({} at most).", kMaxStickerFrames);
            return Err("stop");
        }
        // The first frame fixes the stored size. Later canvases are resized to it if they differ,
        // so all frames of a sticker share the w and h kept in the meta.
        if (delays.empty()) std::tie(w, h) = stored_size(canvas.width, canvas.height);
        const bool same = canvas.width == w && canvas.height == h;
        const image::Image resized = same ? image::Image{} : image::resize_triangle(canvas, w, h);
        // Binds to the canvas itself when no resize is needed, which avoids a copy; the resized
        // image must therefore live as long as this reference.
        const image::Image& frame = same ? canvas : resized;
        auto st = image::write_rgba_png(w, h, frame.pixels.data(), folder / sticker_frame_name(delays.size()));
        if (!st.ok()) {
            user_error = "Couldn't save the sticker: " + st.error();
            return Err("stop");
        }
        delays.push_back(stored_delay(delay_ms));
        return Ok();
    };
    const image::DecodeLimits limits{kMaxStickerSide, kMaxStickerSide, kStickerDecoderBytes};
    Status st = kind == StickerKind::Gif   ? image::decode_gif_frames(bytes, limits, sink)
                : kind == StickerKind::Png ? image::decode_apng_frames(bytes, limits, sink)
                                           : image::decode_webp_frames(bytes, limits, sink);
    // Looked at before the decoder's status, which in this case would hold no useful text.
    if (user_error) return Err(*user_error);
    if (!st.ok()) {
        if (st.error() == image::kTooLargeError)
            return Err(fmt::format("That sticker is too large ({} by {} pixels at most).", kMaxStickerSide,
                                   kMaxStickerSide));
        if (st.error() == image::kNoPixelsError) return Err("That sticker has no pixels.");
        return Err("Vantle couldn't read that sticker.");
    }
    // A decoder may finish without an error and without a frame; an empty delay list would later
    // be refused by read_sticker_meta.
    if (delays.empty()) return Err("Vantle couldn't read that sticker.");
    return delays;
}


// The SHA-256 of each carried picture, worked out once a run.
const std::array<std::string, kBuiltinStickers.size()>& builtin_hashes() {
    // Computed on the first call and kept for the life of the process. Entry i belongs to
    // kBuiltinStickers[i], which install_builtin_stickers relies on.
    static const auto hashes = [] {
        std::array<std::string, kBuiltinStickers.size()> out;
        for (std::size_t i = 0; i < kBuiltinStickers.size(); ++i)
            out[i] = sha256_hex(builtin_sticker_picture(kBuiltinStickers[i].name));
        return out;
    }();
    return hashes;
}

// "my cat.gif" gives "my cat". A stem that is empty, not valid UTF-8, or empty once control
// characters are stripped gives "Sticker". Stripping comes before the cut, so removed characters
// do not use up the 40.
std::string display_name_from(const fs::path& path) {
    const std::string stem = path.filename().stem().string();
    if (stem.empty() || !text::is_valid_utf8(stem)) return "Sticker";
    const std::string kept(text::take_chars(text::strip_controls(stem), kMaxNameChars));
    return kept.empty() ? "Sticker" : kept;
}

// The meta's members in their file order (an ordered object keeps it; the reply's
// sorted object does not need it).
template <class J>
J meta_object(const StickerMeta& m) {
    J o;
    o["v"] = m.v;
    o["id"] = m.id;
    o["name"] = m.name;
    o["w"] = m.w;
    o["h"] = m.h;
    o["delays_ms"] = m.delays_ms;
    o["loops"] = m.loops;
    o["builtin"] = m.builtin;
    o["added"] = m.added;
    o["source"] = m.source;
    o["hash"] = m.hash;
    return o;
}

}  // namespace

// Index 7 gives f0007.png; the zero padding makes name order equal frame order.
std::string sticker_frame_name(std::size_t index) { return fmt::format("f{:04}.png", index); }

Result<fs::path> sticker_library_dir() {
    auto config = config_dir_path();
    if (!config.ok()) return Err("No config directory.");
    return *config / "stickers";
}

// A missing, unreadable or malformed meta and one that breaks a rule all give the same empty
// result, which callers treat as no sticker. The id must equal the folder name, so a folder copied
// or renamed by hand is not accepted.
std::optional<StickerMeta> read_sticker_meta(const fs::path& folder) {
    auto text = read_small_file(folder / "meta.json", kMaxMetaBytes);
    if (!text.ok()) return std::nullopt;
    auto meta = json::from_text(*text, &read_sticker_meta_record);
    if (!meta.ok()) return std::nullopt;
    const StickerMeta& m = *meta;
    if (m.v != 1 || m.delays_ms.empty() || m.delays_ms.size() > kMaxStickerFrames || m.w == 0 || m.h == 0 ||
        m.id != folder.filename().string())
        return std::nullopt;
    return std::move(meta).value();
}

std::string sticker_meta_text(const StickerMeta& m) { return json::dump_pretty(meta_object<json::OrderedJson>(m)); }

// Builds or replaces the sticker with this id. Any earlier folder for the id stays untouched until
// the new one is fully written, so a picture that fails to decode costs nothing already stored.
Result<StickerMeta> import_sticker_files(const fs::path& library, std::string_view id, std::string_view name,
                                         std::string_view bytes, bool builtin) {
    std::error_code ec;
    fs::create_directories(library, ec);
    if (ec) return Err("Couldn't save the sticker: " + ec.message());
    const auto since = now_wall().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // Process id and time keep separate imports of one id apart. The folder lies inside the
    // library so that the final rename stays a move within one directory, and its leading dot
    // keeps it from matching the id form that listing looks for.
    const fs::path work = library / fmt::format(".tmp-{}-{}-{}", id, ::getpid(), ns);
    remove_tree(work);
    if (::mkdir(work.c_str(), 0777) != 0) return Err("Couldn't save the sticker: " + errno_text(errno));

    // Wrapped in a lambda so that every early return passes the one cleanup below.
    auto built = [&]() -> Result<StickerMeta> {
        const auto kind = sticker_kind(bytes);
        if (!kind) return Err("Vantle can use GIF, PNG and WebP stickers.");
        StickerMeta m;
        // Must run before the loop count, which needs the number of frames, and before the meta
        // text, which needs the size and delays it fills in.
        VANTLE_ASSIGN_OR_RETURN(m.delays_ms, write_sticker_frames(*kind, bytes, work, m.w, m.h));
        m.id = std::string(id);
        m.name = std::string(name);
        m.loops = sticker_loop_count(*kind, bytes, m.delays_ms.size());
        m.builtin = builtin;
        m.added = now_seconds();
        m.source = fmt::format("source.{}", kind_extension(*kind));
        m.hash = sha256_hex(bytes);
        auto st = write_new_file(work / m.source, bytes);
        // Written only if the source was saved, and last of all the files in the folder.
        if (st.ok()) st = write_new_file(work / "meta.json", sticker_meta_text(m));
        if (!st.ok()) return Err("Couldn't save the sticker: " + st.error());
        const fs::path target = library / std::string(id);
        // A rename cannot replace a folder that has contents, so the old one has to go first.
        // Between these two steps the id has no folder.
        remove_tree(target);
        if (::rename(work.c_str(), target.c_str()) != 0) return Err("Couldn't save the sticker: " + errno_text(errno));
        return m;
    }();
    if (!built.ok()) remove_tree(work);
    return built;
}

// A built-in is unpacked again when its meta is missing or invalid, when the carried picture has
// another hash, or when its display name differs. Otherwise the cost is one meta read. A failure
// is logged and the loop goes on, so one bad sticker does not hold back the others.
void install_builtin_stickers(const fs::path& library) {
    const auto& hashes = builtin_hashes();
    for (std::size_t i = 0; i < kBuiltinStickers.size(); ++i) {
        const BuiltinSticker& b = kBuiltinStickers[i];
        const auto meta = read_sticker_meta(library / std::string(b.id));
        if (meta && meta->hash == hashes[i] && meta->name == b.display_name) continue;
        auto made = import_sticker_files(library, b.id, b.display_name, builtin_sticker_picture(b.name), true);
        if (!made.ok()) write_log_line(fmt::format("stickers: could not unpack {}: {}", b.name, made.error()));
    }
}

// Built-ins come first in their fixed order, then imports with the newest first. A built-in that
// could not be unpacked is simply left out.
std::vector<StickerEntry> list_sticker_entries(const fs::path& library) {
    install_builtin_stickers(library);
    std::vector<StickerEntry> out;
    for (const BuiltinSticker& b : kBuiltinStickers) {
        const fs::path dir = library / std::string(b.id);
        if (auto meta = read_sticker_meta(dir)) out.push_back(StickerEntry{std::move(*meta), dir});
    }
    std::vector<StickerEntry> imported;
    std::error_code ec;
    // Uses the error-code forms, so nothing is thrown for a missing or unreadable library; an
    // error ends the loop and keeps what was found so far.
    for (fs::directory_iterator it(library, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Skips built-in folders, already listed above, and work folders before any meta is read.
        if (!is_imported_sticker_id(name)) continue;
        auto meta = read_sticker_meta(it->path());
        if (meta && !meta->builtin) imported.push_back(StickerEntry{std::move(*meta), it->path()});
    }
    // Equal times are settled by id, so imports made within the same second keep one order from
    // call to call.
    std::sort(imported.begin(), imported.end(), [](const StickerEntry& a, const StickerEntry& b) {
        if (a.meta.added != b.meta.added) return a.meta.added > b.meta.added;
        return a.meta.id < b.meta.id;
    });
    for (auto& e : imported) out.push_back(std::move(e));
    return out;
}

// The reply is the stored meta plus the folder and the frame count. The path is converted because
// JSON text must be UTF-8, while a file name may hold other bytes.
Json sticker_entry_json(const StickerEntry& e) {
    Json j = meta_object<Json>(e.meta);
    j["dir"] = text::lossy_utf8(e.dir.string());
    j["frames"] = e.meta.delays_ms.size();
    return j;
}

Result<Json> handle_list_stickers() {
    VANTLE_ASSIGN_OR_RETURN(const fs::path library, sticker_library_dir());
    Json out = Json::array();
    for (const StickerEntry& e : list_sticker_entries(library)) out.push_back(sticker_entry_json(e));
    return out;
}

// The id comes from the content, so the same bytes lead to the same folder whatever the file is
// called.
Result<Json> handle_import_sticker(const std::string& local_path) {
    VANTLE_ASSIGN_OR_RETURN(const fs::path library, sticker_library_dir());
    struct stat st {};
    if (local_path.empty() || ::stat(local_path.c_str(), &st) != 0) return Err("That file no longer exists.");
    if (!S_ISREG(st.st_mode)) return Err("That path is not a file.");
    if (std::uint64_t(st.st_size) > kMaxStickerFileBytes)
        return Err(fmt::format("That sticker is too large ({} MB at most).", kMaxStickerFileBytes / 1048576));
    auto bytes = read_small_file(local_path, kMaxStickerFileBytes);
    if (!bytes.ok()) return Err("Vantle couldn't read that sticker.");
    if (!sticker_kind(*bytes)) return Err("Vantle can use GIF, PNG and WebP stickers.");
    const std::string hash = sha256_hex(*bytes);
    const std::string id = "u" + hash.substr(0, 16);
    const fs::path dir = library / id;
    // The id holds 16 of the 64 hash digits, so the full hash is compared as well. A match returns
    // the stored sticker under its earlier name, and because this comes before the count, it works
    // even when the library is full.
    if (auto existing = read_sticker_meta(dir); existing && existing->hash == hash)
        return sticker_entry_json(StickerEntry{std::move(*existing), dir});
    const auto entries = list_sticker_entries(library);
    // Built-ins do not count towards the limit.
    const auto imported = std::count_if(entries.begin(), entries.end(), [](const StickerEntry& e) { return !e.meta.builtin; });
    if (std::size_t(imported) >= kMaxImportedStickers)
        return Err(fmt::format("You have {} stickers already. Delete one to add another.", kMaxImportedStickers));
    VANTLE_ASSIGN_OR_RETURN(StickerMeta meta,
                            import_sticker_files(library, id, display_name_from(local_path), *bytes, false));
    return sticker_entry_json(StickerEntry{std::move(meta), dir});
}

Status handle_delete_sticker(std::string_view id) {
    VANTLE_ASSIGN_OR_RETURN(const fs::path library, sticker_library_dir());
    // Must come before the path is built. The imported form admits neither slash nor dot, so the
    // path below names a direct child of the library; an empty id would otherwise point at the
    // library itself.
    if (!is_known_sticker_id(id) || id.substr(0, 2) == "b-") return Err("That sticker can't be deleted.");
    std::error_code ec;
    fs::remove_all(library / std::string(id), ec);
    // A folder that is already gone counts as deleted, so deleting the same sticker twice succeeds
    // both times.
    if (ec && ec != std::errc::no_such_file_or_directory) return Err("Couldn't delete the sticker: " + ec.message());
    return Ok();
}

}  // namespace vantle::editing
