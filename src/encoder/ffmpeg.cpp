/*
 * Encodes a recording by piping raw pictures through a child process and pairing the H.264 units
 * that come back with the time stamps of the pictures sent. A call to encode writes one NV12
 * picture to the child's standard input and queues its time stamp. The reader thread cuts the
 * output into messages for a shared channel, and take_over() moves them into the encoder's own
 * queues. A second thread files standard-error lines for selection and diagnostics to read.
 * Pairing is purely by order, so it relies on one unit coming out for each picture, in input
 * order. flush() has to come before stop(), which throws away whatever was not taken over.
 */
#include "encoder/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <atomic>
#include <deque>
#include <mutex>

#include "core/child_job.h"
#include "encoder/convert.h"
#include "encoder/nal_parser.h"
#include "core/perf.h"
#include "util/atomic_file.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/fd_io.h"

namespace vantle {
namespace {

constexpr std::size_t kHistoryLines = 64;
constexpr std::size_t kReadPiece = 64 * 1024;
constexpr std::size_t kStderrBuffer = 8 * 1024;
// A standard-error line longer than this keeps only its beginning (a child that never
// writes a line feed cannot make the daemon hold its whole output).
constexpr std::size_t kMaxStderrLine = 64 * 1024;
// The pipes are widened so that a whole picture (or several) fits without the writer
// waiting on every 64 KiB; the system caps it (pipe-max-size), and a refusal is harmless.
constexpr int kPipeBytes = 1 << 20;

// Compared with a lower-cased copy of the line, so an entry with a capital letter would never
// match.
const char* const kFatalPhrases[] = {
    "cannot load",
    "error while opening encoder",
    "could not open encoder",
    "no nvenc capable",
    "no capable devices",
    "device creation failed",
    "error initializing an mfx session",
    "amf failed to initialise",
};

// A first-in first-out queue over a vector that grows by doubling and never shrinks:
// no allocation once it has reached its working size.
template <class T>
class Fifo {
public:
    bool empty() const { return count_ == 0; }
    std::size_t size() const { return count_; }
    // The slot count is 0 or a power of two, which lets the mask stand in for a modulo: with 16
    // slots, head_ 14 and count_ 3, the new value goes to 17 & 15 = slot 1. A queue without slots
    // has count_ equal to size 0, so it grows before the mask is used.
    void push(T v) {
        if (count_ == slots_.size()) grow();
        slots_[(head_ + count_) & (slots_.size() - 1)] = std::move(v);
        ++count_;
    }
    // The queue must not be empty: count_ would wrap below zero. Callers test empty() first.
    T pop() {
        T v = std::move(slots_[head_]);
        slots_[head_] = T();
        head_ = (head_ + 1) & (slots_.size() - 1);
        --count_;
        return v;
    }
    void clear() {
        while (!empty()) pop();
    }

private:
    // Unrolls the ring so that the oldest value lands in slot 0: with 16 full slots and head_ 5,
    // value 11 comes from slot 0 and goes to slot 11. The first growth gives 16 slots and later
    // ones double, which keeps the size a power of two for the masks.
    void grow() {
        std::vector<T> next(std::max<std::size_t>(16, slots_.size() * 2));
        for (std::size_t i = 0; i < count_; ++i) next[i] = std::move(slots_[(head_ + i) & (slots_.size() - 1)]);
        slots_ = std::move(next);
        head_ = 0;
    }
    std::vector<T> slots_;
    std::size_t head_ = 0, count_ = 0;
};

// `keyframe` has a meaning for an access unit alone, and End carries no bytes.
struct Message {
    enum class Kind { AccessUnit, Sps, Pps, End };
    Kind kind = Kind::End;
    std::vector<std::uint8_t> bytes;
    bool keyframe = false;
};

// The unbounded channel from the reader thread. Sends after the encoder is gone are
// dropped.
struct Channel {
    std::mutex mu;
    std::vector<Message> inbox;
    // Set under `mu` by stop(). The reader thread shares ownership of the channel and can outlive
    // the encoder; without this flag its messages would pile up with nobody to take them.
    bool receiver_gone = false;

