#include "encoder/nal_parser.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace vantle {

void append_length_prefixed(std::vector<std::uint8_t>& out, std::span<const std::uint8_t> nal) {
    const auto n = static_cast<std::uint32_t>(nal.size());
    const std::uint8_t len[4] = {std::uint8_t(n >> 24), std::uint8_t(n >> 16), std::uint8_t(n >> 8),
                                 std::uint8_t(n)};
    out.insert(out.end(), len, len + 4);
    out.insert(out.end(), nal.begin(), nal.end());
}

std::span<const std::uint8_t> strip_start_code(std::span<const std::uint8_t> nal) {
    if (nal.size() >= 4 && nal[0] == 0 && nal[1] == 0 && nal[2] == 0 && nal[3] == 1)
        return nal.subspan(4);
    if (nal.size() >= 3 && nal[0] == 0 && nal[1] == 0 && nal[2] == 1) return nal.subspan(3);
    return nal;
}

AnnexBSplitter::AnnexBSplitter(Sink& sink, std::size_t initial_capacity) : sink_(sink) {
    buf_.resize(std::max<std::size_t>(initial_capacity, 16));
}

std::span<std::uint8_t> AnnexBSplitter::write_space(std::size_t min) {
    if (buf_.size() - end_ < min) {
        // Move what is still needed to the front; grow only when that is not enough, so
        // the buffer settles at a size that holds the largest unit plus one read.
        if (keep_ > 0) {
            std::memmove(buf_.data(), buf_.data() + keep_, end_ - keep_);
            end_ -= keep_;
            scan_ -= keep_;
            if (nal_ != npos) nal_ -= keep_;
            keep_ = 0;
        }
        if (buf_.size() - end_ < min) buf_.resize(std::max(buf_.size() * 2, end_ + min));
    }
    return {buf_.data() + end_, buf_.size() - end_};
}

void AnnexBSplitter::commit(std::size_t n) {
    end_ += n;
    scan();
}

