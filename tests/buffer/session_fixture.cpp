/*
 * Builds finished buffer folders on disk for tests, holding known video or sound. A test first
 * makes its material, either split from a real H.264 stream or made of tiny placeholder frames or
 * a sine tone. It then hands this to one of the folder writers, which push it through the real
 * journal code in a scratch place and move the result under the process id and counter asked for.
 * Setup steps that fail throw, so a test doesn't go on with half a folder.
 */
#include "buffer/session_fixture.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <stdexcept>
#include <system_error>

#include "buffer/spill.h"
#include "core/recording_session.h"
#include "e2e/harness.h"
#include "encoder/nal_parser.h"
#include "pipeline/media_fixture.h"

namespace vantle::testing {

namespace fs = std::filesystem;

namespace {

// Gathers what the splitter reports. The first SPS and PPS win and later ones are dropped, while
// access units pile up in stream order, which the frame times are later worked out from.
struct Units : AnnexBSplitter::Sink {
    std::optional<Bytes> sps, pps;
    std::vector<std::pair<Bytes, bool>> units;
    void on_sps(std::span<const std::uint8_t> nal) override {
        if (!sps) sps = Bytes(nal.begin(), nal.end());
    }
    void on_pps(std::span<const std::uint8_t> nal) override {
        if (!pps) pps = Bytes(nal.begin(), nal.end());
    }
    void on_access_unit(std::vector<std::uint8_t>&& data, bool keyframe) override {
        units.emplace_back(std::move(data), keyframe);
    }
};

// Reports 2^40 bytes free whatever the path, so a fixture doesn't depend on how full the test
// machine's disk is.
SpillEnv roomy() {
    return SpillEnv{nullptr, [](const fs::path&) { return std::optional<std::uint64_t>(std::uint64_t(1) << 40); }};
}

SessionIdentity identity_of(const FixtureSession& s) {
    SessionIdentity id(s.id);
    id.game = s.game;
    id.exe = s.game + ".exe";
    id.started_at_ms = s.started_at_ms;
    id.fps = s.fps;
    return id;
}

// Writes through a journal in a scratch clip folder, then moves the finished folder to
// its place under the given process id. The references keep the spill session alive
// while the journal writes out, so nothing is deleted before the move.
template <class Fill>
fs::path write_folder(const fs::path& clip_folder, std::uint32_t pid, std::uint64_t counter,
                      const FixtureSession& session, JournalStream stream, Fill fill) {
    TempDir scratch;
    const auto id = identity_of(session);
    auto created = journal_create(scratch.path(), &id, stream, roomy());
    if (!created.ok()) throw std::runtime_error("journal_create: " + created.error());
    std::unique_ptr<SessionJournal> journal = std::move(created).value();
    // The path is copied out now because the journal that knows it is gone by the time of the
    // move.
    const fs::path from = journal->spill().session()->folder;
    std::vector<SpillRef> refs;
    fill(*journal, refs);
    // Destroying the journal comes before the move, so that nothing still writes through it while
    // its folder changes place.
    journal.reset();
    const fs::path to = spill_folder(clip_folder, pid, counter);
    fs::create_directories(to.parent_path());
    std::error_code ec;
    fs::rename(from, to, ec);
    // A rename can't cross file systems, and the scratch folder may lie on another one than the
    // clip folder; then the files are copied and the source removed.
    if (ec) {
        fs::copy(from, to, fs::copy_options::recursive);
        fs::remove_all(from);
    }
    refs.clear();
    return to;
}

}  // namespace

FixtureVideo h264_video(std::uint32_t seconds, std::uint32_t fps, std::uint32_t gop, std::uint32_t width,
                        std::uint32_t height) {
    const std::string& stream = h264_fixture(seconds, fps, gop, width, height);
    Units u;
    {
        AnnexBSplitter splitter(u, stream.size() + 16);
        splitter.feed(
            std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(stream.data()), stream.size()));
        // The last access unit has no following one to mark its end, so it needs this call before
        // the units are read.
        splitter.finish();
    }
    if (!u.sps || !u.pps || u.units.empty()) throw std::runtime_error("the H.264 fixture holds no picture");
    FixtureVideo v{*u.sps, *u.pps, width, height, {}};
    for (std::size_t i = 0; i < u.units.size(); ++i) {
        FixtureFrame f;
        f.data = std::move(u.units[i].first);
        f.keyframe = u.units[i].second;
        f.pts_ms = static_cast<std::int64_t>(i * 1000 / fps);
        // The duration is the distance to the next frame's rounded start, so frames join without
        // gaps and rounding never adds up. At 30 fps the starts are 0, 33, 66 and 100 ms, the
        // durations 33, 33 and 34. The frame rate must not be 0.
        f.duration_ms = static_cast<std::uint64_t>((i + 1) * 1000 / fps) - static_cast<std::uint64_t>(f.pts_ms);
        // The capture clock runs 5000 ms ahead of the pts, so a reader that mixes up the two gives
        // visibly different times.
        f.source_ms = f.pts_ms + 5000;
        v.frames.push_back(std::move(f));
    }
    return v;
}

