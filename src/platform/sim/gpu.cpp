/*
 * Simulates GPU accelerators and the clients that use them, for code that reads GPU time through
 * GpuRegistry. JSON scenarios and control requests are parsed into client specs and stored as
 * numbered clients, which child_entries turns into registry entries when asked. A counter is not
 * ticked forward: it is worked out on reading from a base value, a share and the clock time since
 * the base was set. One mutex guards this state, and the methods ending in _locked expect the
 * caller to hold it.
 */
#include "platform/sim/gpu.h"
#include "util/saturating.h"

#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace vantle::platform::sim {

namespace {

using json::Json;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();


// Reads an integer of 0 or more. The signed read is skipped for values stored as unsigned, so one
// above the int64 maximum is not mistaken for a negative number.
Result<std::uint64_t> u64_of(const Json& v, const char* key) {
    if (!v.is_number_integer() || (!v.is_number_unsigned() && v.get<std::int64_t>() < 0))
        return Err(fmt::format("`{}` must be a non-negative integer", key));
    return v.get<std::uint64_t>();
}

// There is no upper limit: 250 is accepted and makes a counter run at two and a half times the
// clock.
Result<double> percent_of(const Json& v) {
    if (!v.is_number()) return Err("`percent` must be a number");
    const double p = v.get<double>();
    if (!std::isfinite(p) || p < 0.0) return Err("`percent` must be a finite number of at least 0");
    return p;
}

}  // namespace

Result<GpuClientSpec> gpu_client_from_json(const Json& v) {
    if (!v.is_object()) return Err("a GPU client is an object");
    for (const auto& [key, _] : v.items()) {
        // The key "op" is let through because control() passes its whole request here, operation
        // name included.
        if (key != "pid" && key != "process" && key != "name" && key != "creator" && key != "properties" &&
            key != "percent" && key != "gpu_time_ns" && key != "accelerator" && key != "op")
            return Err("unknown GPU client key `" + key + "`");
    }
    GpuClientSpec s;
    if (v.contains("pid")) {
        VANTLE_ASSIGN_OR_RETURN(std::uint64_t pid, u64_of(v["pid"], "pid"));
        if (pid == 0 || pid > std::numeric_limits<std::uint32_t>::max()) return Err("`pid` is out of range");
        s.pid = static_cast<std::uint32_t>(pid);
    }
    if (v.contains("process")) {
        if (!v["process"].is_string() || v["process"].get<std::string>().empty())
            return Err("`process` must be a process name");
        s.process = v["process"].get<std::string>();
    }
    // Equal flags mean that both or neither was given. child_entries relies on this rule: for a
    // client without a pid it reads the process name unchecked.
    if (s.pid.has_value() == s.process.has_value()) return Err("a GPU client needs exactly one of `pid` and `process`");
    if (v.contains("name")) {
        if (!v["name"].is_string()) return Err("`name` must be a text");
        s.name = v["name"].get<std::string>();
    }
    if (v.contains("creator")) {
        if (!v["creator"].is_string()) return Err("`creator` must be a text");
        s.creator = v["creator"].get<std::string>();
    }
    if (v.contains("properties")) s.properties = v["properties"];
    if (v.contains("percent")) { VANTLE_ASSIGN_OR_RETURN(s.percent, percent_of(v["percent"])); }
    if (v.contains("gpu_time_ns")) { VANTLE_ASSIGN_OR_RETURN(s.gpu_time_ns, u64_of(v["gpu_time_ns"], "gpu_time_ns")); }
    if (v.contains("accelerator")) {
        // The index is not compared with the accelerators here. A client past the end is stored,
        // but shows up only once set_accelerators makes the list long enough.
        VANTLE_ASSIGN_OR_RETURN(std::uint64_t a, u64_of(v["accelerator"], "accelerator"));
        s.accelerator = static_cast<std::size_t>(a);
    }
    return s;
}

Result<GpuScenario> gpu_scenario_from_json(const Json& value) {
    if (!value.is_object()) return Err("gpu: expected an object");
    GpuScenario out;
    for (const auto& [key, _] : value.items())
        if (key != "accelerators" && key != "clients") return Err("gpu: unknown key `" + key + "`");
    if (value.contains("accelerators")) {
        const auto& a = value["accelerators"];
        if (!a.is_array()) return Err("gpu.accelerators: expected a list");
        // Created even for an empty list: apply() then removes every accelerator, while a missing
        // key leaves the current ones.
        out.accelerators.emplace();
        for (const auto& name : a) {
            if (name.is_null()) {
                out.accelerators->push_back(std::nullopt);
            } else if (name.is_string()) {
                out.accelerators->push_back(name.get<std::string>());
            } else {
                return Err("gpu.accelerators: expected class names (or null)");
            }
        }
    }
    if (value.contains("clients")) {
        const auto& c = value["clients"];
        if (!c.is_array()) return Err("gpu.clients: expected a list");
        for (std::size_t i = 0; i < c.size(); ++i) {
            auto spec = gpu_client_from_json(c[i]);
            if (!spec.ok()) return Err("gpu.clients[" + std::to_string(i) + "]: " + spec.error());
            out.clients.push_back(std::move(*spec));
        }
    }
    return out;
}

