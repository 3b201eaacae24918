/*
 * Turns a clip's speech into a stored list of words by running two external programs in turn.
 * `handle_transcribe_clip` checks the request, claims the one job slot and calls
 * `run_transcription`, which hands data on through files in a work folder: the clip becomes a WAV,
 * the WAV a JSON result, and the result the captions document. Both programs go through
 * `run_child_with_limit`, which watches the same cancel flag the slot holds, so whoever reaches
 * the slot can stop either step. The slot must be claimed before a run and released after it; its
 * mutex guards the pointer, while the flag itself is atomic.
 */
#include "captions/job.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "captions/engine_result.h"
#include "core/clock.h"
#include "core/log.h"
#include "library/clip_paths.h"
#include "mp4/probes.h"
#include "core/settings_enums.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle::captions {

namespace fs = std::filesystem;
using json::Json;

namespace {

constexpr auto kPollEvery = std::chrono::milliseconds(40);
// Fixed, because the length of the audio is not known until the extraction is done; the engine's
// limit is worked out from the samples.
constexpr auto kExtractLimit = std::chrono::seconds(300);
// 16 kHz, 16-bit, one channel.
constexpr double kWavBytesPerSecond = 32000.0;
constexpr std::size_t kMaxEngineResultBytes = 256 * 1024 * 1024;

// The work folder and everything in it go when the job ends, whatever the outcome.
struct WorkFolder {
    fs::path path;
    ~WorkFolder() {
        // An empty path means the folder was never created, so there is nothing to remove.
        if (path.empty()) return;
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Each byte is widened to unsigned 32 bits before its shift, since a top byte of 0x80 or more
// shifted by 24 as an `int` would not fit. Bytes 10 01 00 00 (hex) give 16 + 256 = 272.
std::uint32_t read_le32(const unsigned char* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Microphone first, then the main mix, else the first track.
std::uint32_t caption_track_index(const std::vector<std::string>& labels) {
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (text::iequals_ascii(labels[i], "microphone")) return static_cast<std::uint32_t>(i);
    // A second pass, not one combined test, so that a microphone track wins wherever it stands:
    // the labels "main", "Microphone" give 1, not 0.
    for (std::size_t i = 0; i < labels.size(); ++i)
        if (text::iequals_ascii(labels[i], "main")) return static_cast<std::uint32_t>(i);
    // Also the answer for an empty list, so the caller must first make sure that the clip has an
    // audio track.
    return 0;
}

}  // namespace

// Allocated once and never deleted, so the mutex stays usable for threads that still run while the
// process destroys its static objects.
CaptionJobSlot& caption_job_slot() {
    static auto* slot = new CaptionJobSlot;
    return *slot;
}

// A non-null pointer in the slot is what marks it as taken, so `cancel` must not be null. Test and
// store happen under one lock, so two requests at once cannot both get the slot.
Status claim_caption_job(std::shared_ptr<std::atomic<bool>> cancel) {
    CaptionJobSlot& slot = caption_job_slot();
    std::lock_guard lock(slot.mu);
    if (slot.cancel) return Err("Captions are already being generated for another clip.");
    slot.cancel = std::move(cancel);
    return Ok();
}

// Clears the slot without asking whose flag is in it; only the holder of a successful claim may
// call this.
void release_caption_job() {
    CaptionJobSlot& slot = caption_job_slot();
    std::lock_guard lock(slot.mu);
    slot.cancel.reset();
}

// Both caption children (the audio extraction and the engine) start here.
Result<Child> spawn_caption_child(ChildCommand cmd) {
    // Nothing here reads the child's output, and with the null device it cannot block on a full
    // pipe. Results come back through files and the exit status.
    cmd.set_stdin(ChildStdio::null()).set_stdout(ChildStdio::null()).set_stderr(ChildStdio::null());
    VANTLE_ASSIGN_OR_RETURN(Child child, cmd.guarded().spawn());
    // Transcription must not disturb a recording in progress.
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(child.pid()), 10) != 0)
        write_log_line(fmt::format("captions: could not lower the priority of {}: {}", child.pid(),
                                   std::strerror(errno)));
    return child;
}

// Starts the child and polls it in short waits. An exit returns from inside the loop; a failed
// wait, a cancel or the time limit breaks out to the kill and reap at the end, so no path leaves
// the child running.
ChildOutcome run_child_with_limit(ChildCommand cmd, std::chrono::nanoseconds limit, const std::atomic<bool>& cancel,
                                  const platform::Clock& clock) {
    auto started = spawn_caption_child(std::move(cmd));
    if (!started.ok()) return ChildOutcome{ChildOutcome::Kind::Failed, 0, started.error()};
    Child child = std::move(started).value();
    const auto deadline = clock.now() + limit;
    ChildOutcome outcome;
    // The wait goes in steps, the cancel flag looked at between them; the first look
    // does not wait.
    auto step_end = clock.now();
    for (;;) {
        auto ended = child.wait_until(step_end, clock);
        if (!ended.ok()) {
            outcome = ChildOutcome{ChildOutcome::Kind::Failed, 0, ended.error()};
            break;
        }
        // Looked at before the cancel flag and the deadline, so a child that has already ended is
        // reported as exited even if a cancel arrived in the same step.
        if (*ended) {
            const ChildExit& exit = **ended;
            // Rebuilt in the layout of a raw wait status: exit code 1 gives 256, death by signal 9
            // gives 9. Zero therefore means a normal exit with code 0, which is what the callers
            // test.
            return ChildOutcome{ChildOutcome::Kind::Exited, exit.signal != 0 ? exit.signal : (exit.code & 0xff) << 8,
                                {}};
        }
        if (cancel.load()) {
            outcome.kind = ChildOutcome::Kind::Cancelled;
            break;
        }
        if (clock.now() >= deadline) {
            outcome.kind = ChildOutcome::Kind::TimedOut;
            break;
        }
        // Capped at the deadline so that the last wait does not run past the limit by up to one
        // poll step.
        step_end = std::min(deadline, clock.now() + kPollEvery);
    }
    // The group too: a wrapper's own children must not outlive it. The group's id is
    // the child's pid, which cannot be reused before the child is reaped below.
    ::kill(-child.pid(), SIGKILL);
    (void)child.kill(SIGKILL);
    (void)child.wait();
    return outcome;
}

std::string child_outcome_message(std::string_view label, const ChildOutcome& outcome) {
    switch (outcome.kind) {
        case ChildOutcome::Kind::TimedOut: return "Generating captions took too long and was stopped.";
        case ChildOutcome::Kind::Cancelled: return "Captions were cancelled.";
        case ChildOutcome::Kind::Failed:
            return "Could not start the " + std::string(label) + " (" + outcome.error + ").";
        // An exit has no sentence here, even with a non-zero status; callers test `wait_status`
        // themselves and word that failure.
        case ChildOutcome::Kind::Exited: break;
    }
    return {};
}

// Size and modification time stand in for the contents, which are not read. The nanoseconds tell
// apart two writes of the same size within one second, where the file system records them.
std::optional<ClipIdentity> clip_identity(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return ClipIdentity{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec),
                        static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

// Walks the chunk list from byte 12 until it meets `data`. With a 16-byte format chunk and a
// 26-byte LIST, the walk goes 12, 36, 70; the samples start at 78, so a 100-byte file holds at
// most 22 bytes of them.
std::optional<std::uint64_t> wav_data_bytes(const fs::path& wav) {
    const int fd = ::open(wav.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    const std::uint64_t length = static_cast<std::uint64_t>(st.st_size);
    unsigned char head[12];
    if (::pread(fd, head, sizeof head, 0) != static_cast<ssize_t>(sizeof head)) return std::nullopt;
    if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0) return std::nullopt;
    std::uint64_t at = 12;
    // The chunks before the samples are few and small (format, a LIST of tags).
    for (int chunks = 0; chunks < 64 && at + 8 <= length; ++chunks) {
        unsigned char ch[8];
        if (::pread(fd, ch, sizeof ch, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof ch)) return std::nullopt;
        const std::uint64_t size = read_le32(ch + 4);
        // The size in the header may claim more than was written, so it is cut to what the file
        // really holds after the chunk header.
        if (std::memcmp(ch, "data", 4) == 0) return std::min(size, length - (at + 8));
        // Chunks are padded to an even length and the pad byte is not counted in `size`: a chunk
        // of 5 bytes advances by 8 + 5 + 1 = 14. The sum is 64-bit, so a large 32-bit size cannot
        // wrap it backwards.
        at += 8 + size + (size & 1);
    }
    return std::nullopt;
}

std::optional<unsigned> available_processors() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
    const int n = CPU_COUNT(&set);
    if (n <= 0) return std::nullopt;
    return static_cast<unsigned>(n);
}

// Two processors are left free for other work, such as a recording: 4 give 2 threads, 10 or more
// give 8.
unsigned engine_thread_count(std::optional<unsigned> processors) {
    if (!processors) return 2;
    if (*processors >= 3) return std::min(*processors - 2, 8u);
    return 1;
}

// A 30 s clip gets 180 s; the cap of 900 s is reached at 210 s of audio.
std::chrono::nanoseconds engine_time_limit(double audio_seconds) {
    const double secs = std::min(std::max(audio_seconds, 0.0) * 4.0 + 60.0, 900.0);
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(secs * 1e9)));
}

