// MP4 (ISO base media) box reading: random-access byte sources and a cursor over the
// boxes of one byte range. Nothing here trusts a size read from the file: every box
// must lie inside its container, and every read is bounded by the box it belongs to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace vantle::mp4 {

// A box type as the big-endian value of its four bytes.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
// "moov", with bytes outside printable ASCII written as '?'.
std::string fourcc_text(std::uint32_t type);

// Bytes that can be read at any offset.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::uint64_t size() const = 0;
    // Reads exactly `n` bytes at `offset`; false when they are not all there or the
    // read fails.
    virtual bool read_at(std::uint64_t offset, void* out, std::size_t n) = 0;
};

// Bytes held in memory (tests, fuzzing, header-only fixtures).
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
    std::uint64_t size() const override { return bytes_.size(); }
    bool read_at(std::uint64_t offset, void* out, std::size_t n) override;

private:
    std::string_view bytes_;
};

// A file read through one buffer of 8,192 bytes: small reads that follow each other
// (box headers, small payloads) cost one system call per 8 KiB.
class FileSource final : public ByteSource {
public:
    static constexpr std::size_t kBufferSize = 8192;

    // Opens the file read-only; the error is the system's text.
    static Result<std::unique_ptr<FileSource>> open(const std::filesystem::path& path);
    // The same for `name` relative to the open folder `dir_fd` (spares the kernel the
    // walk of the whole path when the caller already holds the folder).
    static Result<std::unique_ptr<FileSource>> open_at(int dir_fd, const char* name);
    ~FileSource() override;
    FileSource(const FileSource&) = delete;
    FileSource& operator=(const FileSource&) = delete;

    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t offset, void* out, std::size_t n) override;

private:
    FileSource(int fd, std::uint64_t size);
    bool fill(std::uint64_t offset);

    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> buf_;
    std::uint64_t buf_offset_ = 0;
    std::size_t buf_len_ = 0;
};

struct BoxHeader {
    std::uint32_t type = 0;
    std::uint64_t start = 0;        // offset of the box's first byte
    std::uint64_t header_size = 0;  // 8, or 16 with a 64-bit size; +16 for "uuid"
    std::uint64_t size = 0;         // the whole box, header included

    std::uint64_t payload_start() const { return start + header_size; }
    std::uint64_t payload_size() const { return size - header_size; }
    std::uint64_t end() const { return start + size; }
};

// The boxes of [begin, end) in order. A 32-bit size of 1 means a 64-bit size follows
// the type; a size of 0 means "to the end of the container". A box whose header is cut
// off, whose size is smaller than its header or that runs past `end` is an error, and
// the cursor stops there.
class BoxCursor {
public:
    BoxCursor(ByteSource& src, std::uint64_t begin, std::uint64_t end);
    // The next box, none after the last one.
    Result<std::optional<BoxHeader>> next();

private:
    ByteSource& src_;
    std::uint64_t pos_;
    std::uint64_t end_;
    bool failed_ = false;
};

// Big-endian reading inside one byte range; every read past the range fails.
class PayloadReader {
public:
    PayloadReader(ByteSource& src, std::uint64_t begin, std::uint64_t end)
        : src_(src), pos_(begin), end_(end) {}

    std::uint64_t position() const { return pos_; }
    std::uint64_t remaining() const { return end_ > pos_ ? end_ - pos_ : 0; }

    bool skip(std::uint64_t n);
    std::optional<std::uint8_t> u8();
    std::optional<std::uint16_t> u16();
    std::optional<std::uint32_t> u32();
    std::optional<std::uint64_t> u64();
    // Exactly `n` bytes; none when fewer remain.
    std::optional<std::string> bytes(std::size_t n);

private:
    ByteSource& src_;
    std::uint64_t pos_;
    std::uint64_t end_;
};

}  // namespace vantle::mp4
