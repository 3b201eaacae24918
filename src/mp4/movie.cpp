/*
 * Builds an Mp4Movie by walking the box tree from the top level down. read_mp4_movie finds "moov"
 * and read_moov hands its children to one reader per box type, which fills fields of the movie or
 * of the current track. Errors in the movie header and in tracks travel up as a Status and end the
 * whole read, while the metadata readers return nothing and merely stop early. Unknown boxes are
 * passed over by their size alone. The duration methods then turn stored time units into
 * milliseconds.
 */
#include "mp4/movie.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "util/text.h"

namespace vantle::mp4 {

namespace {

// A longer metadata text is dropped whole, not shortened.
constexpr std::size_t kMaxTextItem = 64 * 1024;
constexpr std::size_t kMaxHandlerName = 4096;
constexpr std::size_t kMaxMetadataItems = 256;

// The product is taken in 128 bits because a 64-bit duration times 1000 can overflow. The division
// rounds down: 1001 units at a time scale of 600 give 1668 ms. The timescale must not be 0, which
// both duration_ms methods check first.
std::uint64_t scaled_ms(std::uint64_t duration, std::uint32_t timescale) {
    const unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000u / timescale;
    return ms > std::numeric_limits<std::uint64_t>::max()
               ? std::numeric_limits<std::uint64_t>::max()
               : static_cast<std::uint64_t>(ms);
}

// Reads the version byte and skips the 24 flag bits of a full box.
std::optional<std::uint8_t> full_box_version(PayloadReader& r) {
    auto v = r.u8();
    if (!v || !r.skip(3)) return std::nullopt;
    return v;
}

Status cut(const BoxHeader& box) {
    return Err("box '" + fourcc_text(box.type) + "' is cut short");
}

// Version 1 stores two 8-byte times before the time scale and a 64-bit duration after it; other
// versions are read with 4-byte times and a 32-bit duration. Each read depends on the one before,
// so a set d implies a set ts, and the movie is changed only when both were read.
Status read_mvhd(ByteSource& src, const BoxHeader& box, Mp4Movie& movie) {
    PayloadReader r(src, box.payload_start(), box.end());
    auto version = full_box_version(r);
    if (!version) return cut(box);
    if (*version == 1) {
        auto ts = (r.skip(16) ? r.u32() : std::nullopt);
        auto d = ts ? r.u64() : std::nullopt;
        if (!d) return cut(box);
        movie.timescale = *ts;
        movie.duration = *d;
    } else {
        auto ts = (r.skip(8) ? r.u32() : std::nullopt);
        auto d = ts ? r.u32() : std::nullopt;
        if (!d) return cut(box);
        movie.timescale = *ts;
        movie.duration = *d;
    }
    return Ok();
}

// Reads id, duration and picture size from a track header, whose field widths depend on the
// version. The duration counts in the movie's time scale, not in the track's own, which is why
// duration_ms() uses the media header instead.
Status read_tkhd(ByteSource& src, const BoxHeader& box, Mp4Track& t) {
    PayloadReader r(src, box.payload_start(), box.end());
    auto version = full_box_version(r);
    if (!version) return cut(box);
    std::optional<std::uint32_t> id;
    std::optional<std::uint64_t> duration;
    if (*version == 1) {
        id = r.skip(16) ? r.u32() : std::nullopt;
        // The 4 bytes between the id and the duration are reserved.
        if (id && r.skip(4)) duration = r.u64();
    } else {
        id = r.skip(8) ? r.u32() : std::nullopt;
        if (id && r.skip(4)) {
            if (auto d = r.u32()) duration = *d;
        }
    }
    // A duration is read only after an id, so this one check covers both.
    if (!duration) return cut(box);
    t.track_id = *id;
    t.header_duration = *duration;
    // reserved(8) layer(2) alternate group(2) volume(2) reserved(2) matrix(36)
    auto w = r.skip(52) ? r.u32() : std::nullopt;
    auto h = w ? r.u32() : std::nullopt;
    if (!h) return cut(box);
    // The sizes are 16.16 fixed point: 1920 is stored as 0x07800000, and the shift drops the
    // fraction.
    t.header_width = *w >> 16;
    t.header_height = *h >> 16;
    return Ok();
}

// Has the same version split as the movie header, but the time scale here belongs to this track
// alone.
Status read_mdhd(ByteSource& src, const BoxHeader& box, Mp4Track& t) {
    PayloadReader r(src, box.payload_start(), box.end());
    auto version = full_box_version(r);
    if (!version) return cut(box);
    if (*version == 1) {
        auto ts = r.skip(16) ? r.u32() : std::nullopt;
        auto d = ts ? r.u64() : std::nullopt;
        if (!d) return cut(box);
        t.media_timescale = *ts;
        t.media_duration = *d;
    } else {
        auto ts = r.skip(8) ? r.u32() : std::nullopt;
        auto d = ts ? r.u32() : std::nullopt;
        if (!d) return cut(box);
        t.media_timescale = *ts;
        t.media_duration = *d;
    }
    // Set only after both values were read; without it duration_ms() gives none for the track.
    t.has_media_header = true;
    return Ok();
}

// A handler name is a C string (MP4) or a Pascal string (QuickTime).
std::string handler_name_text(std::string raw) {
    // A Pascal string starts with its length, so a first byte equal to the number of bytes after
    // it is taken as that length. The 6 bytes 05 "Hello" become "Hello", while a C string "Hello"
    // starts with 0x48 (72) and stays whole.
    if (!raw.empty() && static_cast<unsigned char>(raw[0]) + 1u == raw.size()) raw.erase(0, 1);
    if (auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return text::lossy_utf8(raw);
}

Status read_hdlr(ByteSource& src, const BoxHeader& box, std::uint32_t& type, std::string* name) {
    PayloadReader r(src, box.payload_start(), box.end());
    if (!full_box_version(r)) return cut(box);
    auto t = r.skip(4) ? r.u32() : std::nullopt;
    if (!t) return cut(box);
    type = *t;
    // The type is required but the name is optional: when the 12 reserved bytes or the name can't
    // be read, the old name stays and the result is still Ok.
    if (name && r.skip(12)) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(r.remaining(), kMaxHandlerName));
        if (auto raw = r.bytes(n)) *name = handler_name_text(std::move(*raw));
    }
    return Ok();
}

// Looks only at the first sample entry, even when the count is larger. An empty list is not an
// error and leaves the format at 0.
Status read_stsd(ByteSource& src, const BoxHeader& box, Mp4Track& t) {
    PayloadReader r(src, box.payload_start(), box.end());
    auto count = full_box_version(r) ? r.u32() : std::nullopt;
    if (!count) return cut(box);
    if (*count == 0) return Ok();
    // The cursor starts after the version, flags and count, where the entries lie as ordinary
    // boxes.
    BoxCursor entries(src, r.position(), box.end());
    auto first = entries.next();
    if (!first.ok()) return std::move(first).take_error();
    if (!*first) return Ok();
    const BoxHeader& e = **first;
    t.sample_format = e.type;
    // SampleEntry: reserved(6) data_reference_index(2); VisualSampleEntry then has
    // pre_defined/reserved (16) and width, height (16 bits each).
    PayloadReader er(src, e.payload_start(), e.end());
    // The kind of entry is not checked here, so the two numbers mean a picture size only for a
    // video track. An entry too short for them leaves both at 0, and width() and height() then
    // fall back to the track header.
    if (er.skip(24)) {
        auto w = er.u16();
        auto h = w ? er.u16() : std::nullopt;
        if (h) {
            t.entry_width = *w;
            t.entry_height = *h;
        }
    }
    return Ok();
}

// Serves "stsz" and "stz2" alike, since both have 4 bytes between the flags and the count. The
// size table after the count is left unread.
Status read_sample_count(ByteSource& src, const BoxHeader& box, Mp4Track& t) {
    PayloadReader r(src, box.payload_start(), box.end());
    if (!full_box_version(r) || !r.skip(4)) return cut(box);  // sample_size, or reserved+field size
    auto n = r.u32();
    if (!n) return cut(box);
    t.sample_count = *n;
    return Ok();
}

// The first "stsd" wins, whereas a later "stsz" or "stz2" overwrites the sample count of an
// earlier one.
Status read_stbl(ByteSource& src, const BoxHeader& stbl, Mp4Track& t) {
    BoxCursor c(src, stbl.payload_start(), stbl.end());
    bool have_entry = false;
    for (;;) {
        auto b = c.next();
        if (!b.ok()) return std::move(b).take_error();
        if (!*b) return Ok();
        const BoxHeader& box = **b;
        if (box.type == fourcc("stsd") && !have_entry) {
            VANTLE_TRY(read_stsd(src, box, t));
            have_entry = true;
        } else if (box.type == fourcc("stsz") || box.type == fourcc("stz2")) {
            VANTLE_TRY(read_sample_count(src, box, t));
        }
    }
}

// Calls each for the direct children in file order, stopping at the first error from the cursor or
// from the callback.
Status read_children(ByteSource& src, const BoxHeader& parent,
                     const std::function<Status(const BoxHeader&)>& each) {
    BoxCursor c(src, parent.payload_start(), parent.end());
    for (;;) {
        auto b = c.next();
        if (!b.ok()) return std::move(b).take_error();
        if (!*b) return Ok();
        VANTLE_TRY(each(**b));
    }
}

// Goes down trak, mdia, minf and stbl with one nested callback per level, all filling the same t.
// The callbacks run before read_children returns, so capturing by reference is enough. Siblings
// may come in any order, and a repeated header box overwrites the values of the earlier one.
Status read_trak(ByteSource& src, const BoxHeader& trak, Mp4Track& t) {
    return read_children(src, trak, [&](const BoxHeader& box) -> Status {
        if (box.type == fourcc("tkhd")) return read_tkhd(src, box, t);
        if (box.type != fourcc("mdia")) return Ok();
        return read_children(src, box, [&](const BoxHeader& m) -> Status {
            if (m.type == fourcc("mdhd")) return read_mdhd(src, m, t);
            if (m.type == fourcc("hdlr")) return read_hdlr(src, m, t.handler_type, &t.handler_name);
            if (m.type != fourcc("minf")) return Ok();
            return read_children(src, m, [&](const BoxHeader& s) -> Status {
                return s.type == fourcc("stbl") ? read_stbl(src, s, t) : Ok();
            });
        });
    });
}

// One item of the metadata list: its "data" box holding UTF-8 text (well-known type 1).
void read_ilst_item(ByteSource& src, const BoxHeader& item, Mp4Movie& movie) {
    BoxCursor c(src, item.payload_start(), item.end());
    for (;;) {
        auto b = c.next();
        if (!b.ok() || !*b) return;
        const BoxHeader& data = **b;
        // Other children are stepped over until the first "data" box, which alone decides: whether
        // it is kept or refused, the function returns after it.
        if (data.type != fourcc("data")) continue;
        PayloadReader r(src, data.payload_start(), data.end());
        auto type = r.u32();
        if (!type || !r.skip(4)) return;  // locale
        // The low 24 bits hold the type and the top byte is masked off. The length check comes
        // before bytes(), which would allocate the full length.
        if ((*type & 0x00ffffffu) != 1 || r.remaining() > kMaxTextItem) return;
        auto value = r.bytes(static_cast<std::size_t>(r.remaining()));
        if (!value) return;
        // Once 256 items are kept, further ones are dropped without an error.
        if (movie.metadata.size() < kMaxMetadataItems)
            movie.metadata.emplace_back(item.type, text::lossy_utf8(*value));
        return;
    }
}

// moov/udta/meta/ilst. Metadata is a nicety: a malformed part of it is ignored.
void read_udta(ByteSource& src, const BoxHeader& udta, Mp4Movie& movie) {
    BoxCursor c(src, udta.payload_start(), udta.end());
    for (;;) {
        auto b = c.next();
        if (!b.ok() || !*b) return;
        const BoxHeader& meta = **b;
        if (meta.type != fourcc("meta")) continue;
        // An MP4 "meta" is a full box; a QuickTime one starts with its first child.
        std::uint64_t begin = meta.payload_start();
        std::uint8_t peek[8];
        // In the QuickTime form bytes 4 to 7 are the type of the first child, "hdlr". In the MP4
        // form the version and flags come first, so those bytes hold the child's size instead. The
        // test for 8 bytes keeps the peek inside the box.
        const bool quicktime = meta.payload_size() >= 8 && src.read_at(begin, peek, 8) &&
                               peek[4] == 'h' && peek[5] == 'd' && peek[6] == 'l' && peek[7] == 'r';
        if (!quicktime) {
            if (meta.payload_size() < 4) continue;
            // Steps over the version and flags; starting at them would make the cursor read them
            // as a box size.
            begin += 4;
        }
        BoxCursor mc(src, begin, meta.end());
        for (;;) {
            // A malformed child ends only this "meta" box; items already stored stay, and the
            // outer loop goes on to the next child of udta.
            auto m = mc.next();
            if (!m.ok() || !*m) break;
            if ((**m).type != fourcc("ilst")) continue;
            BoxCursor ic(src, (**m).payload_start(), (**m).end());
            for (;;) {
                auto item = ic.next();
                if (!item.ok() || !*item) break;
                read_ilst_item(src, **item, movie);
            }
        }
    }
}

// Takes the first "mvhd" and the first "udta", and up to kMaxTracks tracks when the detail asks
// for them. With Mp4Detail::Header a "trak" is only checked to fit in moov, so damage deeper
// inside it goes unnoticed.
Result<Mp4Movie> read_moov(ByteSource& src, const BoxHeader& moov, Mp4Detail detail) {
    Mp4Movie movie;
    bool have_mvhd = false;
    bool have_udta = false;
    BoxCursor c(src, moov.payload_start(), moov.end());
    for (;;) {
        auto b = c.next();
        if (!b.ok()) return std::move(b).take_error();
        if (!*b) break;
        const BoxHeader& box = **b;
        if (box.type == fourcc("mvhd") && !have_mvhd) {
            VANTLE_TRY(read_mvhd(src, box, movie));
            have_mvhd = true;
        } else if (box.type == fourcc("trak") && detail == Mp4Detail::Tracks &&
                   movie.tracks.size() < kMaxTracks) {
            Mp4Track t;
            VANTLE_TRY(read_trak(src, box, t));
            movie.tracks.push_back(std::move(t));
        } else if (box.type == fourcc("udta") && !have_udta) {
            read_udta(src, box, movie);
            have_udta = true;
        }
    }
    // Checked after the loop because the header may come after other boxes.
    if (!have_mvhd) return Err("no movie header");
    // The limit applied in file order, before this sort. Tracks with equal ids keep their file
    // order.
    std::stable_sort(movie.tracks.begin(), movie.tracks.end(),
                     [](const Mp4Track& a, const Mp4Track& b) { return a.track_id < b.track_id; });
    return movie;
}

}  // namespace

