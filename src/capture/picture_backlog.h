// The pictures a capture takes while its encoder starts (the encoder choice, the
// encoder program's start, its first picture taken in): kept in order to be encoded at
// their own times once the encoder takes them, so the clip moves from its start and no
// time is cut out of the picture's line. The ring is made once, at its first use, and
// holds at most its capacity: when it is full, every second picture in it goes and from
// then on only every second picture that comes is kept (then every fourth, ...), so a
// long start keeps pictures spread over all of it, fewer a second, never more memory.
#pragma once

#include <algorithm>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace vantle::capture {

template <typename T>
class PictureBacklog {
public:
    // How many pictures of `picture_bytes` fit in `bytes`, between `least` and `most`.
    static std::size_t capacity_for(std::size_t picture_bytes, std::size_t bytes, std::size_t least,
                                    std::size_t most) {
        const std::size_t fit = picture_bytes == 0 ? most : bytes / picture_bytes;
        return std::clamp(fit, least, most);
    }

    // Makes the ring (once; a later call with another capacity keeps the ring but uses
    // at most the smaller of the two).
    void reserve(std::size_t capacity) {
        std::lock_guard lk(mu_);
        if (ring_.empty()) ring_.resize(std::max<std::size_t>(capacity, 2));
        capacity_ = std::clamp<std::size_t>(capacity, 2, ring_.size());
    }

    // Keeps `item` unless the thinning leaves it out. False when it was left out.
    bool push(T&& item) {
        std::lock_guard lk(mu_);
        if (ring_.empty()) return false;
        if (seen_++ % stride_ != 0) return false;
        if (size_ >= capacity_) thin();
        ring_[(head_ + size_) % ring_.size()] = std::move(item);
        ++size_;
        return true;
    }

    std::optional<T> pop() {
        std::lock_guard lk(mu_);
        if (size_ == 0) return std::nullopt;
        std::optional<T> out(std::move(ring_[head_]));
        ring_[head_] = T{};
        head_ = (head_ + 1) % ring_.size();
        --size_;
        return out;
    }

    bool empty() const {
        std::lock_guard lk(mu_);
        return size_ == 0;
    }
    std::size_t size() const {
        std::lock_guard lk(mu_);
        return size_;
    }
    // Every how many pictures one is kept now.
    std::size_t stride() const {
        std::lock_guard lk(mu_);
        return stride_;
    }
    // A new start keeps every picture again (the ring stays).
    void restart_thinning() {
        std::lock_guard lk(mu_);
        stride_ = 1;
        seen_ = 0;
    }

private:
    // Keeps the oldest and every second one after it; later pictures are kept half as
    // often, at the spacing of those left.
    void thin() {
        std::size_t kept = 0;
        for (std::size_t i = 0; i < size_; i += 2) {
            const std::size_t from = (head_ + i) % ring_.size();
            const std::size_t to = (head_ + kept) % ring_.size();
            if (from != to) ring_[to] = std::move(ring_[from]);
            ++kept;
        }
        for (std::size_t i = kept; i < size_; ++i) ring_[(head_ + i) % ring_.size()] = T{};
        size_ = kept;
        stride_ *= 2;
        // The picture being pushed was the first of its stride: the next one kept comes a
        // whole stride later.
        seen_ = 1;
    }

    mutable std::mutex mu_;
    std::vector<T> ring_;
    std::size_t capacity_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::size_t stride_ = 1;
    std::size_t seen_ = 0;
};

}  // namespace vantle::capture
