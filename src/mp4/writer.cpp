#include "mp4/writer.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

#include "util/atomic_file.h"
#include "util/fd_io.h"

namespace vantle {

WriteError os_write_error(const std::string& context, int err) {
    return WriteError{context + ": " + errno_text(err), err};
}

std::uint32_t mp4_sample_ticks(std::uint64_t duration_ms, std::uint32_t fps) {
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (duration_ms == 0) return 90000u / std::max<std::uint32_t>(fps, 1);
    if (duration_ms > kMax / 90) return static_cast<std::uint32_t>(kMax);
    return static_cast<std::uint32_t>(duration_ms * 90);
}

namespace {

// Bytes copied from borrowed samples gather here.
constexpr std::size_t kWriteBuffer = 1 << 20;
// Pending sample bytes are written with one writev once they reach this size or the
// system's limit of pieces per call.
constexpr std::size_t kFlushBytes = 8 << 20;
constexpr std::size_t kMaxPieces = IOV_MAX;
// A new chunk starts at every keyframe and after this many samples.
constexpr std::uint32_t kMaxSamplesPerChunk = 120;
// ftyp (24 bytes) then a 16-byte slot for the media data header.
constexpr std::uint64_t kFtypSize = 24;
constexpr std::uint64_t kMediaStart = kFtypSize + 16;

// Big-endian box building.
class BoxBuf {
public:
    BoxBuf() = default;
    // A box of a known size is built without growing.
    explicit BoxBuf(std::size_t size) { b_.reserve(size); }
    void u8(std::uint8_t v) { b_.push_back(v); }
    void u16(std::uint16_t v) {
        u8(std::uint8_t(v >> 8));
        u8(std::uint8_t(v));
    }
    void u32(std::uint32_t v) {
        u16(std::uint16_t(v >> 16));
        u16(std::uint16_t(v));
    }
    void u64(std::uint64_t v) {
        u32(std::uint32_t(v >> 32));
        u32(std::uint32_t(v));
    }
    void fourcc(const char* c) { b_.insert(b_.end(), c, c + 4); }
    void bytes(std::span<const std::uint8_t> s) { b_.insert(b_.end(), s.begin(), s.end()); }
    void zeros(std::size_t n) { b_.insert(b_.end(), n, 0); }
    // Starts a box; returns its position for `end`.
    std::size_t begin(const char* type) {
        const std::size_t at = b_.size();
        u32(0);
        fourcc(type);
        return at;
    }
    std::size_t begin_full(const char* type, std::uint8_t version, std::uint32_t flags) {
        const std::size_t at = begin(type);
        u32((std::uint32_t(version) << 24) | (flags & 0xFFFFFF));
        return at;
    }
    void end(std::size_t at) {
        const std::uint32_t size = static_cast<std::uint32_t>(b_.size() - at);
        b_[at] = std::uint8_t(size >> 24);
        b_[at + 1] = std::uint8_t(size >> 16);
        b_[at + 2] = std::uint8_t(size >> 8);
        b_[at + 3] = std::uint8_t(size);
    }
    void matrix() {
        for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) u32(v);
    }
    const std::vector<std::uint8_t>& data() const { return b_; }

private:
    std::vector<std::uint8_t> b_;
};

bool fits32(std::uint64_t v) { return v <= std::numeric_limits<std::uint32_t>::max(); }

// The sample table, built as samples are added. Chunk offsets are counted from the first
// sample byte; `moov` adds where the samples start in the file.
struct SampleIndex {
    Mp4VideoTrack track;
    std::vector<std::uint32_t> sizes;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;  // (count, delta)
    std::vector<std::uint32_t> sync;                             // 1-based sample numbers
    std::vector<std::uint64_t> chunk_offsets;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc;  // (first chunk, samples)
    std::uint32_t in_chunk = 0;
    std::uint64_t total_ticks = 0;
    std::uint64_t bytes = 0;  // sample bytes so far

