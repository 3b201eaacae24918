// Upload tests' ground: the fake service with its storage, a sink that records (and
// can act on) every event, a temporary folder for clips and a flag to cancel with.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <mutex>

#include "core/log.h"
#include "e2e/harness.h"
#include "web/fake_service.h"
#include "web/fake_storage.h"
#include "web/presigned_upload.h"

namespace vantle::testing {

// Repeatable contents that show misplaced bytes. i * 131 alone repeats every 256 bytes; adding i /
// 7 shifts each repeat, so byte 0 is 0 while byte 256 is 36. Swapped or doubled blocks therefore
// tend to change the data.
inline std::string pattern_bytes(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

inline bool log_has(const std::string& needle) {
    for (const auto& line : log_ring_snapshot())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// A sink that can act on each event as it is emitted (a cancel mid-upload).
class ActingSink final : public EventSink {
public:
    // The event is stored first and the lock released before on_event runs. The callback can
    // therefore call payloads() or names(), which take the same non-recursive mutex, and will find
    // the current event in them.
    Status emit(std::string_view name, const json::Json& payload) override {
        {
            std::lock_guard<std::mutex> lk(mu);
            events.emplace_back(std::string(name), payload);
        }
        if (on_event) on_event(payload);
        return Ok();
    }
    void overlay_show() override {}
    void overlay_destroy() override {}
    void mark_overlay_shown() override {}
    bool clone_handle() override { return false; }
    std::vector<json::Json> payloads() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<json::Json> out;
        for (auto& [n, p] : events) out.push_back(p);
        return out;
    }
    std::vector<json::Json> named(const std::string& name) {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<json::Json> out;
        for (auto& [n, p] : events)
            if (n == name) out.push_back(p);
        return out;
    }
    std::vector<std::string> names() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<std::string> out;
        for (auto& [n, p] : events) out.push_back(n);
        return out;
    }
    // May stay empty, in which case emit only records. emit reads it without the lock, so set it
    // before anything can emit from another thread.
    std::function<void(const json::Json&)> on_event;
    std::mutex mu;
    std::vector<std::pair<std::string, json::Json>> events;
};

class UploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("VANTLE_R2_ACCOUNT_HOST", "storage.test", 1);
        service.use_in_process();
    }
    void TearDown() override { unsetenv("VANTLE_R2_ACCOUNT_HOST"); }

    // Describes a PUT of the file's first size bytes, starting at offset 0. The progress part
    // holds a pointer to the fixture's sink, so the upload must end before the fixture is
    // destroyed.
    web::PresignedPut put_of(const std::string& url, const std::filesystem::path& file, std::uint64_t size) {
        web::PresignedPut p;
        p.url = url;
        p.content_type = "video/mp4";
        p.body = web::UploadBody::from_file(file, 0, size);
        p.progress = web::UploadProgress{&sink, "share-progress", file.string(), 0, size};
        p.cancel = cancel;
        return p;
    }
    // The name comes from the size alone: clip(5) writes clip-5.mp4, and a second call with 5
    // writes the same path again.
    std::filesystem::path clip(std::size_t size) {
        const auto p = dir.path() / ("clip-" + std::to_string(size) + ".mp4");
        write_file(p, pattern_bytes(size));
        return p;
    }

    // Declaration order matters: storage is built from service, so service must come first, and it
    // is destroyed after storage. dir comes before both, so it outlives them.
    TempDir dir;
    FakeService service;
    FakeStorage storage{service};
    ActingSink sink;
    web::CancelFlag cancel = web::new_cancel_flag();
};


}  // namespace vantle::testing