SimGpu::SimGpu(std::shared_ptr<ProcessTable> processes, std::shared_ptr<Clock> clock)
    : processes_(std::move(processes)), clock_(std::move(clock)) {}

// The counter at the given time: the base plus the share of the time run since. With a base of
// 1,000,000,000 ns, 25 percent and 2 s elapsed, 500,000,000 ns are gained and 1,500,000,000 is
// returned. A clock that has not moved past the start gives the base alone.
std::uint64_t SimGpu::counter_locked(const Client& c, Clock::MonoTime now) const {
    if (c.spec.percent <= 0.0 || now <= c.since) return c.spec.gpu_time_ns;
    const double ran = static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(now - c.since).count());
    const double gained = ran * c.spec.percent / 100.0;
    // Converting a double of 2^64 or more to uint64 is undefined, so such a gain is capped before
    // the cast.
    if (gained >= static_cast<double>(kU64Max)) return kU64Max;
    return sat_add(c.spec.gpu_time_ns, static_cast<std::uint64_t>(gained));
}

// Turns the time gained so far into the new base and starts a new period now. This must come
// before a change of percent, or the new share would also apply to time already past: 50 percent
// for 2 s and then 10 percent for 10 s gives 1 s + 1 s, not 1.2 s.
void SimGpu::fold_locked(Client& c) {
    const auto now = clock_->now();
    c.spec.gpu_time_ns = counter_locked(c, now);
    c.since = now;
}

// None means that the lookup itself failed; an empty list means that no service has this class.
// Service numbers are the accelerator index plus one, so 0 is never a valid service.
std::optional<std::vector<GpuService>> SimGpu::matching_services(std::string_view class_name) const {
    std::lock_guard lk(mu_);
    if (lookup_fails_) return std::nullopt;
    std::vector<GpuService> out;
    if (class_name != kAcceleratorClass) return out;
    for (std::size_t i = 0; i < accelerators_.size(); ++i) out.push_back(GpuService{i + 1, accelerators_[i]});
    return out;
}

// Lists the client entries of one accelerator, or none if the service number is unknown or set to
// fail. A fixed pid gives one entry, numbered like its client. A process name gives one entry per
// running process of that name, and all of these show the client's one counter. The query is
// counted even when it fails.
std::optional<std::vector<GpuRegistryEntry>> SimGpu::child_entries(std::uint64_t service) const {
    std::optional<std::vector<ProcessInfo>> snap;
    std::unique_lock lk(mu_);
    ++child_queries_;
    if (service == 0 || service > accelerators_.size()) return std::nullopt;
    const std::size_t index = service - 1;
    if (index < children_fail_.size() && children_fail_[index]) return std::nullopt;
    bool needs_table = false;
    for (const auto& [id, c] : clients_) needs_table = needs_table || (c.spec.process && c.spec.accelerator == index);
    if (needs_table) {
        // The process table is read without the lock: it is another facility.
        lk.unlock();
        snap = processes_->snapshot();
        lk.lock();
    }
    const auto now = clock_->now();
    std::vector<GpuRegistryEntry> out;
    auto entry = [&](const Client& c, std::uint64_t entry_id, std::uint32_t pid, const std::string& pname) {
        GpuRegistryEntry e;
        e.entry_id = entry_id;
        if (c.spec.properties) {
            e.properties = *c.spec.properties;
        } else {
            Json usage = Json::array();
            usage.push_back(Json{{kAccumulatedGpuTime, counter_locked(c, now)}});
            e.properties = Json::object();
            e.properties[kAppUsage] = usage;
            // Without a given creator text this reads like "pid 42, player". For a fixed pid
            // without a name, the part after the comma is empty.
            e.properties[kUserClientCreator] =
                c.spec.creator ? *c.spec.creator : fmt::format("pid {}, {}", pid, c.spec.name.value_or(pname));
        }
        out.push_back(std::move(e));
    };
    for (auto& [id, c] : clients_) {
        if (c.spec.accelerator != index) continue;
        if (c.spec.pid) {
            entry(c, id, *c.spec.pid, std::string());
            continue;
        }
        // The process table could not be read: clients bound to a name are left out, while fixed
        // pids are still listed.
        if (!snap) continue;
        for (const auto& p : *snap) {
            if (p.name != *c.spec.process) continue;
            const auto pid = static_cast<std::uint32_t>(p.pid);
            // A pid keeps its entry id from one query to the next, and a new pid takes the next
            // free one. These ids count up from 0x100000, well above the first client numbers,
            // which serve as ids for fixed pids.
            auto it = c.entry_ids.find(pid);
            if (it == c.entry_ids.end()) it = c.entry_ids.emplace(pid, next_entry_++).first;
            entry(c, it->second, pid, p.name);
        }
    }
    return out;
}