// Makes frames that carry the right NAL type but no decodable picture. Each start is the sum of
// the durations before it, so a different last duration moves no other frame: three frames of 10
// ms with a last one of 50 start at 0, 10 and 20. The group length must not be 0.
FixtureVideo dummy_video(std::size_t count, std::uint64_t duration_ms, std::size_t gop,
                         std::optional<std::uint64_t> last_duration_ms) {
    FixtureVideo v{{0x67, 0x42, 0xc0, 0x1e}, {0x68, 0xce}, 64, 48, {}};
    std::int64_t pts = 0;
    for (std::size_t i = 0; i < count; ++i) {
        FixtureFrame f;
        f.keyframe = i % gop == 0;
        // A four-byte length of 2, then the NAL header (0x65 for a keyframe, 0x41 otherwise) and
        // the frame's index, which repeats after 256 frames.
        f.data = {0, 0, 0, 2, static_cast<std::uint8_t>(f.keyframe ? 0x65 : 0x41), static_cast<std::uint8_t>(i)};
        f.pts_ms = pts;
        f.duration_ms = (i + 1 == count && last_duration_ms) ? *last_duration_ms : duration_ms;
        f.source_ms = pts;
        pts += static_cast<std::int64_t>(f.duration_ms);
        v.frames.push_back(std::move(f));
    }
    return v;
}

// Gets the id of a process that has ended. The child leaves through _exit, so it runs none of the
// test program's exit handlers, and waiting for it reaps it: an unreaped child would still count
// as an existing process.
std::uint32_t dead_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return static_cast<std::uint32_t>(child);
}

// The folder name joins process id and counter, so process 41 with counter 2 gives "41-2".
fs::path spill_folder(const fs::path& clip_folder, std::uint32_t pid, std::uint64_t counter) {
    return clip_folder / kBufferFolderName / fmt::format("{}-{}", pid, counter);
}

fs::path write_video_folder(const fs::path& clip_folder, std::uint32_t pid, std::uint64_t counter,
                            const FixtureSession& session, const FixtureVideo& video,
                            const std::set<std::size_t>& new_segment_before) {
    return write_folder(clip_folder, pid, counter, session, JournalStream::Video,
                        [&](SessionJournal& j, std::vector<SpillRef>& refs) {
                            const std::optional<Bytes> sps = video.sps, pps = video.pps;
                            for (std::size_t i = 0; i < video.frames.size(); ++i) {
                                // Closing the open segment makes the frame at this index start a
                                // new one: with {3}, frame 2 ends a segment and frame 3 begins the
                                // next. Where no segment is open yet, the index does nothing.
                                if (new_segment_before.count(i) && j.spill().open_segment())
                                    (void)j.spill().close_segment();
                                const FixtureFrame& f = video.frames[i];
                                BufferedFrame b;
                                b.data = std::make_shared<const Bytes>(f.data);
                                b.pts_ms = f.pts_ms;
                                b.duration_ms = f.duration_ms;
                                b.source_ms = f.source_ms;
                                b.keyframe = f.keyframe;
                                auto r = journal_spill_frame(j, b, sps, pps, video.width, video.height);
                                if (!r.ok()) throw std::runtime_error("journal_spill_frame: " + r.error());
                                refs.push_back(std::move(r).value());
                            }
                        });
}

// Chunks are written with the start times given, so gaps between them are the caller's choice, and
// they all share one rate and channel count.
fs::path write_audio_folder(const fs::path& clip_folder, std::uint32_t pid, std::uint64_t counter,
                            const FixtureSession& session, JournalStream track, std::uint32_t rate,
                            std::uint16_t channels, const std::vector<FixtureChunk>& chunks) {
    return write_folder(clip_folder, pid, counter, session, track, [&](SessionJournal& j, std::vector<SpillRef>& refs) {
        for (const FixtureChunk& c : chunks) {
            auto r = journal_spill_chunk(j, c.samples, c.start_ms, SessionJournal::AudioFormat{rate, channels});
            if (!r.ok()) throw std::runtime_error("journal_spill_chunk: " + r.error());
            refs.push_back(std::move(r).value());
        }
    });
}

// A 440 Hz sine, interleaved with the same value in each channel. Part frames are dropped: 15 ms
// at 44100 Hz is 661 frames, or 1322 samples in stereo. The phase starts at 0 on each call.
std::vector<std::int16_t> tone(std::uint32_t rate, std::uint16_t channels, std::uint64_t ms) {
    const std::size_t frames = static_cast<std::size_t>(rate * ms / 1000);
    std::vector<std::int16_t> out;
    out.reserve(frames * channels);
    for (std::size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(8000 * std::sin(2 * M_PI * 440.0 * double(i) / double(rate)));
        for (std::uint16_t c = 0; c < channels; ++c) out.push_back(v);
    }
    return out;
}

}  // namespace vantle::testing