Result<std::string> normalize_caption_language(std::string_view code) {
    const std::string lowered = text::ascii_lower(text::trim(text::lossy_utf8(code)));
    for (std::string_view known : kCaptionLanguages)
        if (known == lowered) return lowered;
    return Err("That caption language is not supported.");
}

Result<CaptionsDoc> run_transcription(const TranscriptionInput& in, const std::atomic<bool>& cancel,
                                      const platform::Clock& clock) {
    const auto engine = caption_engine_program(in.store, in.catalog);
    // Repeated although the command has checked it, since this function can be called directly and
    // the files can go away in between.
    if (!engine || !caption_model_installed(in.store, in.catalog.models, in.model))
        return Err(captions_not_ready_message(in.catalog));
    {
        std::error_code ec;
        if (in.encoder_program.empty() || !fs::is_regular_file(in.encoder_program, ec))
            return Err("Captions need Vantle's bundled encoder, which is missing.");
    }
    // Taken before the clip is first read, so that a change at any later point of the job shows in
    // the comparison at the end.
    const auto before = clip_identity(in.clip);

    const auto since_epoch = clock.wall_now().time_since_epoch();
    const auto nanos = since_epoch.count() < 0
                           ? 0
                           : std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
    WorkFolder work;
    {
        // The pid lets `clean_caption_leftovers` tell this process's folders from those of earlier
        // runs. The second part is the fraction of the current second in nanoseconds, 0 to
        // 999,999,999.
        const fs::path path = in.store / fmt::format("work-{}-{}", ::getpid(), nanos);
        std::error_code ec;
        fs::create_directories(path, ec);
        if (ec) return Err("Could not create a work folder: " + ec.message());
        // Set only once the folder exists, which arms the destructor for every return below.
        work.path = path;
    }

    if (mp4::count_audio_tracks(in.clip) == 0) return Err("This clip has no audio to caption.");
    const std::uint32_t count = mp4::count_audio_tracks(in.clip);
    const std::uint32_t track = caption_track_index(mp4::audio_track_labels(in.clip, count));
    const fs::path wav = work.path / "audio.wav";

    ChildCommand extract(in.encoder_program);
    clean_child_env(extract);
    extract.current_dir(work.path);
    // `0:a:N` counts audio streams only, which matches the index from `caption_track_index`. The
    // rate, channel count and sample format must stay in step with `kWavBytesPerSecond`, or the
    // duration computed below is wrong.
    extract.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-i", in.clip.string(), "-map",
                  "0:a:" + std::to_string(track), "-vn", "-sn", "-dn", "-ac", "1", "-ar", "16000", "-c:a",
                  "pcm_s16le", wav.string()});
    const ChildOutcome extracted = run_child_with_limit(std::move(extract), kExtractLimit, cancel, clock);
    if (extracted.kind != ChildOutcome::Kind::Exited) return Err(child_outcome_message("audio extractor", extracted));
    if (extracted.wait_status != 0) return Err("The audio of this clip could not be read.");

    // The samples themselves, not the file's length: the encoder's header is longer
    // than the classic 44 bytes, so an empty extraction is still a few dozen bytes.
    const auto data = wav_data_bytes(wav);
    // One 16-bit sample takes two bytes, so anything less is no sound at all.
    if (!data || *data < 2) return Err("This clip has no audio to caption.");
    // 320,000 bytes are 10 s, which gives the engine 100 s.
    const double duration = static_cast<double>(*data) / kWavBytesPerSecond;

    ChildCommand run(*engine);
    clean_child_env(run);
    run.current_dir(work.path);
    // `-of` takes the path without its extension; the engine adds `.json`, hence the `out.json`
    // read below. `-ml 1` with `-sow` makes it split its segments at words, so that each word gets
    // its own times.
    run.args({"-m", caption_model_path(in.store, in.model).string(), "-f", wav.string(), "-of",
              (work.path / "out").string(), "-oj", "-ojf", "-ml", "1", "-sow", "-l", in.language, "-t",
              std::to_string(engine_thread_count(available_processors())), "-np"});
    const ChildOutcome ran = run_child_with_limit(std::move(run), engine_time_limit(duration), cancel, clock);
    if (ran.kind != ChildOutcome::Kind::Exited) return Err(child_outcome_message("caption engine", ran));
    if (ran.wait_status != 0) return Err("The caption engine stopped unexpectedly.");

    auto bytes = read_small_file(work.path / "out.json", kMaxEngineResultBytes);
    if (!bytes.ok()) return Err("The caption engine produced no result.");
    VANTLE_ASSIGN_OR_RETURN(EngineResult result, parse_engine_result(*bytes));
    VANTLE_ASSIGN_OR_RETURN(std::vector<Word> words, validate_caption_words(result.words));
    // The language is the one the engine reported, not the one asked for.
    CaptionsDoc doc{1, std::move(result.language), in.model, std::move(words)};

    // Checked before the write, so words made from the old contents are not stored beside a clip
    // that has since been replaced or edited.
    if (clip_identity(in.clip) != before)
        return Err("The clip changed while its captions were being made. Try again.");
    VANTLE_TRY(write_captions_doc(in.clip, doc));
    return doc;
}