void AnnexBSplitter::feed(std::span<const std::uint8_t> bytes) {
    auto room = write_space(bytes.size());
    if (!bytes.empty()) std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

void AnnexBSplitter::scan() {
    const std::uint8_t* b = buf_.data();
    // Look for the 01 of each 00 00 01; every position is looked at once.
    std::size_t pos = scan_ + 2;
    while (pos < end_) {
        const void* hit = std::memchr(b + pos, 1, end_ - pos);
        if (!hit) {
            pos = end_;
            break;
        }
        const std::size_t one = static_cast<const std::uint8_t*>(hit) - b;
        if (b[one - 1] != 0 || b[one - 2] != 0) {
            pos = one + 1;
            continue;
        }
        const std::size_t p = one - 2;  // start of 00 00 01
        // A zero just before it, inside the open unit, makes it 00 00 00 01.
        const std::size_t floor = nal_ != npos ? nal_ : keep_;
        const std::size_t code = (p > floor && b[p - 1] == 0) ? p - 1 : p;
        if (nal_ != npos) on_nal(nal_, code);
        nal_ = one + 1;
        keep_ = code;
        pos = nal_ + 2;
    }
    // Positions up to end - 3 are settled; a start code may still end in the next read.
    scan_ = std::max(pos, std::size_t(2)) - 2;
    if (nal_ == npos) keep_ = std::max(keep_, scan_);  // nothing before the first code is kept
}

void AnnexBSplitter::on_nal(std::size_t begin, std::size_t end) {
    if (end <= begin) return;
    const std::span<const std::uint8_t> nal(buf_.data() + begin, end - begin);
    const std::uint8_t type = nal_type(nal[0]);
    if (type == kNalSps) {
        sink_.on_sps(nal);
    } else if (type == kNalPps) {
        sink_.on_pps(nal);
    } else if (is_slice_nal(type)) {
        const bool first_mb_zero = nal.size() == 1 || (nal[1] & 0x80) != 0;
        if (!pending_.empty() && first_mb_zero) hand_on_pending();
        append_length_prefixed(pending_, nal);
        if (type == kNalIdrSlice) pending_key_ = true;
    }
}

void AnnexBSplitter::finish() {
    if (end_ > keep_) {
        static const std::uint8_t kStart[4] = {0, 0, 0, 1};
        feed(kStart);
    }
    flush_pending();
}

void AnnexBSplitter::flush_pending() {
    if (!pending_.empty()) hand_on_pending();
}

void AnnexBSplitter::hand_on_pending() {
    // Units live as long as the replay buffer holds them, so each is handed on in room of
    // its exact size; it is gathered in room kept here for the next unit (no growing,
    // no room to spare in the buffer).
    sink_.on_access_unit(std::vector<std::uint8_t>(pending_.begin(), pending_.end()), pending_key_);
    pending_.clear();
    pending_key_ = false;
}

// The bits of a NAL unit's payload after its header, emulation prevention bytes left
// out; enough to read the first numbers of a slice header or a parameter set.
namespace {

class NalBits {
public:
    explicit NalBits(std::span<const std::uint8_t> nal) {
        std::size_t zeros = 0;
        for (std::size_t i = 1; i < nal.size() && size_ < sizeof(rbsp_); ++i) {
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_[size_++] = nal[i];
        }
    }
    std::optional<std::uint32_t> bits(unsigned n) {
        std::uint32_t v = 0;
        for (unsigned i = 0; i < n; ++i) {
            if (at_ >= size_ * 8) return std::nullopt;
            v = (v << 1) | ((rbsp_[at_ / 8] >> (7 - at_ % 8)) & 1u);
            ++at_;
        }
        return v;
    }
    // An unsigned Exp-Golomb number.
    std::optional<std::uint32_t> ue() {
        unsigned zeros = 0;
        for (;;) {
            auto b = bits(1);
            if (!b) return std::nullopt;
            if (*b) break;
            if (++zeros > 31) return std::nullopt;
        }
        auto rest = bits(zeros);
        if (!rest) return std::nullopt;
        return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
    }

private:
    std::uint8_t rbsp_[32] = {};
    std::size_t size_ = 0;
    std::size_t at_ = 0;
};

}  // namespace

bool starts_a_picture(std::span<const std::uint8_t> au, std::span<const std::uint8_t> sps_nal,
                      std::span<const std::uint8_t> pps_nal) {
    sps_nal = strip_start_code(sps_nal);
    pps_nal = strip_start_code(pps_nal);
    if (sps_nal.size() < 4 || nal_type(sps_nal[0]) != kNalSps) return false;
    if (pps_nal.size() < 2 || nal_type(pps_nal[0]) != kNalPps) return false;
    NalBits sps(sps_nal);
    (void)sps.bits(24);  // profile, constraint flags, level
    const auto sps_id = sps.ue();
    NalBits pps(pps_nal);
    const auto pps_id = pps.ue();
    const auto pps_sps_id = pps.ue();
    if (!sps_id || !pps_id || !pps_sps_id || *pps_sps_id != *sps_id) return false;
    std::optional<bool> intra_slice;
    const bool whole = for_each_length_prefixed_nal(au, [&](std::span<const std::uint8_t> nal) {
        if (intra_slice || !is_slice_nal(nal_type(nal[0]))) return true;
        NalBits slice(nal);
        const auto first_mb = slice.ue();
        const auto slice_type = slice.ue();
        const auto slice_pps = slice.ue();
        if (!first_mb || !slice_type || !slice_pps || *slice_type > 9 || *slice_pps != *pps_id) return false;
        intra_slice = nal_type(nal[0]) == kNalIdrSlice || *slice_type % 5 == 2 || *slice_type % 5 == 4;
        return true;
    });
    return whole && intra_slice.value_or(false);
}

}  // namespace vantle
