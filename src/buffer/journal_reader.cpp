/*
 * Parses a session journal into its header, video frame index and audio chunk index, and works out
 * from such an index which frames the segment files still hold and how long they last. One loop,
 * `read_journal`, serves both files and memory through a small source interface. A record is a
 * type byte, a 16-bit little-endian length, the payload and a CRC-32 over all three. The first
 * record must be the header; the later ones build up or clear the indexes in file order, so their
 * order matters. Pointers from a source hold only until its next `ensure`, which may move the
 * buffer.
 */
#include "buffer/journal_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "buffer/journal_crc.h"
#include "json/reader.h"
#include "util/atomic_file.h"
#include "util/saturating.h"

namespace vantle {

namespace {

constexpr std::uint8_t kJournalMagic[8] = {'V', 'N', 'T', 'L', 'J', 'R', 'N', '1'};
// Must stay above the longest record, 3 + 65535 + 4 = 65542 bytes. With a smaller buffer a full
// one would ask `read` for 0 bytes, and the 0 it answers would pass for the end of the file.
constexpr std::size_t kReadBuffer = std::size_t(1) << 20;

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
    // Each byte is widened before its shift: promoted to a signed int instead, a top byte of 0x80
    // or more would be shifted into the sign bit.
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) |
           (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) { return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32); }


// Sources hand out the bytes ahead in place: `ensure(n)` makes n bytes available at
// `data()` and answers how many are (fewer only at the end of the input; -1 on a read
// error, its text in `error`); `consume(n)` moves past them.
class MemorySource {
public:
    // Borrows the bytes, which must outlive the source.
    explicit MemorySource(std::string_view bytes)
        : p_(reinterpret_cast<const std::uint8_t*>(bytes.data())), n_(bytes.size()) {}
    // The subtraction cannot wrap as long as callers consume no more than `ensure` has granted.
    std::ptrdiff_t ensure(std::size_t n) { return static_cast<std::ptrdiff_t>(std::min(n, n_ - pos_)); }
    const std::uint8_t* data() const { return p_ + pos_; }
    void consume(std::size_t n) { pos_ += n; }
    std::uint64_t remaining() const { return n_ - pos_; }
    // Stays empty, since memory cannot fail to read; the shared template needs the member to
    // compile.
    std::string error;

private:
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
};

// Reads through a 1 MiB buffer; a record is never longer than 65542 bytes, so the part
// still ahead always fits after moving it to the front.
class FileSource {
public:
    // The descriptor is borrowed and closed by the caller. `size` serves only the estimate in
    // `remaining`; where the file ends is decided by `read`.
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size), buf_(kReadBuffer) {}
    std::ptrdiff_t ensure(std::size_t n) {
        // Loops because one `read` may bring fewer bytes than asked for.
        while (len_ - pos_ < n && !eof_) {
            if (pos_ > 0) {
                std::memmove(buf_.data(), buf_.data() + pos_, len_ - pos_);
                len_ -= pos_;
                pos_ = 0;
            }
            // Asks for all the free room, not just the n bytes needed, so that one system call
            // serves many small records.
            const ssize_t r = ::read(fd_, buf_.data() + len_, buf_.size() - len_);
            if (r < 0) {
                if (errno == EINTR) continue;
                error = errno_text(errno);
                return -1;
            }
            // Remembered, so later calls answer from what is buffered without reading again.
            if (r == 0) eof_ = true;
            len_ += static_cast<std::size_t>(r);
        }
        return static_cast<std::ptrdiff_t>(std::min(n, len_ - pos_));
    }
    const std::uint8_t* data() const { return buf_.data() + pos_; }
    void consume(std::size_t n) {
        pos_ += n;
        consumed_ += n;
    }
    // Clamped at 0: the size was taken at opening and the file may have grown since, or the size
    // is 0 because it could not be found out.
    std::uint64_t remaining() const { return size_ > consumed_ ? size_ - consumed_ : 0; }
    std::string error;

private:
    int fd_;
    std::uint64_t size_;
    std::vector<std::uint8_t> buf_;
    std::size_t pos_ = 0, len_ = 0;
    std::uint64_t consumed_ = 0;
    bool eof_ = false;
};