    void send(Message m) {
        std::lock_guard lock(mu);
        if (!receiver_gone) inbox.push_back(std::move(m));
    }
};

// `mu` guards `lines`, while `read_mu` guards the reading and `fd`. The standard-error thread
// takes `mu` while it holds `read_mu`, so code that needs both must lock them in that order.
struct History {
    std::mutex mu;
    std::deque<std::string> lines;
    std::atomic<bool> finished{false};
    // Held by the standard-error thread while it reads and files what the pipe holds, so
    // that under it "nothing unread in the pipe" means every line the child wrote so far
    // is in `lines`. Never held while a line goes to the daemon's standard error, which
    // can block. `fd` is the pipe's read end, -1 once the thread closed it.
    std::mutex read_mu;
    int fd = -1;

    // Returns a copy, so callers search or join the lines without holding up the thread that files
    // them.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mu);
        return {lines.begin(), lines.end()};
    }
};

// Runs on the reader thread. The parameter sets arrive as borrowed spans and are copied, because
// the message outlives the callback; an access unit is handed over by move.
struct ReaderSink final : AnnexBSplitter::Sink {
    Channel& channel;
    explicit ReaderSink(Channel& c) : channel(c) {}
    void on_sps(std::span<const std::uint8_t> nal) override {
        channel.send({Message::Kind::Sps, {nal.begin(), nal.end()}, false});
    }
    void on_pps(std::span<const std::uint8_t> nal) override {
        channel.send({Message::Kind::Pps, {nal.begin(), nal.end()}, false});
    }
    void on_access_unit(std::vector<std::uint8_t>&& data, bool keyframe) override {
        channel.send({Message::Kind::AccessUnit, std::move(data), keyframe});
    }
};

// Sends End last on either way out, after whatever the splitter still gives up, so a receiver that
// has seen End has every earlier message too.
void reader_thread(int fd, Channel& channel) {
    ReaderSink sink(channel);
    AnnexBSplitter splitter(sink);
    bool at_end = false;
    while (true) {
        // The read goes straight into the splitter's own buffer, and commit() then says how much
        // of that room was filled.
        auto room = splitter.write_space(kReadPiece);
        const ssize_t n = ::read(fd, room.data(), std::min(room.size(), kReadPiece));
        if (n > 0) {
            splitter.commit(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A real end of output and a read error part here: the first leads to finish(), the second
        // to flush_pending().
        if (n == 0) {
            at_end = true;
        } else {
            write_stderr_line("[vantle/ffmpeg] stdout read error: " + errno_text(errno));
        }
        break;
    }
    if (at_end) splitter.finish();
    else splitter.flush_pending();
    channel.send({Message::Kind::End, {}, false});
}

// Reads the child's standard error until it ends (or a line is not UTF-8), files each
// line in `history`, then closes the pipe and marks the history finished. Every line is
// also written to the daemon's standard error, but only with `read_mu` released: that
// write blocks while nobody reads the daemon's standard error (a UI that stopped
// reading), and the encoder selection waits for `read_mu`.
void stderr_thread(OwnedFd& err, const std::string& codec, History& history) {
    const int fd = err.get();
    std::string line;
    char buf[kStderrBuffer];
    std::vector<std::string> to_write;  // filed, not yet written
    // Files one line without its line feed and returns false when it is not UTF-8. One trailing
    // carriage return is dropped and blank lines are not kept. Past 64 lines the oldest goes.
    // Echoing is only queued in `to_write`, because this mostly runs with `read_mu` held.
    auto file = [&](std::string& l) -> bool {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (!text::is_valid_utf8(l)) return false;
        if (!text::trim(l).empty()) {
            to_write.push_back(fmt::format("[vantle/ffmpeg/{}] {}", codec, l));
            std::lock_guard lock(history.mu);
            if (history.lines.size() >= kHistoryLines) history.lines.pop_front();
            history.lines.push_back(l);
        }
        l.clear();
        return true;
    };
    auto write_filed = [&] {
        for (const auto& l : to_write) write_stderr_line(l);
        to_write.clear();
    };
    // Non-blocking reads under `read_mu` once the pipe is readable: see History.
    const int flags = ::fcntl(fd, F_GETFL);
    // The inner loop reads until EAGAIN. With a blocking descriptor its last read would sleep
    // while holding `read_mu`, and stderr_caught_up() would sleep with it.
    if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    bool ended = false, unreadable = false;
    while (!ended && !unreadable) {
        pollfd readable{fd, POLLIN, 0};
        // Waits without a time limit, but before `read_mu` is taken, so a quiet child does not
        // keep others from the lock.
        const int ready = ::poll(&readable, 1, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        {
            std::lock_guard reading(history.read_mu);
            while (!unreadable) {
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n < 0 && errno == EINTR) continue;
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
                // Zero means that the last writer closed the pipe; any error not handled above
                // ends the reading in the same way.
                if (n <= 0) {
                    ended = true;
                    break;
                }
                std::size_t start = 0;
                for (std::size_t i = 0; i < static_cast<std::size_t>(n) && !unreadable; ++i) {
                    if (buf[i] != '\n') continue;
                    // Takes only what still fits under the cap: with 65,530 bytes already in
                    // `line` and 100 more before the line feed, 6 are added and 94 dropped. The
                    // inner min keeps the subtraction from wrapping.
                    line.append(buf + start,
                                std::min(i - start, kMaxStderrLine - std::min(line.size(), kMaxStderrLine)));
                    start = i + 1;
                    unreadable = !file(line);
                }
                if (unreadable) break;
                const std::size_t rest = static_cast<std::size_t>(n) - start;
                // The piece after the last line feed stays in `line` and is continued by the next
                // read.
                line.append(buf + start, std::min(rest, kMaxStderrLine - std::min(line.size(), kMaxStderrLine)));
            }
        }
        write_filed();
    }
    // A last line without a line feed is filed before the history is marked finished, so whoever
    // sees `finished` can also see that line.
    if (!unreadable && !line.empty()) file(line);
    {
        // Forgetting the descriptor and closing it happen under one lock. Otherwise
        // stderr_caught_up() could query a number that is already closed, or that the system has
        // given to another file.
        std::lock_guard reading(history.read_mu);
        history.fd = -1;
        err.reset();
        history.finished = true;
    }
    write_filed();
}

// Only `channel_` and `history_` are shared with the two threads. The other members have no lock,
// so calls on one encoder must not overlap.
class FfmpegEncoderImpl final : public FfmpegEncoder {
public:
    // Expects even, non-zero sizes, as spawn_ffmpeg_encoder() passes them. NV12 takes one and a
    // half bytes a pixel: 1920x1080 gives 2,073,600 / 2 * 3 = 3,110,400 bytes.
    FfmpegEncoderImpl(FfmpegCodec codec, std::uint32_t fps, std::uint32_t w, std::uint32_t h, Child child,
                      std::shared_ptr<platform::Clock> clock)
        : codec_(codec),
          frame_ms_(frame_duration_for_fps(fps)),
          w_(w),
          h_(h),
          child_(std::move(child)),
          clock_(std::move(clock)),
          channel_(std::make_shared<Channel>()),
          history_(std::make_shared<History>()),
          nv12_bytes_(std::size_t(w) * h / 2 * 3) {
        // Held apart from the child so that flush() and stop() can close it alone, which is how
        // the child learns that no more pictures come.
        stdin_ = std::move(child_.stdin_pipe());
    }

    ~FfmpegEncoderImpl() override { stop(); }

    // Runs once, before the first picture. The threads capture shared pointers and never `this`,
    // which is what lets stop() detach them.
    Status start_threads() {
        auto out = std::make_shared<OwnedFd>(std::move(child_.stdout_pipe()));
        auto err = std::make_shared<OwnedFd>(std::move(child_.stderr_pipe()));
        // The threads own their ends of the pipes and close them as they end.
        auto channel = channel_;
        auto reader = spawn_named_thread("vantle-ffmpeg-reader", [out, channel] {
            reader_thread(out->get(), *channel);
            out->reset();
        });
        if (!reader.ok()) return Err("spawn ffmpeg reader thread");
        reader_ = std::move(reader).value();
        auto history = history_;
        std::string codec(ffmpeg_codec_name(codec_));
        // Set before the thread starts: a later store could overwrite the -1 the thread leaves
        // when it ends.
        history->fd = err->get();
        auto errs = spawn_named_thread("vantle-ffmpeg-stderr",
                                       [err, history, codec] { stderr_thread(*err, codec, *history); });
        if (!errs.ok()) return Err("spawn ffmpeg stderr thread");
        stderr_ = std::move(errs).value();
        return Ok();
    }

    // -- VideoEncoder --------------------------------------------------------------------

    EncodeResult encode(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        if (bgra.size() != bgra_frame_bytes(w_, h_)) return Err(frame_size_mismatch(w_, h_, bgra.size()));
        {
            PerfStageTimer timer(PerfStage::BgraToNv12);
            auto st = bgra_to_nv12(bgra, w_, h_, converted_picture());
            if (!st.ok()) return Err("BGRA→NV12: " + st.error());
        }
        converted_ = true;
        return write_picture(pts_ms);
    }

    // Sends the kept NV12 picture again without converting, and compares only the size, so the
    // caller must pass the same picture as last time. After a picture came in as NV12, or before
    // the first conversion, it falls back to encode().
    EncodeResult encode_repeat(std::span<const std::uint8_t> bgra, std::int64_t pts_ms) override {
        if (bgra.size() == bgra_frame_bytes(w_, h_) && converted_) return write_picture(pts_ms);
        return encode(bgra, pts_ms);
    }

    bool takes_nv12() const override { return true; }

    EncodeResult encode_nv12(std::span<const std::uint8_t> nv12, std::int64_t pts_ms) override {
        if (nv12.size() != nv12_bytes_)
            return Err(fmt::format("frame size mismatch: encoder={}x{} (expected {} NV12 bytes), got {} bytes", w_,
                                   h_, nv12_bytes_, nv12.size()));
        // The converted picture kept here is no longer the last one sent, nor needed
        // while pictures come converted: its memory goes (a BGRA picture makes it again).
        converted_ = false;
        // Swapping with an empty vector gives the memory back; clear() would keep the capacity.
        if (!nv12_.empty()) std::vector<std::uint8_t>().swap(nv12_);
        return write_picture(pts_ms, nv12);
    }

    bool accepts_padded_frames() const override { return true; }

    // A picture's access unit is known whole once the next one begins: the last one sent
    // comes out only after another picture.
    EncodeResult take_ready() override {
        // Does not wait: it hands out at most one frame from what the reader has sent so far, and
        // an empty result is not an error.
        take_over();
        if (finished_.empty() || pending_pts_.empty()) return std::optional<EncodedFrame>();
        return std::optional<EncodedFrame>(make_frame());
    }

    // Closing standard input makes the child finish its stream. Messages are then collected every
    // 10 ms until End arrives or 2 s have passed. Later pictures are refused, since standard input
    // stays closed.
    std::vector<EncodedFrame> flush() override {
        stdin_.reset();
        const auto deadline = clock_->now() + std::chrono::seconds(2);
        while (true) {
            // Comes before the deadline test, so units that arrived during the last sleep are
            // still taken.
            take_over();
            if (ended_ || clock_->now() >= deadline) break;
            clock_->sleep_for(std::chrono::milliseconds(10));
        }
        std::vector<EncodedFrame> out;
        while (!finished_.empty() && !pending_pts_.empty()) out.push_back(make_frame());
        // Units left without a time stamp cannot become frames and are dropped.
        finished_.clear();
        return out;
    }

    std::uint64_t frame_duration_ms() const override { return frame_ms_; }
    std::uint32_t width() const override { return w_; }
    std::uint32_t height() const override { return h_; }
    // Empty until a take_over() has met a parameter set; a newer one replaces the older.
    std::optional<std::vector<std::uint8_t>> sps() const override { return sps_; }
    std::optional<std::vector<std::uint8_t>> pps() const override { return pps_; }
    std::string_view name() const override {
        switch (codec_) {
            case FfmpegCodec::H264Nvenc: return "ffmpeg/h264_nvenc";
            case FfmpegCodec::H264Amf: return "ffmpeg/h264_amf";
            case FfmpegCodec::H264Qsv: return "ffmpeg/h264_qsv";
            case FfmpegCodec::Libx264: return "ffmpeg/libx264";
            case FfmpegCodec::H264VideoToolbox: return "ffmpeg/h264_videotoolbox";
        }
        return "ffmpeg/libx264";
    }
    std::optional<std::string> diagnostics() const override {
        const auto lines = history_->snapshot();
        if (lines.empty()) return std::nullopt;
        std::string joined;
        for (const auto& l : lines) {
            if (!joined.empty()) joined += '\n';
            joined += l;
        }
        return fmt::format("ffmpeg ({}) recent stderr:\n{}", ffmpeg_codec_name(codec_), joined);
    }

    // -- FfmpegEncoder -------------------------------------------------------------------

    FfmpegCodec codec() const override { return codec_; }
    pid_t child_pid() const override { return child_.pid(); }

    // The exit is remembered because the child is reaped once: later calls answer from `exited_`,
    // and stop() neither waits for nor kills a process that is gone.
    Result<bool> child_exited() override {
        if (exited_) return true;
        auto r = child_.try_wait();
        if (!r.ok()) return Err(r.error());
        if (r->has_value()) exited_ = true;
        return exited_;
    }

    std::string last_stderr_line() const override {
        std::lock_guard lock(history_->mu);
        return history_->lines.empty() ? std::string("no output") : history_->lines.back();
    }

    // Looks only at the lines still kept, so a fatal line pushed out by 64 newer ones is no longer
    // found.
    std::optional<std::string> fatal_stderr_line() const override {
        return find_fatal_stderr_line(history_->snapshot());
    }

    bool stdin_closed() const override { return !stdin_.valid(); }

    // Queues no time stamp. The unit a probe yields shows up in the count from take_over(), but
    // take_ready() returns nothing while no time stamp is waiting.
    Status write_probe_picture() override { return write_all(); }

    // Swaps the whole inbox out, so the reader is held up only for the swap and not while the
    // messages are sorted.
    std::size_t take_over() override {
        {
            std::lock_guard lock(channel_->mu);
            scratch_.swap(channel_->inbox);
        }
        for (auto& m : scratch_) {
            switch (m.kind) {
                case Message::Kind::AccessUnit:
                    finished_.push({std::move(m.bytes), m.keyframe});
                    break;
                case Message::Kind::Sps:
                    sps_ = std::move(m.bytes);
                    break;
                case Message::Kind::Pps:
                    pps_ = std::move(m.bytes);
                    break;
                case Message::Kind::End:
                    ended_ = true;
                    break;
            }
        }
        // Must be empty before the next swap, which makes this vector the reader's inbox;
        // leftovers would be delivered a second time. Clearing keeps the capacity, so the two
        // vectors take turns without allocating anew.
        scratch_.clear();
        return finished_.size();
    }

    bool output_ended() const override { return ended_; }
    bool stderr_finished() const override { return history_->finished; }

    // Taking `read_mu` waits out a read in progress, so an empty pipe then means that its lines
    // are filed. When the pipe cannot be queried the answer is true, so that a caller waiting for
    // it is not held forever.
    bool stderr_caught_up() const override {
        if (history_->finished) return true;
        std::lock_guard reading(history_->read_mu);
        if (history_->fd < 0) return true;
        int unread = 0;
        if (::ioctl(history_->fd, FIONREAD, &unread) != 0) return true;
        if (unread != 0) return false;
        // Every writer gone: the thread is about to read the end and file a last line
        // that had no line break.
        pollfd hung{history_->fd, POLLIN, 0};
        // Polls without waiting. POLLHUP is reported without being asked for, and with nothing
        // unread it means the end is still to be read by the thread.
        return !(::poll(&hung, 1, 0) == 1 && (hung.revents & POLLHUP));
    }

    // Closes standard input first so that the child can end by itself, and kills it only when 2 s
    // were not enough.
    void stop() override {
        if (stopped_) return;
        stopped_ = true;
        stdin_.reset();
        if (child_.pid() > 0 && !exited_) {
            auto r = child_.wait_until(clock_->now() + std::chrono::seconds(2), *clock_);
            // Ended, or the wait failed: either way no more waiting.
            if (!r.ok() || r->has_value()) exited_ = true;
            if (!exited_) {
                (void)child_.kill(SIGKILL);
                (void)child_.wait();
                exited_ = true;
            }
        }
        {
            // The flag and the clearing share one lock, so a message is either cleared here or
            // refused by send().
            std::lock_guard lock(channel_->mu);
            channel_->receiver_gone = true;
            channel_->inbox.clear();
        }
        // Detached rather than joined: the threads run until their pipes end, which can take as
        // long as some process holds the write ends, and the standard-error thread can also block
        // while echoing. They own what they use.
        reader_.detach();
        stderr_.detach();
    }

private:
    struct Unit {
        std::vector<std::uint8_t> bytes;
        bool keyframe = false;
    };

    // The picture converted here from BGRA (zeros until the first conversion). Made at
    // its first use: an encoder fed NV12 pictures never needs it.
    std::vector<std::uint8_t>& converted_picture() {
        // Also makes the buffer again after encode_nv12() has released it.
        if (nv12_.empty()) nv12_.assign(nv12_bytes_, 0);
        return nv12_;
    }

    Status write_all() { return write_all(converted_picture()); }
    Status write_all(std::span<const std::uint8_t> picture) {
        // Qualified because the member functions of the same name hide the free one. An error code
        // of 0 means that the write stopped short without a system error.
        const auto w = ::vantle::write_all(stdin_.get(), picture.data(), picture.size());
        if (w.ok()) return Ok();
        if (w.error != 0) return Err("write to ffmpeg stdin: " + errno_text(w.error));
        return Err("write to ffmpeg stdin: failed to write whole buffer");
    }

    EncodeResult write_picture(std::int64_t pts_ms) { return write_picture(pts_ms, converted_picture()); }
    // The time stamp is queued only after the whole picture is written, so a failed write leaves
    // none behind to shift later pairs. With pictures stamped 0 and 33, the first call normally
    // returns nothing and the second can return the unit stamped 0.
    EncodeResult write_picture(std::int64_t pts_ms, std::span<const std::uint8_t> picture) {
        if (ended_) return Err("ffmpeg encoder exited unexpectedly");
        if (!stdin_.valid()) return Err("ffmpeg stdin closed");
        {
            PerfStageTimer timer(PerfStage::PipeWrite);
            VANTLE_TRY(write_all(picture));
        }
        pending_pts_.push(pts_ms);
        take_over();
        // At most one frame leaves per call, even when several are finished; the rest wait for
        // later calls, take_ready() or flush().
        if (finished_.empty() || pending_pts_.empty()) return std::optional<EncodedFrame>();
        return std::optional<EncodedFrame>(make_frame());
    }

    // Both queues must hold something. The oldest unit gets the oldest time stamp, which is right
    // only while the child does not reorder pictures.
    EncodedFrame make_frame() {
        Unit u = finished_.pop();
        EncodedFrame f;
        f.data = std::move(u.bytes);
        f.pts_ms = pending_pts_.pop();
        f.duration_ms = frame_ms_;
        f.keyframe = u.keyframe;
        return f;
    }

    FfmpegCodec codec_;
    std::uint64_t frame_ms_;
    std::uint32_t w_, h_;
    Child child_;
    std::shared_ptr<platform::Clock> clock_;
    std::shared_ptr<Channel> channel_;
    std::shared_ptr<History> history_;
    OwnedFd stdin_;
    Thread reader_, stderr_;
    std::size_t nv12_bytes_;
    std::vector<std::uint8_t> nv12_;
    std::vector<Message> scratch_;
    Fifo<std::int64_t> pending_pts_;
    Fifo<Unit> finished_;
    std::optional<std::vector<std::uint8_t>> sps_, pps_;
    // Set by a successful conversion and cleared by encode_nv12(); it tells encode_repeat()
    // whether the kept picture can be sent again.
    bool converted_ = false;
    // Changes only when take_over() meets End, so it can lag behind the reader thread.
    bool ended_ = false;
    bool exited_ = false;
    bool stopped_ = false;
};

}  // namespace

std::string_view ffmpeg_codec_name(FfmpegCodec codec) {
    switch (codec) {
        case FfmpegCodec::H264Nvenc: return "h264_nvenc";
        case FfmpegCodec::H264Amf: return "h264_amf";
        case FfmpegCodec::H264Qsv: return "h264_qsv";
        case FfmpegCodec::Libx264: return "libx264";
        case FfmpegCodec::H264VideoToolbox: return "h264_videotoolbox";
    }
    return "libx264";
}

std::optional<std::vector<std::string>> ffmpeg_encoder_args(FfmpegCodec codec, std::uint32_t fps,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t bitrate_kbps) {
    if (codec != FfmpegCodec::Libx264 && codec != FfmpegCodec::H264VideoToolbox) return std::nullopt;
    const std::string size = fmt::format("{}x{}", width, height);
    const std::string rate = std::to_string(fps);
    const std::string bits = fmt::format("{}k", bitrate_kbps);
    // Widened to 64 bits before doubling, then capped at the 32-bit maximum: 6000 gives "12000k",
    // while 3,000,000,000 would give 6,000,000,000 and becomes 4294967295.
    const std::uint64_t doubled = std::min<std::uint64_t>(std::uint64_t(bitrate_kbps) * 2, 4294967295u);
    const std::string buffer = fmt::format("{}k", doubled);
    // These options describe the input and must stand before "-i". Raw video has no header, so the
    // child learns pixel format, size and rate only from here; a wrong size would make it cut the
    // byte stream at the wrong places.
    std::vector<std::string> a = {"-hide_banner", "-loglevel", "error", "-f",   "rawvideo", "-pix_fmt", "nv12",
                                  "-s",           size,        "-r",    rate,   "-i",       "pipe:0"};
    if (codec == FfmpegCodec::H264VideoToolbox) {
        // "-allow_sw 0" refuses the software fallback. "-bf 0" rules out B-frames, which would
        // bring units out in another order than the time stamps were queued.
        a.insert(a.end(), {"-c:v", "h264_videotoolbox", "-allow_sw", "0", "-realtime", "1", "-b:v", bits,
                           "-maxrate", bits, "-g", rate, "-bf", "0", "-profile:v", "high"});
    } else {
        // "-g" and "-keyint_min" both equal the frame rate, so at 30 fps key frames come 30
        // pictures apart, one a second. B-frames are off here too, for the same pairing by order.
        a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-tune", "zerolatency", "-b:v", bits,
                           "-maxrate", bits, "-bufsize", buffer, "-g", rate, "-keyint_min", rate, "-bf", "0",
                           "-profile:v", "high"});
    }
    // Output options, so they follow the input. "-f h264" writes the bare stream the splitter
    // reads, and "-flush_packets 1" pushes each packet out at once instead of letting it wait in a
    // buffer.
    a.insert(a.end(), {"-f", "h264", "-flush_packets", "1", "pipe:1"});
    return a;
}

