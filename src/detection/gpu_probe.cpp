/*
 * Measures how much GPU time each process used between two samples. Opening finds the accelerators
 * and takes a first sample, which only records counters; each later sample subtracts the stored
 * counters from the new ones and divides by the time elapsed. The probe holds the counters by
 * registry entry, while the result adds them up by pid. Calls change the probe without a lock, so
 * they must not overlap.
 */
#include "detection/gpu_probe.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/core.h>
#include <fmt/format.h>

#include "detection/debug.h"
#include "util/text.h"
#include "platform/cf_values.h"

namespace vantle::capture {

using platform::cf_member;
using platform::cf_i64;
using platform::cfstring_to_string;

namespace {

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t kCreatorMaxBytes = 255;

// The client's accumulated GPU time: the sum of the usage records' counters; none when
// the entry has no usage list.
std::optional<std::uint64_t> usage_total(const json::Json& properties) {
    const json::Json* usage = cf_member(properties, platform::kAppUsage);
    if (usage == nullptr || !usage->is_array()) return std::nullopt;
    std::uint64_t total = 0;
    for (const auto& record : *usage) {
        if (!record.is_object()) continue;
        auto t = cf_i64(cf_member(record, platform::kAccumulatedGpuTime));
        // Zero and negative counters add nothing, but an entry whose usage list holds no positive
        // counter still totals 0 and is tracked as a client.
        if (!t || *t <= 0) continue;
        const auto add = static_cast<std::uint64_t>(*t);
        // Stops at the largest value instead of wrapping, since a wrapped total would look like a
        // counter that fell.
        total = total > kU64Max - add ? kU64Max : total + add;
    }
    return total;
}

}  // namespace

// "pid 412, Some Game" gives pid 412 and the name "Some Game"; without a comma the rest of the
// text is the number and the name stays empty. The views point into the local copy, so the name is
// copied out before returning.
std::optional<ClientCreator> parse_client_creator(std::string_view raw) {
    const std::string text = text::lossy_utf8(raw);
    constexpr std::string_view kPrefix = "pid ";
    if (text.compare(0, kPrefix.size(), kPrefix) != 0) return std::nullopt;
    std::string_view rest = std::string_view(text).substr(kPrefix.size());
    const auto comma = rest.find(',');
    std::string_view number = text::trim(rest.substr(0, comma));
    // from_chars takes no leading plus sign, so it is removed here; the digit test below then
    // refuses a second sign.
    if (!number.empty() && number.front() == '+') number.remove_prefix(1);
    if (number.empty() || number.front() < '0' || number.front() > '9') return std::nullopt;
    std::uint32_t pid = 0;
    auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), pid);
    // The end check refuses trailing characters, as in "412x", and the error code refuses a number
    // too large for 32 bits.
    if (ec != std::errc() || end != number.data() + number.size() || pid == 0) return std::nullopt;
    ClientCreator c;
    c.pid = pid;
    if (comma != std::string_view::npos) c.name = std::string(text::trim(rest.substr(comma + 1)));
    return c;
}

GpuLoads gpu_probe_sample(GpuProbe& probe) {
    GpuLoads result;
    if (!probe.registry || !probe.clock) return result;
    const auto now = probe.clock->now();
    // Stays 0 when the clock has not moved forward; the pass then gives no loads but still stores
    // the new counters.
    std::uint64_t elapsed = 0;
    if (now > probe.last_sample) {
        const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now - probe.last_sample).count();
        elapsed = ns < 0 ? 0 : static_cast<std::uint64_t>(ns);
    }
    probe.last_sample = now;

    // Rebuilt on each pass, so connections that have gone drop out. Those of an accelerator that
    // could not be read drop out too, and need one more sample before they show a load again.
    std::unordered_map<std::uint64_t, ClientSample> fresh;
    for (const std::uint64_t accelerator : probe.accelerators) {
        auto children = probe.registry->child_entries(accelerator);
        if (!children) continue;
        for (const auto& child : *children) {
            if (!child.entry_id) continue;
            const auto total = usage_total(child.properties);
            if (!total) continue;
            ClientSample sample;
            std::optional<std::uint64_t> previous;
            if (auto it = probe.clients.find(*child.entry_id); it != probe.clients.end()) {
                sample = std::move(it->second);
                previous = sample.gpu_time;
                // A known client is moved over with its pid and name, so the creator text is
                // parsed only when an entry is first seen.
                probe.clients.erase(it);
            } else {
                auto creator_text = cfstring_to_string(cf_member(child.properties, platform::kUserClientCreator));
                if (!creator_text || creator_text->size() > kCreatorMaxBytes) continue;
                auto creator = parse_client_creator(*creator_text);
                if (!creator) continue;
                sample.pid = creator->pid;
                sample.name = std::move(creator->name);
            }
            if (previous && elapsed != 0) {
                // A total that fell, for example because a usage record went away, counts as no
                // growth; the unsigned subtraction would otherwise give a huge load.
                const std::uint64_t delta = *total > *previous ? *total - *previous : 0;
                // Both figures are nanoseconds: 250,000,000 of GPU time over 1,000,000,000 elapsed
                // is 25 percent.
                const double load = static_cast<double>(delta) / static_cast<double>(elapsed) * 100.0;
                // Adds up the connections of one process. A pid without load gets no entry, so a
                // missing pid can mean idle as well as unknown.
                if (load > 0.0) result[sample.pid] += load;
            }
            sample.gpu_time = *total;
            fresh[*child.entry_id] = std::move(sample);
        }
    }
    probe.clients = std::move(fresh);
    return result;
}

std::optional<GpuProbe> gpu_probe_open(const platform::Platform& p) {
    if (!p.gpu || !p.clock) return std::nullopt;
    auto services = p.gpu->matching_services(platform::kAcceleratorClass);
    if (!services || services->empty()) return std::nullopt;
    GpuProbe probe;
    probe.registry = p.gpu;
    probe.clock = p.clock;
    std::vector<std::string> class_names;
    for (const auto& s : *services) {
        probe.accelerators.push_back(s.handle);
        if (s.class_name) class_names.push_back(*s.class_name);
    }
    probe.last_sample = probe.clock->now();
    // Times the first sample for the debug line only; the sample takes its own reading of the
    // clock for later differences.
    const auto started = probe.clock->now();
    (void)gpu_probe_sample(probe);
    const double took_ms =
        std::chrono::duration<double, std::milli>(probe.clock->now() - started).count();
    if (detection::detect_debug()) {
        std::string names = "[";
        for (std::size_t i = 0; i < class_names.size(); ++i) {
            if (i > 0) names += ", ";
            names += "\"" + class_names[i] + "\"";
        }
        names += "]";
        detection::debug_line(fmt::format("detect/gpu: IOAccelerator {} {} clients report GPU time ({:.1f} ms)",
                                          names, probe.clients.size(), took_ms));
    }
    // Can only be judged after the first sample, which is what fills the client map.
    if (probe.clients.empty()) {
        gpu_probe_close(probe);
        return std::nullopt;
    }
    return probe;
}

void gpu_probe_close(GpuProbe& probe) {
    // Without the registry a later sample returns empty at its first check.
    probe.registry.reset();
    probe.accelerators.clear();
    probe.clients.clear();
}

}  // namespace vantle::capture