// The widest time (ms, either side of 0) a journal's frame or chunk may carry: a
// thousand years, far past any clock the daemon writes (the capture clock since boot,
// the Unix clock), and narrow enough that whoever reads the index may add or subtract
// any two of its times without overflow. A time beyond it is damage.
constexpr std::int64_t kWidestTimeMs = std::int64_t(1000) * 366 * 24 * 3600 * 1000;
// Both limits count as plausible. They are about 3.2e13 ms, so a sum or difference of two such
// times stays near 6.3e13, far inside 64 bits.
bool plausible_time(std::int64_t ms) { return ms >= -kWidestTimeMs && ms <= kWidestTimeMs; }

// The smallest F record in the file: room for the frames still ahead.
constexpr std::uint64_t kFrameRecordBytes = 3 + 37 + 4;
// Caps only the room set aside in advance; an index with more frames still grows past it.
constexpr std::uint64_t kMostReserved = std::uint64_t(1) << 24;

JournalReadResult fail(std::string text, std::optional<std::uint32_t> newer = std::nullopt) {
    JournalReadResult r;
    r.error.text = std::move(text);
    r.error.newer_format = newer;
    return r;
}

// The one key every format shares; the others are read only once it is known.
Result<std::uint32_t> parse_version(std::string_view text) {
    auto in = json::text_reader(text);
    std::uint32_t v = 0;
    // Lists "v" alone, so a newer format that drops or retypes the other keys still gets as far as
    // being reported by its number.
    static const json::RecordSpec spec{"Version", {{"v", true}}, false};
    VANTLE_TRY(json::read_record(
        *in, spec,
        [&](std::size_t, json::JsonIn& r) -> Status {
            VANTLE_ASSIGN_OR_RETURN(v, json::read_u32(r));
            return Ok();
        },
        {}));
    VANTLE_TRY(in->finish());
    return v;
}

