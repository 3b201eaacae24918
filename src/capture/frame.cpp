#include "capture/frame.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

namespace vantle::capture {

struct FramePool::Core {
    std::mutex mu;
    std::vector<FrameRef::Buffer*> free;
    std::size_t max_free = 8;
    bool closed = false;
    std::atomic<std::uint64_t> allocations{0};
    // The idle-buffer window: acquisitions counted in it, and the fewest buffers left
    // idle by any of them (those were not needed all through it).
    std::size_t idle_window = 0;
    std::size_t window_acquisitions = 0;
    std::size_t fewest_idle = std::numeric_limits<std::size_t>::max();
};

namespace {

// Pictures of this size and more get pages of their own, so one let go gives its memory
// back to the system at once; from the allocator's heap it might never leave (once a
// large block was freed, the allocator serves blocks of that size from its heap). Under
// the address sanitizer they stay on the heap, where it watches their bounds.
#if defined(__SANITIZE_ADDRESS__)
#define VANTLE_FRAME_OWN_PAGES 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VANTLE_FRAME_OWN_PAGES 0
#endif
#endif
#ifndef VANTLE_FRAME_OWN_PAGES
#define VANTLE_FRAME_OWN_PAGES 1
#endif
constexpr bool kOwnPages = VANTLE_FRAME_OWN_PAGES;
constexpr std::size_t kOwnPagesBytes = 256 * 1024;

}  // namespace

struct FrameRef::Buffer {
    explicit Buffer(std::size_t bytes) : size(bytes) {
        if (kOwnPages && bytes >= kOwnPagesBytes) {
            void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p != MAP_FAILED) {
                mem = static_cast<std::uint8_t*>(p);
                mapped = true;
                return;
            }
        }
        mem = new std::uint8_t[bytes == 0 ? 1 : bytes];
    }
    ~Buffer() {
        if (mapped)
            ::munmap(mem, size);
        else
            delete[] mem;
    }
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;

    std::atomic<long> refs{1};
    std::uint8_t* mem = nullptr;
    std::size_t size = 0;
    bool mapped = false;
    std::shared_ptr<FramePool::Core> pool;
};

