#include "pipeline/save_fixture.h"

#include <thread>

#include "buffer/replay_buffer.h"
#include "buffer/sandbox_feed.h"
#include "core/log.h"
#include "pipeline/media_fixture.h"
#include "pipeline/save.h"
#include "settings/record.h"

namespace vantle::testing {

namespace fs = std::filesystem;

Status RecordingSink::emit(std::string_view name, const json::Json& payload) {
    note(std::string(name), payload);
    return Ok();
}

void RecordingSink::note(const std::string& name, json::Json payload) {
    {
        std::lock_guard<std::mutex> lk(mu_);
        events_.emplace_back(name, std::move(payload));
    }
    cv_.notify_all();
}

std::vector<std::pair<std::string, json::Json>> RecordingSink::events() const {
    std::lock_guard<std::mutex> lk(mu_);
    return events_;
}

std::vector<std::string> RecordingSink::names() const {
    std::lock_guard<std::mutex> lk(mu_);
    std::vector<std::string> n;
    for (const auto& e : events_) n.push_back(e.first);
    return n;
}

std::optional<json::Json> RecordingSink::wait_for(const std::string& name, std::size_t nth,
                                                  std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu_);
    std::optional<json::Json> found;
    cv_.wait_for(lk, timeout, [&] {
        std::size_t seen = 0;
        for (const auto& e : events_)
            if (e.first == name && ++seen == nth) {
                found = e.second;
                return true;
            }
        return false;
    });
    return found;
}

std::optional<std::uint64_t> TestNeighbours::free_disk_bytes(const fs::path& folder) {
    {
        std::lock_guard<std::mutex> lk(mu);
        if (free_bytes) return free_bytes;
    }
    return SaveNeighbours::free_disk_bytes(folder);
}

void TestNeighbours::play_cue(SoundCue cue) {
    std::lock_guard<std::mutex> lk(mu);
    cues.push_back(cue);
}

void TestNeighbours::play_chime_preset(ChimePreset preset) {
    std::lock_guard<std::mutex> lk(mu);
    chimes.push_back(preset);
}

std::uint64_t TestNeighbours::write_marks_sidecar(const fs::path&, std::uint64_t,
                                                  std::chrono::steady_clock::time_point) {
    std::unique_lock<std::mutex> lk(mu);
    in_marks = true;
    cv.notify_all();
    cv.wait(lk, [&] { return !hold_in_marks; });
    in_marks = false;
    return 0;
}

void TestNeighbours::wait_in_marks() {
    std::unique_lock<std::mutex> lk(mu);
    cv.wait_for(lk, std::chrono::seconds(60), [&] { return in_marks; });
}

void TestNeighbours::release_marks() {
    {
        std::lock_guard<std::mutex> lk(mu);
        hold_in_marks = false;
    }
    cv.notify_all();
}

SaveRig::SaveRig() {
    clips = dir.path() / "clips";
    Settings s = settings_default();
    s.output_dir = clips.string();
    state = std::make_shared<SharedState>(std::move(s));
    lock_or_recover(*state)->encoder_program = "/usr/bin/ffmpeg";
    install_save_neighbours(neighbours);
    connect_capture_saves();
}

SaveRig::~SaveRig() {
    neighbours->release_marks();
    // Let a save still running end before the folder goes.
    for (int i = 0; i < 600 && status() == StatusName::Saving; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    install_save_neighbours(nullptr);
    capture::install_save_port({});
}

void SaveRig::feed(std::uint32_t seconds) {
    const std::string& stream = h264_fixture(seconds);
    if (!feed_annexb_stream(*state, stream, "Fake Game", 30, 320, 240).ok()) throw std::runtime_error("feed failed");
}

std::size_t SaveRig::frame_count() { return lock_or_recover(*state)->buffer->frame_count(); }
StatusName SaveRig::status() { return lock_or_recover(*state)->status; }
void SaveRig::set_status(StatusName s) { lock_or_recover(*state)->status = s; }

bool log_has(const std::string& text) {
    for (const auto& line : log_ring_snapshot())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

SaveDone DoneBox::callback() {
    return [this](const Result<std::string>& r) {
        {
            std::lock_guard<std::mutex> lk(mu);
            calls.push_back(r);
        }
        cv.notify_all();
    };
}

std::optional<Result<std::string>> DoneBox::wait(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, timeout, [&] { return !calls.empty(); })) return std::nullopt;
    return calls.front();
}

}  // namespace vantle::testing
