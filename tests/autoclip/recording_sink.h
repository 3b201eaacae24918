// A recording `AutoEventSink` for the source tests: the events a source sent, taken
// from its channel, and a wait for a number of them; plus the program log's lines that
// hold a text.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "autoclip/source.h"
#include "core/log.h"

namespace vantle::autoclip {

struct RecordingSink {
    std::shared_ptr<EngineChannel> channel = std::make_shared<EngineChannel>();
    std::vector<AutoEvent> got;

    AutoEventSink sink() const { return AutoEventSink(channel); }
    // Everything sent so far (also what earlier calls took).
    const std::vector<AutoEvent>& events() {
        std::vector<EngineMessage> m;
        channel->receive(m, std::chrono::steady_clock::now());
        for (auto& e : m) got.push_back(std::move(e.event));
        return got;
    }
    // Waits until at least n events were sent.
    bool wait_for(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (events().size() < n) {
            if (std::chrono::steady_clock::now() >= until) return false;
            std::vector<EngineMessage> m;
            channel->receive(m, std::chrono::steady_clock::now() + std::chrono::milliseconds(100));
            for (auto& e : m) got.push_back(std::move(e.event));
        }
        return true;
    }
    std::vector<std::string> labels() {
        std::vector<std::string> out;
        for (const auto& e : events()) out.push_back(e.label);
        return out;
    }
};

inline std::size_t log_lines_with(const std::string& text) {
    std::size_t n = 0;
    for (const auto& l : log_ring_snapshot()) n += l.find(text) != std::string::npos;
    return n;
}

}  // namespace vantle::autoclip