std::optional<std::uint64_t> Mp4Track::duration_ms() const {
    if (!has_media_header || media_timescale == 0) return std::nullopt;
    return scaled_ms(media_duration, media_timescale);
}

std::optional<std::uint64_t> Mp4Movie::duration_ms() const {
    if (timescale == 0) return std::nullopt;
    return scaled_ms(duration, timescale);
}

// The pointer refers into metadata, so it holds only while the movie lives and its list is
// unchanged. Null means that no item has the key.
const std::string* Mp4Movie::metadata_text(std::uint32_t key) const {
    for (const auto& [k, v] : metadata)
        if (k == key) return &v;
    return nullptr;
}

// The walk goes on after "moov" to check the remaining boxes, and a second "moov" is ignored.
// Media data costs only a header read, as the cursor jumps over its payload.
Result<Mp4Movie> read_mp4_movie(ByteSource& src, Mp4Detail detail) {
    // Every top-level box is checked to lie inside the file, so a file cut short
    // anywhere is refused, not only one whose movie box is cut.
    BoxCursor c(src, 0, src.size());
    std::optional<Mp4Movie> movie;
    for (;;) {
        auto b = c.next();
        if (!b.ok()) return std::move(b).take_error();
        if (!*b) break;
        if ((**b).type == fourcc("moov") && !movie) {
            auto m = read_moov(src, **b, detail);
            if (!m.ok()) return std::move(m).take_error();
            movie = std::move(m).value();
        }
    }
    if (!movie) return Err("no movie box");
    return std::move(*movie);
}

Result<Mp4Movie> read_mp4_file(const std::filesystem::path& path, Mp4Detail detail) {
    auto src = FileSource::open(path);
    if (!src.ok()) return std::move(src).take_error();
    // The file is closed on return; the movie holds its own copies of the texts and doesn't need
    // it any more.
    return read_mp4_movie(**src, detail);
}

}  // namespace vantle::mp4