void SimGpu::set_accelerators(std::vector<std::optional<std::string>> class_names) {
    std::lock_guard lk(mu_);
    accelerators_ = std::move(class_names);
}

std::uint64_t SimGpu::add_client(GpuClientSpec spec) {
    std::lock_guard lk(mu_);
    const std::uint64_t id = next_client_++;
    Client c;
    c.spec = std::move(spec);
    c.since = clock_->now();
    clients_.emplace(id, std::move(c));
    return id;
}

bool SimGpu::remove_client(std::uint64_t client) {
    std::lock_guard lk(mu_);
    return clients_.erase(client) > 0;
}

bool SimGpu::set_gpu_time(std::uint64_t client, std::uint64_t ns) {
    std::lock_guard lk(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    // No fold is needed, as the old value is replaced. Restarting the period keeps time already
    // past from being added to the new value.
    it->second.spec.gpu_time_ns = ns;
    it->second.since = clock_->now();
    return true;
}

bool SimGpu::add_gpu_time(std::uint64_t client, std::uint64_t ns) {
    std::lock_guard lk(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    fold_locked(it->second);
    it->second.spec.gpu_time_ns = sat_add(it->second.spec.gpu_time_ns, ns);
    return true;
}

bool SimGpu::set_percent(std::uint64_t client, double percent) {
    std::lock_guard lk(mu_);
    auto it = clients_.find(client);
    if (it == clients_.end()) return false;
    fold_locked(it->second);
    it->second.spec.percent = percent;
    return true;
}

void SimGpu::clear_clients() {
    std::lock_guard lk(mu_);
    clients_.clear();
}

void SimGpu::set_lookup_fails(bool fails) {
    std::lock_guard lk(mu_);
    lookup_fails_ = fails;
}

void SimGpu::set_children_fail(std::size_t accelerator, bool fails) {
    std::lock_guard lk(mu_);
    // Grows on demand: failing accelerator 2 first makes three flags, with 0 and 1 false.
    // child_entries takes an index past the end as not failing.
    if (children_fail_.size() <= accelerator) children_fail_.resize(accelerator + 1, false);
    children_fail_[accelerator] = fails;
}

std::uint64_t SimGpu::child_queries() const {
    std::lock_guard lk(mu_);
    return child_queries_;
}

void SimGpu::apply(GpuScenario scenario) {
    // Both steps lock mu_ themselves, so it must not be held here.
    if (scenario.accelerators) set_accelerators(std::move(*scenario.accelerators));
    for (auto& c : scenario.clients) add_client(std::move(c));
}

Result<Json> SimGpu::control(const std::string& op, const Json& req) {
    if (op == "gpu.client") {
        VANTLE_ASSIGN_OR_RETURN(GpuClientSpec spec, gpu_client_from_json(req));
        return Json{{"ok", true}, {"client", add_client(std::move(spec))}};
    }
    if (!req.contains("client")) return Err("name the GPU client by `client`");
    VANTLE_ASSIGN_OR_RETURN(std::uint64_t client, u64_of(req["client"], "client"));
    const std::string missing = "no GPU client " + std::to_string(client);
    if (op == "gpu.remove") {
        if (!remove_client(client)) return Err(missing);
        return Json{{"ok", true}};
    }
    if (op == "gpu.set") {
        // The time is set before the share, so in a request with both the new share runs from the
        // new value.
        if (req.contains("gpu_time_ns")) {
            VANTLE_ASSIGN_OR_RETURN(std::uint64_t ns, u64_of(req["gpu_time_ns"], "gpu_time_ns"));
            if (!set_gpu_time(client, ns)) return Err(missing);
        }
        if (req.contains("percent")) {
            VANTLE_ASSIGN_OR_RETURN(double p, percent_of(req["percent"]));
            if (!set_percent(client, p)) return Err(missing);
        }
        if (!req.contains("gpu_time_ns") && !req.contains("percent")) return Err("gpu.set needs `gpu_time_ns` or `percent`");
        return Json{{"ok", true}};
    }
    return Err("unknown operation " + op);
}

}  // namespace vantle::platform::sim
