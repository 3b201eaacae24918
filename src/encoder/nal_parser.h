// H.264 byte-stream helpers: the Annex-B splitter that turns an encoder's output into
// access units, and the small NAL-unit helpers the encoders share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantle {

inline constexpr std::uint8_t kNalSlice = 1;
inline constexpr std::uint8_t kNalIdrSlice = 5;
inline constexpr std::uint8_t kNalSps = 7;
inline constexpr std::uint8_t kNalPps = 8;

inline std::uint8_t nal_type(std::uint8_t header) { return header & 0x1F; }
inline bool is_slice_nal(std::uint8_t type) { return type == kNalSlice || type == kNalIdrSlice; }

// Appends `nal` preceded by its length as 4 bytes big-endian.
void append_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal);

// `nal` without a leading 00 00 00 01 or 00 00 01.
std::span<const std::uint8_t> strip_start_code(std::span<const std::uint8_t> nal);

// Hands `visit` each NAL unit of `au` (units each behind its length as 4 bytes
// big-endian, as `append_length_prefixed` writes them) in order, while it returns true.
// False when `visit` said no, or when the bytes are no such sequence: a length of 0 or
// past the end, bytes left over, a unit with its forbidden bit set.
template <class Visit>
bool for_each_length_prefixed_nal(std::span<const std::uint8_t> au, Visit&& visit) {
    std::size_t at = 0;
    while (at < au.size()) {
        if (au.size() - at < 4) return false;
        const std::size_t len = (std::size_t(au[at]) << 24) | (std::size_t(au[at + 1]) << 16) |
                                (std::size_t(au[at + 2]) << 8) | au[at + 3];
        at += 4;
        if (len == 0 || len > au.size() - at) return false;
        const std::span<const std::uint8_t> nal = au.subspan(at, len);
        at += len;
        if ((nal[0] & 0x80) != 0 || !visit(nal)) return false;
    }
    return true;
}

// Whether `au` (length-prefixed NAL units) holds a picture a player can begin with: its
// units are whole, and its first slice is coded on its own (an IDR slice, or an I or SI
// slice) and names the picture parameter set `pps_nal`, which names the sequence
// parameter set `sps_nal` (either may start with a start code). A keyframe that fails
// this (bytes that are no picture, or parameter sets of another encoder) starts a clip
// in which nothing can be shown.
bool starts_a_picture(std::span<const std::uint8_t> au, std::span<const std::uint8_t> sps_nal,
                      std::span<const std::uint8_t> pps_nal);

// Cuts an Annex-B stream (start codes 00 00 01, or 00 00 00 01 taken as one) into NAL
// units and gathers the slices of each picture into one access unit. A slice starts a
// new access unit when the pending one holds a slice and its first_mb_in_slice is 0
// (a single-byte unit, or the top bit of its second byte set); SPS and PPS are handed on
// without cutting; every other type is dropped.
//
// Linear: each byte is scanned once, however the stream is cut into reads; the bytes of
// a unit not complete yet stay in the buffer and are not scanned again.
class AnnexBSplitter {
public:
    class Sink {
    public:
        virtual ~Sink() = default;
        virtual void on_sps(std::span<const std::uint8_t> nal) = 0;
        virtual void on_pps(std::span<const std::uint8_t> nal) = 0;
        // `data`: slices each preceded by its 4-byte big-endian length.
        virtual void on_access_unit(std::vector<std::uint8_t>&& data, bool keyframe) = 0;
    };

    explicit AnnexBSplitter(Sink& sink, std::size_t initial_capacity = 256 * 1024);

    // Room for at least `min` more bytes at the end of the buffer; write into it and
    // call commit with the count written.
    std::span<std::uint8_t> write_space(std::size_t min);
    void commit(std::size_t n);
    // write_space + copy + commit.
    void feed(std::span<const std::uint8_t> bytes);
    // End of the stream: completes the last unit (when bytes are buffered) and hands on
    // the pending access unit when it holds slices.
    void finish();
    // Hands on the pending access unit when it holds slices (a stream cut short: the
    // incomplete last unit is dropped).
    void flush_pending();

    // Bytes held back (an incomplete unit); for tests.
    std::size_t buffered() const { return end_ - keep_; }

private:
    void scan();
    void on_nal(std::size_t begin, std::size_t end);
    void hand_on_pending();

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    Sink& sink_;
    std::vector<std::uint8_t> buf_;
    std::size_t end_ = 0;     // bytes in buf_
    std::size_t keep_ = 0;    // first byte still needed
    std::size_t nal_ = npos;  // payload start of the open unit
    std::size_t scan_ = 0;    // next position that may begin 00 00 01
    std::vector<std::uint8_t> pending_;  // the unit being gathered
    bool pending_key_ = false;
};

}  // namespace vantle