Result<Json> handle_transcribe_clip(const Settings& settings, const std::string& encoder_program,
                                    const std::string& path, const std::optional<std::string>& language,
                                    const std::optional<std::string>& model) {
    VANTLE_ASSIGN_OR_RETURN(std::string clip, resolve_selected_clip(settings, path));
    VANTLE_ASSIGN_OR_RETURN(std::string lang, normalize_caption_language(language.value_or(settings.captions_language)));
    VANTLE_ASSIGN_OR_RETURN(std::string model_id, normalize_caption_model(model.value_or(settings.captions_model)));
    TranscriptionInput in;
    VANTLE_ASSIGN_OR_RETURN(in.store, captions_folder());
    in.catalog = caption_catalog();
    if (!caption_engine_program(in.store, in.catalog) || !caption_model_installed(in.store, in.catalog.models, model_id))
        return Err(captions_not_ready_message(in.catalog));
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Comes after all the checks, so a refused request never occupies the slot, and before
    // `Release` exists, so a refused claim does not clear the flag of the job that is running.
    VANTLE_TRY(claim_caption_job(cancel));
    // Emptied before the reply goes out, however the job ends.
    struct Release {
        ~Release() { release_caption_job(); }
    } release;
    write_log_line("captions: transcription started (" + model_id + ", " + lang + ")");
    in.encoder_program = encoder_program;
    in.clip = clip;
    in.language = lang;
    in.model = model_id;
    // A steady clock, so that setting the system time during the job does not distort the logged
    // duration.
    const auto started = std::chrono::steady_clock::now();
    auto doc = run_transcription(in, *cancel, *platform::system_clock());
    if (doc.ok()) {
        const auto secs =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
        write_log_line(fmt::format("captions: transcription finished, {} words in {} s", doc->words.size(), secs));
    } else {
        write_log_line("captions: transcription failed: " + doc.error());
    }
    if (!doc.ok()) return std::move(doc).take_error();
    return captions_doc_reply(*doc);
}

}  // namespace vantle::captions