    std::optional<WriteError> add(std::size_t size, std::uint64_t duration_ms, bool keyframe) {
        if (size > std::numeric_limits<std::uint32_t>::max())
            return WriteError{"write MP4 sample: the frame is larger than 4 GB", 0};
        const std::uint32_t n = static_cast<std::uint32_t>(sizes.size()) + 1;
        if (chunk_offsets.empty() || keyframe || in_chunk >= kMaxSamplesPerChunk) {
            chunk_offsets.push_back(bytes);
            in_chunk = 0;
        }
        ++in_chunk;
        // One entry per chunk here; `compact_stsc` keeps only the changes.
        if (in_chunk == 1)
            stsc.emplace_back(static_cast<std::uint32_t>(chunk_offsets.size()), 1);
        else
            stsc.back().second = in_chunk;
        const std::uint32_t ticks = mp4_sample_ticks(duration_ms, track.fps);
        if (!stts.empty() && stts.back().second == ticks)
            ++stts.back().first;
        else
            stts.emplace_back(1, ticks);
        total_ticks += ticks;
        if (keyframe) sync.push_back(n);
        sizes.push_back(static_cast<std::uint32_t>(size));
        bytes += size;
        return std::nullopt;
    }
    // The next sample starts a chunk of its own.
    void break_chunk() { in_chunk = kMaxSamplesPerChunk; }
    void compact_stsc() {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
        for (const auto& e : stsc)
            if (runs.empty() || runs.back().second != e.second) runs.push_back(e);
        stsc = std::move(runs);
    }
    BoxBuf moov(std::uint64_t base) const;
};

BoxBuf SampleIndex::moov(std::uint64_t base) const {
    const std::uint64_t movie_duration = total_ticks / 90;  // 1000 / 90000
    BoxBuf b;
    const auto moov = b.begin("moov");

    const bool mv1 = !fits32(movie_duration);
    const auto mvhd = b.begin_full("mvhd", mv1 ? 1 : 0, 0);
    if (mv1) {
        b.u64(0);
        b.u64(0);
        b.u32(1000);
        b.u64(movie_duration);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(1000);
        b.u32(static_cast<std::uint32_t>(movie_duration));
    }
    b.u32(0x00010000);  // rate 1.0
    b.u16(0x0100);      // volume 1.0
    b.zeros(10);
    b.matrix();
    b.zeros(24);
    b.u32(2);  // next track id
    b.end(mvhd);

    const auto trak = b.begin("trak");
    const auto tkhd = b.begin_full("tkhd", mv1 ? 1 : 0, 3);  // enabled, in movie
    if (mv1) {
        b.u64(0);
        b.u64(0);
        b.u32(1);
        b.u32(0);
        b.u64(movie_duration);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(1);
        b.u32(0);
        b.u32(static_cast<std::uint32_t>(movie_duration));
    }
    b.zeros(8);
    b.u16(0);  // layer
    b.u16(0);  // alternate group
    b.u16(0);  // volume
    b.u16(0);
    b.matrix();
    b.u32(std::uint32_t(track.width) << 16);
    b.u32(std::uint32_t(track.height) << 16);
    b.end(tkhd);

    const auto mdia = b.begin("mdia");
    const bool md1 = !fits32(total_ticks);
    const auto mdhd = b.begin_full("mdhd", md1 ? 1 : 0, 0);
    if (md1) {
        b.u64(0);
        b.u64(0);
        b.u32(90000);
        b.u64(total_ticks);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(90000);
        b.u32(static_cast<std::uint32_t>(total_ticks));
    }
    // "und": three letters of 5 bits each, offset by 0x60.
    b.u16(std::uint16_t((('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60)));
    b.u16(0);
    b.end(mdhd);

    const auto hdlr = b.begin_full("hdlr", 0, 0);
    b.u32(0);
    b.fourcc("vide");
    b.zeros(12);
    static const char kName[] = "VideoHandler";
    b.bytes(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(kName), sizeof kName));
    b.end(hdlr);

    const auto minf = b.begin("minf");
    const auto vmhd = b.begin_full("vmhd", 0, 1);
    b.zeros(8);
    b.end(vmhd);
    const auto dinf = b.begin("dinf");
    const auto dref = b.begin_full("dref", 0, 0);
    b.u32(1);
    const auto url = b.begin_full("url ", 0, 1);  // the data is in this file
    b.end(url);
    b.end(dref);
    b.end(dinf);

    const auto stbl = b.begin("stbl");
    const auto stsd = b.begin_full("stsd", 0, 0);
    b.u32(1);
    const auto avc1 = b.begin("avc1");
    b.zeros(6);
    b.u16(1);  // data reference index
    b.zeros(16);
    b.u16(track.width);
    b.u16(track.height);
    b.u32(0x00480000);  // 72 dpi
    b.u32(0x00480000);
    b.u32(0);
    b.u16(1);  // frames per sample
    b.zeros(32);
    b.u16(0x0018);
    b.u16(0xFFFF);
    const auto avcc = b.begin("avcC");
    b.u8(1);
    b.u8(track.sps[1]);
    b.u8(track.sps[2]);
    b.u8(track.sps[3]);
    b.u8(0xFF);  // 4-byte NAL lengths
    b.u8(0xE1);  // one SPS
    b.u16(static_cast<std::uint16_t>(track.sps.size()));
    b.bytes(track.sps);
    b.u8(1);  // one PPS
    b.u16(static_cast<std::uint16_t>(track.pps.size()));
    b.bytes(track.pps);
    b.end(avcc);
    b.end(avc1);
    b.end(stsd);

    const auto stts_box = b.begin_full("stts", 0, 0);
    b.u32(static_cast<std::uint32_t>(stts.size()));
    for (const auto& [count, delta] : stts) {
        b.u32(count);
        b.u32(delta);
    }
    b.end(stts_box);

    if (sync.size() != sizes.size()) {
        const auto stss = b.begin_full("stss", 0, 0);
        b.u32(static_cast<std::uint32_t>(sync.size()));
        for (std::uint32_t n : sync) b.u32(n);
        b.end(stss);
    }

    const auto stsc_box = b.begin_full("stsc", 0, 0);
    b.u32(static_cast<std::uint32_t>(stsc.size()));
    for (const auto& [first, count] : stsc) {
        b.u32(first);
        b.u32(count);
        b.u32(1);
    }
    b.end(stsc_box);

    const auto stsz = b.begin_full("stsz", 0, 0);
    b.u32(0);
    b.u32(static_cast<std::uint32_t>(sizes.size()));
    for (std::uint32_t s : sizes) b.u32(s);
    b.end(stsz);

    const bool wide = !chunk_offsets.empty() && !fits32(chunk_offsets.back() + base);
    const auto stco = b.begin_full(wide ? "co64" : "stco", 0, 0);
    b.u32(static_cast<std::uint32_t>(chunk_offsets.size()));
    for (std::uint64_t o : chunk_offsets) {
        if (wide)
            b.u64(o + base);
        else
            b.u32(static_cast<std::uint32_t>(o + base));
    }
    b.end(stco);

    b.end(stbl);
    b.end(minf);
    b.end(mdia);
    b.end(trak);
    b.end(moov);
    return b;
}

// Sample bytes on their way to a descriptor: copies gather in a buffer, shared frames
// are written from where they lie, and everything goes out in large writev calls.
struct PieceWriter {
    int fd = -1;
    std::vector<std::uint8_t> buf;
    std::vector<iovec> pieces;
    std::vector<SharedBytes> held;
    std::size_t pending = 0;
    // Bytes lying in files are copied by the kernel (spliced into a pipe) until it
    // refuses once.
    bool kernel_copy = false;
    bool to_pipe = false;

    PieceWriter() { buf.reserve(kWriteBuffer); }

    void use(int descriptor) {
        fd = descriptor;
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) return;
        to_pipe = S_ISFIFO(st.st_mode);
        kernel_copy = to_pipe || S_ISREG(st.st_mode);
    }

    bool write_all(const std::uint8_t* p, std::size_t n, int& err) {
        const auto w = ::vantle::write_all(fd, p, n);
        if (!w.ok()) err = w.error != 0 ? w.error : EIO;
        return w.ok();
    }
    bool flush(int& err) {
        const auto w = writev_all(fd, pieces.data(), pieces.size());
        if (!w.ok()) err = w.error != 0 ? w.error : EIO;
        const bool ok = w.ok();
        pieces.clear();
        held.clear();
        buf.clear();
        pending = 0;
        return ok;
    }
    bool flush_if_due(int& err) {
        return (pending < kFlushBytes && pieces.size() < kMaxPieces) || flush(err);
    }
    void add_piece(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        pieces.push_back(iovec{const_cast<std::uint8_t*>(p), n});
        pending += n;
    }
    bool add_copy(std::span<const std::uint8_t> bytes, int& err) {
        if (buf.size() + bytes.size() > kWriteBuffer && !flush(err)) return false;
        if (bytes.size() > kWriteBuffer) return write_all(bytes.data(), bytes.size(), err);
        // Within the reserved capacity: earlier pieces of `buf` stay where they are.
        const std::size_t at = buf.size();
        buf.insert(buf.end(), bytes.begin(), bytes.end());
        add_piece(buf.data() + at, bytes.size());
        return flush_if_due(err);
    }
    bool add_shared(const SharedBytes& bytes, int& err) {
        if (bytes && !bytes->empty()) {
            held.push_back(bytes);
            add_piece(bytes->data(), bytes->size());
        }
        return flush_if_due(err);
    }
};

BoxBuf ftyp_box() {
    BoxBuf b;
    const auto ftyp = b.begin("ftyp");
    b.fourcc("mp42");
    b.u32(0);
    b.fourcc("mp42");
    b.fourcc("isom");
    b.end(ftyp);
    return b;
}

// The media data header for `payload` bytes: 8 bytes, or 16 with a 64-bit size.
BoxBuf mdat_header(std::uint64_t payload) {
    BoxBuf b(16);
    if (fits32(payload + 8)) {
        b.u32(static_cast<std::uint32_t>(payload + 8));
        b.fourcc("mdat");
    } else {
        b.u32(1);
        b.fourcc("mdat");
        b.u64(payload + 16);
    }
    return b;
}

std::optional<WriteError> check_track(const Mp4VideoTrack& track) {
    if (track.sps.size() < 4 || track.sps.size() > 0xFFFF || track.pps.empty() || track.pps.size() > 0xFFFF)
        return WriteError{"add video track: the SPS or PPS is not usable", 0};
    return std::nullopt;
}

// The bytes of a sample stored elsewhere, read back (into `scratch`): as many as the
// index was told.
std::optional<WriteError> read_back(Mp4SampleSource& samples, std::size_t i, std::uint64_t size, Bytes& scratch) {
    if (auto st = samples.read(i, scratch); !st.ok())
        return WriteError{"read frame from the long buffer: " + st.error(), 0, true};
    if (scratch.size() != size) return WriteError{"read frame from the long buffer: short read", 0, true};
    return std::nullopt;
}

// The bytes of every sample, in order, through `out`. With `index`, each sample enters it
// as it goes (else the index was built beforehand). Runs of samples that lie in a file
// are copied there by the kernel, after the pending pieces; what it does not copy is
// read back like any sample stored elsewhere.
std::optional<WriteError> write_sample_bytes(Mp4SampleSource& samples, PieceWriter& out, SampleIndex* index) {
    Bytes scratch;
    int err = 0;
    const std::size_t count = samples.sample_count();
    for (std::size_t i = 0; i < count;) {
        const Mp4Sample s = samples.sample(i);
        const auto run = s.stored_elsewhere && out.kernel_copy ? samples.file_run(i) : std::nullopt;
        if (!run) {
            if (index)
                if (auto e = index->add(s.size, s.duration_ms, s.keyframe)) return e;
            if (!s.stored_elsewhere) {
                if (!out.add_shared(s.data, err)) return os_write_error("write MP4 sample", err);
            } else {
                if (auto e = read_back(samples, i, s.size, scratch)) return e;
                if (!out.add_copy(scratch, err)) return os_write_error("write MP4 sample", err);
            }
            ++i;
            continue;
        }
        const std::size_t end = i + std::clamp<std::size_t>(run->samples, 1, count - i);
        if (index)
            for (std::size_t j = i; j < end; ++j) {
                const Mp4Sample t = j == i ? s : samples.sample(j);
                if (auto e = index->add(t.size, t.duration_ms, t.keyframe)) return e;
            }
        if (!out.flush(err)) return os_write_error("write MP4 sample", err);
        const std::uint64_t copied =
            copy_range_in_kernel(run->fd, run->offset, run->length, out.fd, out.to_pipe, err);
        if (copied < run->length) {
            if (kernel_copy_refused(err)) out.kernel_copy = false;
            std::uint64_t skip = copied;  // of the samples from `i` on
            for (std::size_t j = i; j < end; ++j) {
                const std::uint64_t size = j == i ? s.size : samples.sample(j).size;
                if (skip >= size) {
                    skip -= size;
                    continue;
                }
                if (auto e = read_back(samples, j, size, scratch)) return e;
                const auto rest = std::span<const std::uint8_t>(scratch).subspan(static_cast<std::size_t>(skip));
                skip = 0;
                if (!out.add_copy(rest, err)) return os_write_error("write MP4 sample", err);
            }
        }
        i = end;
    }
    return std::nullopt;
}

}  // namespace

struct Mp4VideoWriter::Impl {
    SampleIndex index;
    PieceWriter out;
    ~Impl() {
        if (out.fd >= 0) ::close(out.fd);
    }
};

Mp4VideoWriter::Mp4VideoWriter() : impl_(new Impl) {}
Mp4VideoWriter::~Mp4VideoWriter() { delete impl_; }

std::uint64_t Mp4VideoWriter::sample_count() const { return impl_->index.sizes.size(); }

WriteStatus Mp4VideoWriter::open(const std::filesystem::path& path, Mp4VideoTrack track) {
    Impl& m = *impl_;
    m.out.use(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (m.out.fd < 0) return os_write_error("create output MP4", errno);
    // The media data header is written at the end, when its size is known; until then
    // its 16-byte slot reads as a free box.
    BoxBuf head = ftyp_box();
    head.u32(16);
    head.fourcc("free");
    head.zeros(8);
    int err = 0;
    if (!m.out.write_all(head.data().data(), head.data().size(), err)) return os_write_error("MP4 write_start", err);
    if (auto e = check_track(track)) return *e;
    m.index.track = std::move(track);
    return {};
}

WriteStatus Mp4VideoWriter::add_sample(std::span<const std::uint8_t> bytes, std::uint64_t duration_ms,
                                       bool keyframe) {
    Impl& m = *impl_;
    if (auto e = m.index.add(bytes.size(), duration_ms, keyframe)) return *e;
    int err = 0;
    if (!m.out.add_copy(bytes, err)) return os_write_error("write MP4 sample", err);
    return {};
}

WriteStatus Mp4VideoWriter::add_sample(const SharedBytes& bytes, std::uint64_t duration_ms, bool keyframe) {
    Impl& m = *impl_;
    if (auto e = m.index.add(bytes ? bytes->size() : 0, duration_ms, keyframe)) return *e;
    int err = 0;
    if (!m.out.add_shared(bytes, err)) return os_write_error("write MP4 sample", err);
    return {};
}

void Mp4VideoWriter::skip_ahead_for_tests(std::uint64_t bytes) {
    Impl& m = *impl_;
    int err = 0;
    (void)m.out.flush(err);
    m.index.bytes += bytes;
    (void)::lseek(m.out.fd, static_cast<off_t>(kMediaStart + m.index.bytes), SEEK_SET);
    // A chunk never spans the hole.
    m.index.break_chunk();
}

WriteStatus Mp4VideoWriter::finish() {
    Impl& m = *impl_;
    int err = 0;
    if (!m.out.flush(err)) return os_write_error("MP4 write_end", err);
    m.index.compact_stsc();
    const std::uint64_t payload = m.index.bytes;
    BoxBuf head;
    if (fits32(payload + 8)) {
        // A free box of 8 bytes, then the media data's 32-bit header.
        head.u32(8);
        head.fourcc("free");
    }
    const BoxBuf mdat = mdat_header(payload);
    head.bytes(mdat.data());
    const BoxBuf moov = m.index.moov(kMediaStart);
    auto pwrite_all = [&](const std::vector<std::uint8_t>& b, std::uint64_t at) {
        std::size_t done = 0;
        while (done < b.size()) {
            const ssize_t w = ::pwrite(m.out.fd, b.data() + done, b.size() - done, static_cast<off_t>(at + done));
            if (w < 0) {
                if (errno == EINTR) continue;
                err = errno;
                return false;
            }
            done += static_cast<std::size_t>(w);
        }
        return true;
    };
    if (!pwrite_all(moov.data(), kMediaStart + payload) || !pwrite_all(head.data(), kFtypSize))
        return os_write_error("MP4 write_end", err);
    const int fd = m.out.fd;
    m.out.fd = -1;
    if (::close(fd) != 0 && errno != EINTR) return os_write_error("MP4 write_end", errno);
    return {};
}

WriteStatus mp4_stream_faststart(Mp4SampleSource& samples, const Mp4VideoTrack& track, int fd) {
    if (auto e = check_track(track)) return *e;
    SampleIndex index;
    index.track = track;
    const std::size_t count = samples.sample_count();
    for (std::size_t i = 0; i < count; ++i) {
        const Mp4Sample s = samples.sample(i);
        if (auto e = index.add(s.size, s.duration_ms, s.keyframe)) return *e;
    }
    index.compact_stsc();
    const BoxBuf ftyp = ftyp_box();
    const BoxBuf mdat = mdat_header(index.bytes);
    // The index's size depends on whether its offsets need 64 bits, and they on its size.
    std::size_t moov_size = index.moov(0).data().size();
    BoxBuf moov = index.moov(ftyp.data().size() + moov_size + mdat.data().size());
    if (moov.data().size() != moov_size) {
        moov_size = moov.data().size();
        moov = index.moov(ftyp.data().size() + moov_size + mdat.data().size());
    }
    PieceWriter out;
    out.use(fd);
    int err = 0;
    if (!out.add_copy(ftyp.data(), err) || !out.add_copy(moov.data(), err) || !out.add_copy(mdat.data(), err))
        return os_write_error("MP4 write_start", err);
    if (auto e = write_sample_bytes(samples, out, nullptr)) return *e;
    if (!out.flush(err)) return os_write_error("MP4 write_end", err);
    return {};
}

WriteStatus mp4_write_samples(Mp4SampleSource& samples, Mp4VideoTrack track, const std::filesystem::path& out) {
    Mp4VideoWriter w;
    if (auto s = w.open(out, std::move(track)); !s.ok()) return s;
    if (auto e = write_sample_bytes(samples, w.impl_->out, &w.impl_->index)) return *e;
    return w.finish();
}

}  // namespace vantle