namespace {

void release(FrameRef::Buffer* b) {
    if (b == nullptr) return;
    if (b->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    if (auto pool = b->pool) {
        std::lock_guard lk(pool->mu);
        if (!pool->closed && pool->free.size() < pool->max_free) {
            b->refs.store(1, std::memory_order_relaxed);
            pool->free.push_back(b);  // capacity reserved: no allocation
            return;
        }
    }
    delete b;
}

}  // namespace

// ---------------------------------------------------------------------------------

FrameRef::FrameRef(const FrameRef& o) noexcept : b_(o.b_) {
    if (b_) b_->refs.fetch_add(1, std::memory_order_relaxed);
}

FrameRef& FrameRef::operator=(const FrameRef& o) noexcept {
    if (this != &o) {
        if (o.b_) o.b_->refs.fetch_add(1, std::memory_order_relaxed);
        release(b_);
        b_ = o.b_;
    }
    return *this;
}

FrameRef& FrameRef::operator=(FrameRef&& o) noexcept {
    if (this != &o) {
        release(b_);
        b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
}

FrameRef::~FrameRef() { release(b_); }

const std::uint8_t* FrameRef::data() const { return b_ ? b_->mem : nullptr; }
std::size_t FrameRef::size() const { return b_ ? b_->size : 0; }
long FrameRef::use_count() const { return b_ ? b_->refs.load() : 0; }

WritableFrame& WritableFrame::operator=(WritableFrame&& o) noexcept {
    if (this != &o) {
        release(b_);
        b_ = std::exchange(o.b_, nullptr);
    }
    return *this;
}

WritableFrame::~WritableFrame() { release(b_); }
std::uint8_t* WritableFrame::data() { return b_ ? b_->mem : nullptr; }
std::size_t WritableFrame::size() const { return b_ ? b_->size : 0; }
FrameRef WritableFrame::freeze() && { return FrameRef(std::exchange(b_, nullptr)); }

FramePool::FramePool(std::size_t max_free, std::size_t idle_window) : core_(std::make_shared<Core>()) {
    core_->max_free = max_free;
    core_->idle_window = idle_window;
    core_->free.reserve(max_free);
}

FramePool::~FramePool() {
    std::vector<FrameRef::Buffer*> idle;
    {
        std::lock_guard lk(core_->mu);
        core_->closed = true;
        idle.swap(core_->free);
    }
    for (auto* b : idle) delete b;
}

WritableFrame FramePool::acquire(std::size_t bytes) {
    // Buffers let go here are freed outside the lock, at most this many at once (more
    // wait for the next window).
    std::array<FrameRef::Buffer*, 8> unneeded{};
    std::size_t n_unneeded = 0;
    FrameRef::Buffer* found = nullptr;
    {
        std::lock_guard lk(core_->mu);
        auto& f = core_->free;
        for (std::size_t i = f.size(); i-- > 0;) {
            if (f[i]->size == bytes) {
                found = f[i];
                f.erase(f.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
        if (!found && !f.empty()) {
            // A buffer of another size is not coming back into use: let one go.
            unneeded[n_unneeded++] = f.front();
            f.erase(f.begin());
        }
        if (core_->idle_window > 0) {
            core_->fewest_idle = std::min(core_->fewest_idle, found ? f.size() : 0);
            if (++core_->window_acquisitions >= core_->idle_window) {
                // The oldest idle buffers go: the steady flow takes the newest.
                const std::size_t n = std::min({core_->fewest_idle, f.size(), unneeded.size() - n_unneeded});
                for (std::size_t i = 0; i < n; ++i) unneeded[n_unneeded++] = f[i];
                f.erase(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(n));
                core_->window_acquisitions = 0;
                core_->fewest_idle = std::numeric_limits<std::size_t>::max();
            }
        }
    }
    for (std::size_t i = 0; i < n_unneeded; ++i) delete unneeded[i];
    if (found) return WritableFrame(found);
    auto* b = new FrameRef::Buffer(bytes);
    b->pool = core_;
    core_->allocations.fetch_add(1, std::memory_order_relaxed);
    return WritableFrame(b);
}

std::uint64_t FramePool::allocations() const { return core_->allocations.load(); }

void FramePool::drop_idle() {
    std::lock_guard lk(core_->mu);
    // Popped one by one, so the list keeps its reserved room.
    while (!core_->free.empty()) {
        delete core_->free.back();
        core_->free.pop_back();
    }
}

std::size_t FramePool::idle() const {
    std::lock_guard lk(core_->mu);
    return core_->free.size();
}

FrameRef frame_from_bytes(const std::uint8_t* data, std::size_t size) {
    auto* b = new FrameRef::Buffer(size);
    if (size) std::memcpy(b->mem, data, size);
    return FrameRef(b);
}

// ---------------------------------------------------------------------------------
// FrameChannel

// One slot past the largest capacity: frames fill at most `capacity` of them, and the
// message that the stream stopped takes a slot whatever the frames hold. A capture run
// that falls behind drops pictures, never the news that the stream ended (it would wait
// for pictures that no longer come).
constexpr std::size_t kChannelSlots = FrameChannel::kMaxCapacity + 1;

struct FrameChannel::Core {
    std::mutex mu;
    std::condition_variable cv;
    std::array<StreamMessage, kChannelSlots> ring;
    std::size_t head = 0;
    std::size_t count = 0;
    std::size_t capacity = 3;
    bool sender_alive = true;
    bool receiver_alive = true;
};

std::pair<FrameChannel::Sender, FrameChannel::Receiver> FrameChannel::make(std::size_t capacity) {
    auto core = std::make_shared<Core>();
    core->capacity = std::clamp<std::size_t>(capacity, 1, kMaxCapacity);
    Sender s;
    s.core_ = core;
    Receiver r;
    r.core_ = core;
    return {std::move(s), std::move(r)};
}

FrameChannel::Sender& FrameChannel::Sender::operator=(Sender&& o) noexcept {
    if (this != &o) {
        Sender gone(std::move(*this));
        core_ = std::move(o.core_);
    }
    return *this;
}

FrameChannel::Sender::~Sender() {
    if (!core_) return;
    {
        std::lock_guard lk(core_->mu);
        core_->sender_alive = false;
    }
    core_->cv.notify_all();
}

SendResult FrameChannel::Sender::try_send(StreamMessage&& m) {
    if (!core_) return SendResult::Disconnected;
    {
        std::lock_guard lk(core_->mu);
        if (!core_->receiver_alive) return SendResult::Disconnected;
        const std::size_t room = m.kind == StreamMessage::Kind::Stopped ? kChannelSlots : core_->capacity;
        if (core_->count >= room) return SendResult::Full;
        core_->ring[(core_->head + core_->count) % kChannelSlots] = std::move(m);
        ++core_->count;
    }
    core_->cv.notify_one();
    return SendResult::Sent;
}

FrameChannel::Receiver& FrameChannel::Receiver::operator=(Receiver&& o) noexcept {
    if (this != &o) {
        Receiver gone(std::move(*this));
        core_ = std::move(o.core_);
    }
    return *this;
}

FrameChannel::Receiver::~Receiver() {
    if (!core_) return;
    std::array<StreamMessage, kChannelSlots> dropped;
    {
        std::lock_guard lk(core_->mu);
        core_->receiver_alive = false;
        for (std::size_t i = 0; i < core_->count; ++i)
            dropped[i] = std::move(core_->ring[(core_->head + i) % kChannelSlots]);
        core_->count = 0;
    }
}

FrameChannel::Receiver::Status FrameChannel::Receiver::recv_for(std::chrono::nanoseconds timeout,
                                                                StreamMessage& out) {
    if (!core_) return Status::Closed;
    std::unique_lock lk(core_->mu);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (core_->count == 0) {
        if (!core_->sender_alive) return Status::Closed;
        if (core_->cv.wait_until(lk, deadline) == std::cv_status::timeout && core_->count == 0)
            return core_->sender_alive ? Status::Timeout : Status::Closed;
    }
    out = std::move(core_->ring[core_->head]);
    core_->ring[core_->head] = StreamMessage{};
    core_->head = (core_->head + 1) % kChannelSlots;
    --core_->count;
    return Status::Message;
}

std::size_t FrameChannel::Receiver::queued() const {
    if (!core_) return 0;
    std::lock_guard lk(core_->mu);
    return core_->count;
}

}  // namespace vantle::capture
