/*
 * Reads MP4 boxes from memory or from a file and refuses each size that does not fit the range
 * around it. A ByteSource serves bytes at an offset, and BoxCursor uses it to step from one box
 * header to the next without touching payloads. A BoxHeader it returns gives the range for a
 * PayloadReader, or for another BoxCursor when the box holds boxes. Cursors and readers keep a
 * reference to the source, so the source must outlive them.
 */
#include "mp4/boxes.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/atomic_file.h"

namespace vantle::mp4 {

// Takes the bytes from the highest down, with shifts of 24, 16, 8 and 0: 0x6d6f6f76 gives "moov",
// and 0xa96e616d gives "?nam" because 0xa9 is not printable ASCII.
std::string fourcc_text(std::uint32_t type) {
    std::string out(4, '?');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<unsigned char>(type >> (24 - 8 * i));
        if (c >= 0x20 && c < 0x7f) out[static_cast<std::size_t>(i)] = static_cast<char>(c);
    }
    return out;
}

bool MemorySource::read_at(std::uint64_t offset, void* out, std::size_t n) {
    // The sum offset + n could wrap around, so n is compared with what is left after offset
    // instead.
    if (offset > bytes_.size() || n > bytes_.size() - offset) return false;
    if (n > 0) std::memcpy(out, bytes_.data() + offset, n);
    return true;
}

Result<std::unique_ptr<FileSource>> FileSource::open(const std::filesystem::path& path) {
    return open_at(AT_FDCWD, path.c_str());
}