// Lines are the outer loop, so the oldest matching line wins, whatever the order of the phrases.
std::optional<std::string> find_fatal_stderr_line(const std::vector<std::string>& history) {
    for (const auto& line : history) {
        const std::string lower = text::ascii_lower(line);
        for (const char* phrase : kFatalPhrases) {
            if (lower.find(phrase) != std::string::npos) return line;
        }
    }
    return std::nullopt;
}

Result<std::unique_ptr<FfmpegEncoder>> spawn_ffmpeg_encoder(const std::filesystem::path& program,
                                                            FfmpegCodec codec, std::uint32_t fps,
                                                            std::uint32_t width, std::uint32_t height,
                                                            std::uint32_t bitrate_kbps,
                                                            std::shared_ptr<platform::Clock> clock) {
    // Clearing the lowest bit turns 1921x1081 into 1920x1080 and a size of 1 into 0, which is
    // refused below. The even sizes are used from here on, so callers must send pictures of that
    // size.
    const std::uint32_t w = even_size(width), h = even_size(height);
    if (w == 0 || h == 0) return Err(fmt::format("invalid encoder dimensions {}x{}", w, h));
    const std::string codec_name(ffmpeg_codec_name(codec));
    auto args = ffmpeg_encoder_args(codec, fps, w, h, bitrate_kbps);
    if (!args) return Err(fmt::format("spawn ffmpeg ({}): no command line for this encoder", codec_name));

    ChildCommand cmd(program);
    cmd.args(*args);
    clean_child_env(cmd);
    cmd.set_stdin(ChildStdio::piped()).set_stdout(ChildStdio::piped()).set_stderr(ChildStdio::piped());
    auto spawned = cmd.guarded().spawn();
    if (!spawned.ok()) return Err(fmt::format("spawn ffmpeg ({}): {}", codec_name, spawned.error()));
    Child child = std::move(spawned).value();
    if (!child.stdin_pipe().valid()) return Err("ffmpeg stdin missing");
    if (!child.stdout_pipe().valid()) return Err("ffmpeg stdout missing");
    if (!child.stderr_pipe().valid()) return Err("ffmpeg stderr missing");
    (void)::fcntl(child.stdin_pipe().get(), F_SETPIPE_SZ, kPipeBytes);
    (void)::fcntl(child.stdout_pipe().get(), F_SETPIPE_SZ, kPipeBytes);

    auto enc = std::make_unique<FfmpegEncoderImpl>(codec, fps, w, h, std::move(child), std::move(clock));
    // On failure `enc` is destroyed on return, and its destructor runs stop(), which ends the
    // child that was already started.
    VANTLE_TRY(enc->start_threads());
    return std::unique_ptr<FfmpegEncoder>(std::move(enc));
}

}  // namespace vantle