Result<Header> parse_header(std::string_view text) {
    auto in = json::text_reader(text);
    Header h;
    static const json::RecordSpec spec{"Header",
                                       {{"v", true},
                                        {"stream", true},
                                        {"track", false},
                                        {"session", true},
                                        {"pid", false},
                                        {"game", false},
                                        {"exe", false},
                                        {"started_at", false},
                                        {"app_version", false},
                                        {"fps", false}},
                                       false};
    VANTLE_TRY(json::read_record(
        *in, spec,
        [&](std::size_t idx, json::JsonIn& r) -> Status {
            // `idx` is the key's position in the list above, so the cases must be kept in step
            // with its order.
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(h.v, json::read_u32(r)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(h.stream, json::read_string(r)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(h.track, json::read_optional(r, &json::read_string)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(h.session, json::read_string(r)); break; }
                case 4: { VANTLE_ASSIGN_OR_RETURN(h.pid, json::read_u32(r)); break; }
                case 5: { VANTLE_ASSIGN_OR_RETURN(h.game, json::read_string(r)); break; }
                case 6: { VANTLE_ASSIGN_OR_RETURN(h.exe, json::read_string(r)); break; }
                case 7: { VANTLE_ASSIGN_OR_RETURN(h.started_at, json::read_u64(r)); break; }
                case 8: { VANTLE_ASSIGN_OR_RETURN(h.app_version, json::read_string(r)); break; }
                case 9: { VANTLE_ASSIGN_OR_RETURN(h.fps, json::read_u32(r)); break; }
                default: break;
            }
            return Ok();
        },
        {}));
    VANTLE_TRY(in->finish());
    return h;
}

template <class Source>
JournalReadResult read_journal(Source& src, bool header_only) {
    const std::ptrdiff_t m = src.ensure(8);
    if (m < 0) return fail(src.error);
    // The length test comes first, so the comparison never reads past a short or empty input.
    if (m < 8 || std::memcmp(src.data(), kJournalMagic, 8) != 0) return fail("not a session journal");
    src.consume(8);

    JournalContents out;
    bool have_header = false;
    for (;;) {
        // Type and length take 3 bytes. Getting 0 means the input ended exactly after a record; 1
        // or 2 are the start of a cut one.
        const std::ptrdiff_t h = src.ensure(3);
        if (h == 0) break;
        if (h != 3) {
            out.torn = true;
            break;
        }
        const std::size_t len = le16(src.data() + 1);
        const std::size_t total = 3 + len + 4;
        if (src.ensure(total) != static_cast<std::ptrdiff_t>(total)) {
            out.torn = true;
            break;
        }
        // Taken only after the second `ensure`, which may have moved the bytes to the front of the
        // buffer.
        const std::uint8_t* head = src.data();
        // The sum covers type and length too. A mismatch ends the reading instead of skipping the
        // record, because with a doubtful length the start of the next one is unknown.
        if (journal_crc32(0, head, 3 + len) != le32(head + 3 + len)) {
            out.torn = true;
            break;
        }
        // Only moves the position: `head` and `p` stay readable until the next `ensure`. Consuming
        // here also makes `remaining` count just the bytes after this record.
        src.consume(total);
        const std::uint8_t* p = head + 3;
        const char type = static_cast<char>(head[0]);

        if (!have_header) {
            if (type != 'H') return fail("the journal does not begin with a header");
            const std::string_view text(reinterpret_cast<const char*>(p), len);
            auto version = parse_version(text);
            if (!version.ok()) return fail(version.error());
            if (*version > kJournalFormat)
                return fail(fmt::format("journal format {} is newer than this version reads", *version), *version);
            auto header = parse_header(text);
            if (!header.ok()) return fail(header.error());
            if (header->v == 0) return fail("journal format 0 does not exist");
            out.header = std::move(header).value();
            have_header = true;
            // Nothing after the header is looked at, so `torn` stays false whatever the tail is
            // like.
            if (header_only) break;
            continue;
        }

        bool damaged = false;  // a whole record whose contents no writer makes
        // Inside the switch, `break` leaves only the switch: records too short, or coming before
        // the P or A they depend on, are skipped and reading goes on. Damage needs this flag to
        // end the outer loop.
        switch (type) {
            // Width and height (4 bytes each), then the SPS and PPS, each after its 16-bit length.
            // Each length is checked before the next is read from behind it. With an SPS of 20
            // bytes and a PPS of 4, the PPS length lies at 30, its bytes start at 32 and the
            // payload needs 36.
            case 'P': {
                if (len < 12) break;
                const std::size_t sps_len = le16(p + 8);
                if (len < 12 + sps_len) break;
                const std::size_t pps_len = le16(p + 10 + sps_len);
                if (len < 12 + sps_len + pps_len) break;
                JournalVideo v;
                v.width = le32(p);
                v.height = le32(p + 4);
                v.sps.assign(p + 10, p + 10 + sps_len);
                v.pps.assign(p + 12 + sps_len, p + 12 + sps_len + pps_len);
                // An upper estimate, as if only frames followed: 4,400,000 bytes ahead at 44 per
                // record reserve 100,000 entries.
                v.frames.reserve(static_cast<std::size_t>(std::min(src.remaining() / kFrameRecordBytes, kMostReserved)));
                // A later P replaces the whole video, including the frames indexed so far.
                out.video = std::move(v);
                break;
            }
            // Fixed layout of 8 + 8 + 4 + 1 + 4 + 8 + 4 = 37 bytes; longer payloads are accepted
            // and the excess ignored.
            case 'F': {
                if (!out.video || len < 37) break;
                FrameIndexEntry f;
                f.pts_ms = static_cast<std::int64_t>(le64(p));
                const auto source = static_cast<std::int64_t>(le64(p + 8));
                // -1 stands for no source time and leaves the optional empty.
                if (source != -1) f.source_ms = source;
                f.duration_ms = le32(p + 16);
                f.keyframe = (p[20] & 1) != 0;
                f.segment = le32(p + 21);
                f.offset = le64(p + 25);
                f.length = le32(p + 33);
                damaged = !plausible_time(f.pts_ms) || (f.source_ms && !plausible_time(*f.source_ms));
                if (!damaged) out.video->frames.push_back(f);
                break;
            }
            // Lengthens the latest frame after the fact. With no frame in the index, as right
            // after an R, there is nothing to lengthen and the record is ignored.
            case 'X': {
                if (!out.video || len < 8 || out.video->frames.empty()) break;
                auto& last = out.video->frames.back();
                last.duration_ms = sat_add(last.duration_ms, le64(p));
                break;
            }
            // Empties both indexes but keeps the picture size, parameter sets and audio format, so
            // frames and chunks may follow without a new P or A.
            case 'R':
                if (out.video) out.video->frames.clear();
                if (out.audio) out.audio->chunks.clear();
                break;
            case 'A': {
                if (len < 6) break;
                JournalAudio a;
                a.sample_rate = le32(p);
                a.channels = le16(p + 4);
                out.audio = std::move(a);
                break;
            }
            // Fixed layout of 8 + 4 + 8 + 4 = 24 bytes.
            case 'C': {
                if (!out.audio || len < 24) break;
                ChunkIndexEntry c;
                c.start_ms = static_cast<std::int64_t>(le64(p));
                c.segment = le32(p + 8);
                c.offset = le64(p + 12);
                c.length = le32(p + 20);
                damaged = !plausible_time(c.start_ms);
                if (!damaged) out.audio->chunks.push_back(c);
                break;
            }
            default:
                break;  // a second H, or a type this version does not know
        }
        if (damaged) {
            out.torn = true;
            break;
        }
    }
    // Reached when the input holds only the magic, or when its very first record is incomplete or
    // damaged.
    if (!have_header) return fail("the journal has no header");
    JournalReadResult r;
    r.contents = std::move(out);
    return r;
}

JournalReadResult read_file(const std::filesystem::path& path, bool header_only) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(errno_text(errno));
    struct stat st {};
    // A failed `fstat` is no error: size 0 only means that no room is reserved for frames.
    const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    FileSource src(fd, size);
    JournalReadResult r = read_journal(src, header_only);
    ::close(fd);
    return r;
}

}  // namespace

