/*
 * Keeps process-wide lists of encoders that failed at run time, were probed or were refused. They
 * share one object with two locks: one covers the failed names and the counter, the other the
 * probed and refused codecs. Names are added once; a probed name can be taken back, while failed
 * and refused entries stay until the test reset.
 */
#include "encoder/encoder_lists.h"

#include <algorithm>
#include <mutex>

#include "core/log.h"
#include "encoder/program_encoders.h"
#include "encoder/select.h"

namespace vantle {
namespace {

struct Lists {
    std::mutex failed_mu;
    std::vector<std::string> failed;
    std::function<void(std::string_view)> counter;
    std::mutex probed_mu;
    std::vector<std::string> probed;
    std::vector<std::pair<std::string, std::string>> refused;  // codec, reason
};

Lists& lists() {
    static Lists* l = new Lists();  // lives for the whole process, also during exit
    return *l;
}

// Takes no lock itself: the caller must hold the mutex that guards the list.
bool listed(const std::vector<std::string>& v, std::string_view s) {
    return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

void mark_encoder_failed(std::string_view name) {
    auto& l = lists();
    std::function<void(std::string_view)> counter;
    {
        std::lock_guard lock(l.failed_mu);
        if (listed(l.failed, name)) return;
        l.failed.emplace_back(name);
        // Copied under the lock so that set_encoder_fallback_counter can replace the stored
        // function while this copy runs.
        counter = l.counter;
    }
    // The log line and the counting (which saves a file) run after the lock is let go:
    // the list's lock is never held across file output. A name is added only once, so
    // it is logged and counted only once.
    write_log_line("encoder: " + std::string(name) + " failed at runtime, skipping it until restart");
    if (counter) counter(name);
}

bool encoder_marked_failed(std::string_view name) {
    auto& l = lists();
    std::lock_guard lock(l.failed_mu);
    return listed(l.failed, name);
}

void set_encoder_fallback_counter(std::function<void(std::string_view)> counter) {
    auto& l = lists();
    std::lock_guard lock(l.failed_mu);
    // Applies to names marked from now on; earlier failures are not replayed, and an empty
    // function stops the counting.
    l.counter = std::move(counter);
}

bool encoder_probed(std::string_view codec) {
    auto& l = lists();
    std::lock_guard lock(l.probed_mu);
    return listed(l.probed, codec);
}

void add_probed_encoder(std::string_view codec) {
    auto& l = lists();
    std::lock_guard lock(l.probed_mu);
    if (!listed(l.probed, codec)) l.probed.emplace_back(codec);
}

void forget_probed_encoder(std::string_view codec) {
    auto& l = lists();
    std::lock_guard lock(l.probed_mu);
    std::erase(l.probed, codec);
}

std::optional<std::string> encoder_refused(std::string_view codec) {
    auto& l = lists();
    std::lock_guard lock(l.probed_mu);
    // The reason is returned as a copy, made while the lock is still held.
    for (const auto& [name, reason] : l.refused)
        if (name == codec) return reason;
    return std::nullopt;
}

void add_refused_encoder(std::string_view codec, std::string reason) {
    auto& l = lists();
    std::lock_guard lock(l.probed_mu);
    // The first reason stays; a later one for the same codec is dropped.
    for (const auto& entry : l.refused)
        if (entry.first == codec) return;
    l.refused.emplace_back(std::string(codec), std::move(reason));
}

namespace encoder_lists_testing {
void reset() {
    auto& l = lists();
    {
        // The two locks are taken one after the other, not together, and both are free before the
        // forget functions below run.
        std::lock_guard lock(l.failed_mu);
        l.failed.clear();
        l.counter = nullptr;
    }
    {
        std::lock_guard lock(l.probed_mu);
        l.probed.clear();
        l.refused.clear();
    }
    program_encoders_testing::forget();
    encoder_probe_testing::forget();
}
std::vector<std::string> failed_names() {
    auto& l = lists();
    std::lock_guard lock(l.failed_mu);
    return l.failed;
}
}  // namespace encoder_lists_testing

}  // namespace vantle