Result<std::unique_ptr<FileSource>> FileSource::open_at(int dir_fd, const char* name) {
    const int fd = ::openat(dir_fd, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Err(errno_text(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // close() may overwrite errno, so the fstat error is saved first.
        const int e = errno;
        ::close(fd);
        return Err(errno_text(e));
    }
    // Only a regular file has an st_size that can stand as the bound for later reads.
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return Err("not a regular file");
    }
    // The object owns fd from here on and closes it in its destructor.
    return std::unique_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

// Loads up to kBufferSize bytes starting exactly at offset, fewer near the end of the file. The
// loop is needed because pread may return less than asked.
bool FileSource::fill(std::uint64_t offset) {
    if (buf_.empty()) buf_.resize(kBufferSize);
    std::size_t got = 0;
    while (got < kBufferSize && offset + got < size_) {
        const ssize_t r = ::pread(fd_, buf_.data() + got, kBufferSize - got,
                                  static_cast<off_t>(offset + got));
        if (r < 0) {
            if (errno == EINTR) continue;
            // The loop may already have overwritten part of the buffer, so its old contents must
            // not be served again.
            buf_len_ = 0;
            return false;
        }
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    buf_offset_ = offset;
    buf_len_ = got;
    return true;
}

bool FileSource::read_at(std::uint64_t offset, void* out, std::size_t n) {
    // size_ is the size seen at open, so bytes appended to the file later are out of reach.
    if (offset > size_ || n > size_ - offset) return false;
    auto* dst = static_cast<std::uint8_t*>(out);
    if (n > kBufferSize) {
        // Large reads go straight to the file.
        std::size_t got = 0;
        while (got < n) {
            const ssize_t r = ::pread(fd_, dst + got, n - got, static_cast<off_t>(offset + got));
            if (r < 0 && errno == EINTR) continue;
            // A return of 0 means the file now ends before the size seen at open.
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
    // The whole read must lie in the buffer. With 8192 bytes buffered from offset 4096, 8 bytes at
    // 12280 are a hit (8184 + 8 = 8192), while 8 bytes at 12281 cause a refill from 12281.
    const bool inside = buf_len_ > 0 && offset >= buf_offset_ &&
                        offset - buf_offset_ <= buf_len_ && n <= buf_len_ - (offset - buf_offset_);
    if (!inside) {
        if (!fill(offset)) return false;
        if (n > buf_len_) return false;  // the file shrank under us
    }
    if (n > 0) std::memcpy(dst, buf_.data() + (offset - buf_offset_), n);
    return true;
}

BoxCursor::BoxCursor(ByteSource& src, std::uint64_t begin, std::uint64_t end)
    : src_(src), pos_(begin), end_(end) {}

Result<std::optional<BoxHeader>> BoxCursor::next() {
    // A bad size leaves no known place for the next box, so one failure makes every later call
    // fail too.
    if (failed_) return Err("box structure already failed");
    if (pos_ >= end_) return std::optional<BoxHeader>();
    auto fail = [this](std::string message) -> Result<std::optional<BoxHeader>> {
        failed_ = true;
        return Err(std::move(message));
    };
    const std::uint64_t room = end_ - pos_;
    if (room < 8) return fail("a box header is cut off");
    std::uint8_t h[16];
    if (!src_.read_at(pos_, h, 8)) return fail("a box header cannot be read");
    BoxHeader box;
    box.start = pos_;
    box.type = (std::uint32_t(h[4]) << 24) | (std::uint32_t(h[5]) << 16) |
               (std::uint32_t(h[6]) << 8) | std::uint32_t(h[7]);
    const std::uint32_t size32 = (std::uint32_t(h[0]) << 24) | (std::uint32_t(h[1]) << 16) |
                                 (std::uint32_t(h[2]) << 8) | std::uint32_t(h[3]);
    box.header_size = 8;
    // The 64-bit size sits in bytes 8 to 15 and counts the whole box, including this 16-byte
    // header.
    if (size32 == 1) {
        if (room < 16) return fail("a 64-bit box size is cut off");
        if (!src_.read_at(pos_ + 8, h + 8, 8)) return fail("a box header cannot be read");
        std::uint64_t s = 0;
        for (int i = 8; i < 16; ++i) s = (s << 8) | h[i];
        box.header_size = 16;
        box.size = s;
    } else if (size32 == 0) {
        box.size = room;
    } else {
        box.size = size32;
    }
    // The 16 bytes of the extended type are counted as header but not read, so payload_start()
    // lies after them.
    if (box.type == fourcc("uuid")) box.header_size += 16;
    // This also keeps the walk moving: an accepted box is at least 8 bytes long, so pos_ grows
    // with each one and loops over next() come to an end.
    if (box.size < box.header_size)
        return fail("box '" + fourcc_text(box.type) + "' is smaller than its header");
    if (box.size > room)
        return fail("box '" + fourcc_text(box.type) + "' runs past the end of its container");
    pos_ += box.size;
    return std::optional<BoxHeader>(box);
}

// Like the reads below, a skip that fails leaves the position where it was.
bool PayloadReader::skip(std::uint64_t n) {
    if (n > remaining()) return false;
    pos_ += n;
    return true;
}

std::optional<std::uint8_t> PayloadReader::u8() {
    std::uint8_t b = 0;
    if (remaining() < 1 || !src_.read_at(pos_, &b, 1)) return std::nullopt;
    pos_ += 1;
    return b;
}

std::optional<std::uint16_t> PayloadReader::u16() {
    std::uint8_t b[2];
    if (remaining() < 2 || !src_.read_at(pos_, b, 2)) return std::nullopt;
    pos_ += 2;
    return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::optional<std::uint32_t> PayloadReader::u32() {
    std::uint8_t b[4];
    if (remaining() < 4 || !src_.read_at(pos_, b, 4)) return std::nullopt;
    pos_ += 4;
    return (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) | (std::uint32_t(b[2]) << 8) |
           std::uint32_t(b[3]);
}

std::optional<std::uint64_t> PayloadReader::u64() {
    std::uint8_t b[8];
    if (remaining() < 8 || !src_.read_at(pos_, b, 8)) return std::nullopt;
    pos_ += 8;
    std::uint64_t v = 0;
    for (std::uint8_t x : b) v = (v << 8) | x;
    return v;
}

std::optional<std::string> PayloadReader::bytes(std::size_t n) {
    // The check comes before the allocation, so n can't ask for more memory than the range has
    // bytes.
    if (n > remaining()) return std::nullopt;
    std::string out(n, '\0');
    if (n > 0 && !src_.read_at(pos_, out.data(), n)) return std::nullopt;
    pos_ += n;
    return out;
}

}  // namespace vantle::mp4
