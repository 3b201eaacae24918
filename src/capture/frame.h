// One captured picture on its way from capture to the encoders, the shared buffers it
// lives in, and the bounded channel that carries it.
//
// Picture memory is reference counted and recycled: a `FramePool` hands out writable
// buffers, a writer freezes one into an immutable `FrameRef`, and when the last
// reference goes the memory returns to its pool for the next frame of the same size.
// In the steady state no frame allocates.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vantle::capture {

class FramePool;

// An immutable, shared picture buffer. Copying shares; nobody writes after freezing.
class FrameRef {
public:
    FrameRef() = default;
    FrameRef(const FrameRef& o) noexcept;
    FrameRef(FrameRef&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    FrameRef& operator=(const FrameRef& o) noexcept;
    FrameRef& operator=(FrameRef&& o) noexcept;
    ~FrameRef();

    const std::uint8_t* data() const;
    std::size_t size() const;
    explicit operator bool() const { return b_ != nullptr; }
    // References to this buffer (for tests of sharing).
    long use_count() const;
    bool same_buffer(const FrameRef& o) const { return b_ == o.b_; }

    struct Buffer;

private:
    friend class WritableFrame;
    friend FrameRef frame_from_bytes(const std::uint8_t* data, std::size_t size);
    explicit FrameRef(Buffer* b) : b_(b) {}
    Buffer* b_ = nullptr;
};

// A buffer being written by its only owner.
class WritableFrame {
public:
    WritableFrame() = default;
    WritableFrame(WritableFrame&& o) noexcept : b_(std::exchange(o.b_, nullptr)) {}
    WritableFrame& operator=(WritableFrame&& o) noexcept;
    WritableFrame(const WritableFrame&) = delete;
    WritableFrame& operator=(const WritableFrame&) = delete;
    ~WritableFrame();

    std::uint8_t* data();
    std::size_t size() const;
    explicit operator bool() const { return b_ != nullptr; }
    // Hands the buffer over as an immutable shared picture.
    FrameRef freeze() &&;

private:
    friend class FramePool;
    explicit WritableFrame(FrameRef::Buffer* b) : b_(b) {}
    FrameRef::Buffer* b_ = nullptr;
};

// Recycles picture buffers. Buffers may outlive the pool object (they then free
// themselves); a pool keeps at most `max_free` idle buffers.
//
// Idle buffers that no acquisition needed over `idle_window` acquisitions in a row are
// freed: a burst (a consumer that fell behind for a moment) leaves no pictures idle for
// good, while the buffers the steady flow takes in turn stay (it allocates nothing).
class FramePool {
public:
    // One second and more of pictures at the highest frame rates.
    static constexpr std::size_t kIdleWindow = 600;

    explicit FramePool(std::size_t max_free = 8, std::size_t idle_window = kIdleWindow);
    ~FramePool();
    FramePool(const FramePool&) = delete;
    FramePool& operator=(const FramePool&) = delete;

    // A buffer of exactly `bytes` bytes (contents unspecified).
    WritableFrame acquire(std::size_t bytes);
    // Buffers made since the pool was created (a steady state makes none).
    std::uint64_t allocations() const;
    // Frees the idle buffers now (buffers still in use come back as usual). For a pool
    // whose pictures are not being made for a while, so its memory does not sit idle.
    void drop_idle();
    // Idle buffers held for reuse.
    std::size_t idle() const;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// A buffer owned by no pool (tests, one-off pictures).
FrameRef frame_from_bytes(const std::uint8_t* data, std::size_t size);

// One captured 8-bit BGRA picture: rows top to bottom without gaps, width × 4 bytes
// each; width and height even and at least 2.
struct CapturedFrame {
    FrameRef pixels;
    std::uint64_t timestamp_ms = 0;  // presentation time on the host clock
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // Set in place of `pixels` when the picture went straight from the captured buffer
    // into the encoder's NV12 input (width × height × 3 / 2 bytes): the capture thread
    // asked for pictures of this size that need no shaping.
    FrameRef nv12{};
    // The black-frame sample of an NV12 picture, taken from the captured buffer.
    bool black = false;
    // The fourth byte of `pixels` is padding: the picture is opaque wherever alpha is
    // read (the video path ignores it).
    bool alpha_is_padding = false;
};

// The item of the frame channel.
struct StreamMessage {
    enum class Kind : std::uint8_t { Frame = 0, Stopped = 1 };
    Kind kind = Kind::Frame;
    CapturedFrame frame;  // Frame
    std::string reason;   // Stopped: why the stream ended
};

enum class SendResult { Sent, Full, Disconnected };

// The bounded frame channel (capacity 3 in use): one sending end (held by the capture
// output), one receiving end (held by the session). The sender never waits.
class FrameChannel {
public:
    static constexpr std::size_t kMaxCapacity = 8;
    struct Core;

    class Sender {
    public:
        Sender() = default;
        Sender(Sender&&) noexcept = default;
        Sender& operator=(Sender&& o) noexcept;
        Sender(const Sender&) = delete;
        Sender& operator=(const Sender&) = delete;
        ~Sender();
        SendResult try_send(StreamMessage&& m);
        explicit operator bool() const { return core_ != nullptr; }

    private:
        friend class FrameChannel;
        std::shared_ptr<Core> core_;
    };

    class Receiver {
    public:
        enum class Status { Message, Timeout, Closed };
        Receiver() = default;
        Receiver(Receiver&&) noexcept = default;
        Receiver& operator=(Receiver&& o) noexcept;
        Receiver(const Receiver&) = delete;
        Receiver& operator=(const Receiver&) = delete;
        ~Receiver();
        // Waits up to `timeout` (real time) for a message. A closed channel still hands
        // out what it holds before it answers Closed.
        Status recv_for(std::chrono::nanoseconds timeout, StreamMessage& out);
        std::size_t queued() const;
        explicit operator bool() const { return core_ != nullptr; }

    private:
        friend class FrameChannel;
        std::shared_ptr<Core> core_;
    };

    static std::pair<Sender, Receiver> make(std::size_t capacity);
};

}  // namespace vantle::capture