std::string segment_file_name(std::uint64_t number) { return fmt::format("{:08}.seg", number); }

JournalReadResult journal_read(const std::filesystem::path& path) { return read_file(path, false); }

JournalReadResult journal_read_header(const std::filesystem::path& path) { return read_file(path, true); }

// The result owns copies of all it keeps, so `bytes` need only live through the call.
JournalReadResult journal_read_bytes(std::string_view bytes) {
    MemorySource src(bytes);
    return read_journal(src, false);
}

bool segment_holds(SegmentFileCache& cache, std::uint32_t segment, std::uint64_t offset, std::uint32_t length) {
    auto it = cache.lengths.find(segment);
    if (it == cache.lengths.end()) {
        std::optional<std::uint64_t> size;
        struct stat st {};
        if (::stat((cache.folder / segment_file_name(segment)).c_str(), &st) == 0)
            size = static_cast<std::uint64_t>(st.st_size);
        // A failed lookup is stored as well, so a missing file is not asked for again with each of
        // its frames. A file that changes later goes unnoticed by this cache.
        it = cache.lengths.emplace(segment, size).first;
    }
    // Saturating, so that a huge offset cannot wrap round to a small sum and pass. Offset 1000
    // with length 200 needs a file of at least 1200 bytes.
    return it->second && sat_add(offset, length) <= *it->second;
}

// Walks back from the end past frames not on disk, then on to the start of that unbroken run, then
// forward to a keyframe. With frames 4 to 8 of 10 on disk and the first keyframe among them at 6,
// the answer is (6, 9). Earlier runs are not tried, even when the last one has no keyframe.
std::optional<std::pair<std::size_t, std::size_t>> journal_playable_range(
    const std::filesystem::path& session_folder, const std::vector<FrameIndexEntry>& frames) {
    SegmentFileCache cache(session_folder);
    auto on_disk = [&](std::size_t i) {
        const FrameIndexEntry& f = frames[i];
        return f.length != 0 && segment_holds(cache, f.segment, f.offset, f.length);
    };
    std::size_t end = frames.size();
    while (end > 0 && !on_disk(end - 1)) --end;
    if (end == 0) return std::nullopt;
    std::size_t start = end - 1;
    while (start > 0 && on_disk(start - 1)) --start;
    for (std::size_t k = start; k < end; ++k)
        if (frames[k].keyframe) return std::make_pair(k, end);
    return std::nullopt;
}

// For times 0, 33 and 100 with durations of 16 each, [0, 3) gives 33 + 67 + 16 = 116. [0, 2) gives
// 33 + 16 = 49: a frame outside the range is not consulted, so the last one inside counts its own
// duration.
std::uint64_t journal_frames_duration_ms(const std::vector<FrameIndexEntry>& frames, std::size_t first,
                                         std::size_t end) {
    std::uint64_t sum = 0;
    // Lets callers pass an `end` past the index; a `first` at or beyond it gives 0.
    end = std::min(end, frames.size());
    for (std::size_t i = first; i < end; ++i) {
        // Until the next frame's time (journals of earlier versions hold the spacing of
        // an encoder submission, short for every picture held longer than a slot).
        // The difference is taken unsigned: exact for any two times of the type, where
        // the signed one would overflow between times far apart.
        const bool next_later = i + 1 < end && frames[i + 1].pts_ms > frames[i].pts_ms;
        sum = sat_add(sum, next_later ? static_cast<std::uint64_t>(frames[i + 1].pts_ms) -
                                            static_cast<std::uint64_t>(frames[i].pts_ms)
                                      : frames[i].duration_ms);
    }
    return sum;
}

}  // namespace vantle
