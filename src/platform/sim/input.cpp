/*
 * Simulates keyboard and mouse event taps with their permissions, and queues gamepad commands.
 * Control requests build events for send(), which queues them as a batch and blocks while another
 * thread, inside run_loop_run, hands them to the tap's callback and counts what was passed or
 * dropped. For its callback to get them, a tap must be created, have its source added to the run
 * loop and be enabled. One mutex and one condition variable tie the two sides together, and the
 * mutex is released during the callback. Pad commands go another way and wait for
 * take_pad_commands.
 */
#include "platform/sim/input.h"

#include <chrono>
#include <utility>

namespace vantle::platform::sim {

namespace {

using json::Json;

// How long a sender waits for the tap's thread to handle its events.
constexpr auto kSendWait = std::chrono::seconds(5);
// Handled events kept for `input.stats`.
constexpr std::size_t kLogMax = 256;

bool is_notification(std::uint32_t type) {
    return type == EVENT_TAP_DISABLED_BY_TIMEOUT || type == EVENT_TAP_DISABLED_BY_USER_INPUT;
}

// Reads an integer field. The fallback stands in only for a missing key; a value of another type,
// null included, is an error.
Result<std::int64_t> int_field(const Json& req, const char* key, std::int64_t fallback, bool required) {
    if (!req.contains(key)) {
        if (required) return Err(std::string("needs `") + key + "`");
        return fallback;
    }
    if (!req[key].is_number_integer()) return Err(std::string(key) + ": expected a whole number");
    return req[key].get<std::int64_t>();
}

const char* type_word(std::uint32_t type) {
    switch (type) {
        case EVENT_KEY_DOWN: return "key_down";
        case EVENT_KEY_UP: return "key_up";
        case EVENT_FLAGS_CHANGED: return "flags";
        case EVENT_LEFT_MOUSE_DOWN: case EVENT_RIGHT_MOUSE_DOWN: case EVENT_OTHER_MOUSE_DOWN: return "mouse_down";
        // run_loop_run keeps the tap's own notifications out of the log, so among the events
        // control() sends only the mouse-up types end here.
        default: return "mouse_up";
    }
}

// Buttons from 2 up share the "other" types; which one it was travels in the event's button field.
std::uint32_t mouse_type(std::int64_t button, bool down) {
    if (button == 0) return down ? EVENT_LEFT_MOUSE_DOWN : EVENT_LEFT_MOUSE_UP;
    if (button == 1) return down ? EVENT_RIGHT_MOUSE_DOWN : EVENT_RIGHT_MOUSE_UP;
    return down ? EVENT_OTHER_MOUSE_DOWN : EVENT_OTHER_MOUSE_UP;
}

}  // namespace

bool SimInput::ax_is_process_trusted() {
    std::lock_guard lk(mu_);
    return accessibility_;
}

bool SimInput::preflight_listen_event_access() {
    std::lock_guard lk(mu_);
    return input_monitoring_;
}

bool SimInput::request_listen_event_access() {
    std::lock_guard lk(mu_);
    // Asking grants nothing: the request is counted for input.stats, and the answer changes only
    // with the permission itself.
    ++prompts_;
    return input_monitoring_;
}

TapRef SimInput::event_tap_create(std::uint32_t, std::uint32_t, std::uint32_t option, std::uint64_t,
                                  TapCallback callback) {
    std::lock_guard lk(mu_);
    // A listen-only tap needs either permission, while a tap that can drop events needs
    // accessibility. Taps are checked only here, so a later change of permissions leaves existing
    // ones as they are.
    const bool allowed = option == TAP_OPTION_LISTEN_ONLY ? (input_monitoring_ || accessibility_) : accessibility_;
    if (!allowed || !callback) return 0;
    const TapRef ref = next_ref_++;
    taps_[ref] = Tap{option, callback};
    return ref;
}

bool SimInput::event_tap_is_enabled(TapRef tap) {
    std::lock_guard lk(mu_);
    auto it = taps_.find(tap);
    return it != taps_.end() && it->second.valid && it->second.enabled;
}

void SimInput::event_tap_enable(TapRef tap, bool enable) {
    std::lock_guard lk(mu_);
    auto it = taps_.find(tap);
    if (it == taps_.end() || !it->second.valid) return;
    // The refusal is silent; a caller learns of it from event_tap_is_enabled.
    if (enable && it->second.refuse_enable) return;
    it->second.enabled = enable;
    cv_.notify_all();
}

RunLoopSourceRef SimInput::run_loop_source_create(TapRef tap) {
    std::lock_guard lk(mu_);
    if (!taps_.count(tap)) return 0;
    const RunLoopSourceRef ref = next_ref_++;
    sources_[ref] = tap;
    return ref;
}

void SimInput::run_loop_add_source(RunLoopSourceRef source) {
    std::lock_guard lk(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    // The notify below matters because run_loop_run may already be waiting, with events queued,
    // for a tap to listen.
    if (auto t = taps_.find(it->second); t != taps_.end()) t->second.in_run_loop = true;
    cv_.notify_all();
}

void SimInput::run_loop_remove_source(RunLoopSourceRef source) {
    std::lock_guard lk(mu_);
    auto it = sources_.find(source);
    if (it == sources_.end()) return;
    if (auto t = taps_.find(it->second); t != taps_.end()) t->second.in_run_loop = false;
}

// The tap that gets events, or 0 if there is none; call it with mu_ held. A disabled tap still
// counts, because the notification that it was switched off has to reach it.
TapRef SimInput::listening_tap() const {
    for (const auto& [ref, tap] : taps_)
        if (tap.valid && tap.in_run_loop) return ref;
    return 0;
}

// Call it with mu_ held. The totals keep counting after the log has let go of its oldest entries.
void SimInput::record(const TapEvent& e, bool passed) {
    ++(passed ? passed_ : dropped_);
    log_.push_back(Record{e, passed});
    while (log_.size() > kLogMax) log_.pop_front();
}

// Handles queued events on the calling thread until the time is up and nothing is ready. The wait
// tests its condition before the deadline, so a time of 0 or less still drains what is queued, and
// events that keep coming can hold the call past its deadline.
void SimInput::run_loop_run(double seconds) {
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(seconds < 0 ? 0 : seconds));
    std::unique_lock lk(mu_);
    for (;;) {
        const bool ready = cv_.wait_until(lk, deadline, [&] { return !queue_.empty() && listening_tap() != 0; });
        if (!ready) return;
        const Pending p = queue_.front();
        queue_.pop_front();
        // A copy, because the callback runs without the lock and the tap may be changed or
        // released meanwhile.
        const Tap tap = taps_[listening_tap()];
        bool passed = true;
        // A notification is delivered even to a disabled tap, which is the one it concerns. Other
        // events go past a disabled tap and count as passed.
        if (is_notification(p.event.type) || tap.enabled) {
            // The callback may call event_tap_enable or other methods that lock mu_, for instance
            // to switch its tap on again; holding the lock here would block them.
            lk.unlock();
            const TapEvent* back = tap.callback(p.event.type, &p.event);
            lk.lock();
            // A null return drops the event, but only for a filtering tap: a listen-only tap
            // cannot hold anything back.
            passed = back != nullptr || tap.option == TAP_OPTION_LISTEN_ONLY;
        }
        // Notifications do not come from send(), so they are neither logged nor counted towards a
        // batch.
        if (!is_notification(p.event.type)) {
            record(p.event, passed);
            auto& o = done_[p.batch];
            ++(passed ? o.passed : o.dropped);
        }
        cv_.notify_all();
    }
}

void SimInput::mach_port_invalidate(TapRef tap) {
    std::lock_guard lk(mu_);
    // The entry stays until release_tap, but an invalid tap no longer listens and cannot be
    // enabled again.
    if (auto it = taps_.find(tap); it != taps_.end()) {
        it->second.valid = false;
        it->second.enabled = false;
    }
}

void SimInput::release_source(RunLoopSourceRef source) {
    std::lock_guard lk(mu_);
    // This does not take the tap out of the run loop. Call run_loop_remove_source first, since it
    // finds the tap through this entry.
    sources_.erase(source);
}

void SimInput::release_tap(TapRef tap) {
    std::lock_guard lk(mu_);
    taps_.erase(tap);
}

std::uint64_t SimInput::event_get_flags(const TapEvent* event) { return event ? event->flags : 0; }

std::int64_t SimInput::event_get_integer_value_field(const TapEvent* event, std::uint32_t field) {
    if (!event) return 0;
    switch (field) {
        case FIELD_KEYBOARD_KEYCODE: return event->keycode;
        case FIELD_KEYBOARD_AUTOREPEAT: return event->autorepeat;
        case FIELD_MOUSE_BUTTON_NUMBER: return event->button;
        default: return 0;
    }
}

std::vector<PadCommand> SimInput::take_pad_commands() {
    std::lock_guard lk(mu_);
    // Leaves the queue empty, so each command is handed over once, in the order of the requests.
    return std::exchange(pad_commands_, {});
}

void SimInput::set_permissions(std::optional<bool> accessibility, std::optional<bool> input_monitoring) {
    std::lock_guard lk(mu_);
    if (accessibility) accessibility_ = *accessibility;
    if (input_monitoring) input_monitoring_ = *input_monitoring;
}

// Blocks until the tap's thread has handled the whole batch or kSendWait runs out. Call it from a
// thread other than the one in run_loop_run, or nothing handles the batch and the full 5 s pass.
SimInput::Outcome SimInput::send(std::vector<TapEvent> events) {
    std::unique_lock lk(mu_);
    const TapRef tap = listening_tap();
    if (tap == 0 || !taps_[tap].enabled) {
        // Nobody listens: everything reaches the applications.
        for (const auto& e : events) record(e, true);
        return Outcome{static_cast<std::uint32_t>(events.size()), 0};
    }
    // The batch number lets several senders share the queue and still get their own counts.
    const std::uint64_t batch = next_batch_++;
    for (const auto& e : events) queue_.push_back(Pending{e, batch});
    cv_.notify_all();
    const auto total = events.size();
    cv_.wait_for(lk, kSendWait, [&] {
        const auto& o = done_[batch];
        return o.passed + o.dropped >= total;
    });
    // What the tap's thread did not take in time reaches the applications.
    for (auto it = queue_.begin(); it != queue_.end();) {
        if (it->batch != batch) {
            ++it;
            continue;
        }
        record(it->event, true);
        ++done_[batch].passed;
        // Taken out of the queue so that the tap's thread cannot handle the event a second time.
        it = queue_.erase(it);
    }
    const Outcome o = done_[batch];
    done_.erase(batch);
    return o;
}

// Runs one request by its operation name. send() and set_permissions lock mu_ themselves, so the
// branches that call them do not hold it, while the others take it on their own.
Result<Json> SimInput::control(const std::string& op, const Json& req) {
    auto outcome_json = [](const Outcome& o) { return Json{{"passed", o.passed}, {"dropped", o.dropped}}; };
    if (op == "key.press" || op == "key.down" || op == "key.up" || op == "flags") {
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t code, int_field(req, "code", 0, true));
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t flags, int_field(req, "flags", 0, false));
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t repeats, int_field(req, "repeats", 0, false));
        if (code < 0 || code > 127) return Err("code: expected a key code from 0 to 127");
        if (repeats < 0 || repeats > 100) return Err("repeats: expected 0 to 100");
        std::vector<TapEvent> events;
        auto key = [&](std::uint32_t type, std::int64_t repeat) {
            events.push_back(TapEvent{type, static_cast<std::uint64_t>(flags), code, repeat, 0});
        };
        if (op == "flags") {
            key(EVENT_FLAGS_CHANGED, 0);
        } else {
            // A key.press with 2 repeats gives a down, two autorepeat downs and an up: four events
            // in one batch. key.up ignores the repeats, and key.down sends no up.
            if (op != "key.up") {
                key(EVENT_KEY_DOWN, 0);
                for (std::int64_t i = 0; i < repeats; ++i) key(EVENT_KEY_DOWN, 1);
            }
            if (op != "key.down") key(EVENT_KEY_UP, 0);
        }
        return outcome_json(send(std::move(events)));
    }
    if (op == "mouse.press" || op == "mouse.down" || op == "mouse.up") {
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t button, int_field(req, "button", 0, true));
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t flags, int_field(req, "flags", 0, false));
        if (button < 0 || button > 31) return Err("button: expected 0 to 31");
        std::vector<TapEvent> events;
        if (op != "mouse.up")
            events.push_back(TapEvent{mouse_type(button, true), static_cast<std::uint64_t>(flags), 0, 0, button});
        if (op != "mouse.down")
            events.push_back(TapEvent{mouse_type(button, false), static_cast<std::uint64_t>(flags), 0, 0, button});
        return outcome_json(send(std::move(events)));
    }
    if (op == "tap.disable") {
        // The system switches the tap off and tells its callback; with `stay` it cannot
        // be switched on again, so the tap must be made anew.
        std::lock_guard lk(mu_);
        const TapRef tap = listening_tap();
        if (tap == 0) return Err("no tap runs");
        taps_[tap].enabled = false;
        if (req.value("stay", false)) taps_[tap].refuse_enable = true;
        // Events already queued ahead of this notification miss the callback as long as the tap
        // stays off.
        queue_.push_back(Pending{TapEvent{EVENT_TAP_DISABLED_BY_TIMEOUT}, 0});
        cv_.notify_all();
        return Json::object();
    }
    if (op == "input.perm") {
        std::optional<bool> ax, im;
        if (req.contains("accessibility")) {
            if (!req["accessibility"].is_boolean()) return Err("accessibility: expected true or false");
            ax = req["accessibility"].get<bool>();
        }
        if (req.contains("input_monitoring")) {
            if (!req["input_monitoring"].is_boolean()) return Err("input_monitoring: expected true or false");
            im = req["input_monitoring"].get<bool>();
        }
        set_permissions(ax, im);
        return Json::object();
    }
    if (op == "pad.attach" || op == "pad.button" || op == "pad.axis") {
        PadCommand c;
        std::lock_guard lk(mu_);
        if (op == "pad.attach") {
            c.kind = PadCommand::Kind::Attach;
            c.pad = pads_++;
            pad_commands_.push_back(c);
            return Json{{"pad", c.pad}};
        }
        VANTLE_ASSIGN_OR_RETURN(const std::int64_t pad, int_field(req, "pad", 0, false));
        if (pad < 0 || pad >= pads_) return Err("pad: no such pad");
        c.pad = static_cast<int>(pad);
        if (op == "pad.button") {
            // The position in this list is cast to PadButton, so the order must match that type's
            // values: "start" gives 9.
            static constexpr const char* kNames[] = {"a", "b", "x", "y", "leftshoulder", "rightshoulder",
                                                     "lefttrigger", "righttrigger", "back", "start", "leftstick",
                                                     "rightstick", "dpup", "dpdown", "dpleft", "dpright", "guide"};
            const std::string name = req.value("button", std::string());
            int index = -1;
            for (int i = 0; i < 17; ++i)
                if (name == kNames[i]) index = i;
            if (index < 0) return Err("button: expected an SDL mapping name such as `a` or `guide`");
            c.kind = PadCommand::Kind::Button;
            c.button = static_cast<PadButton>(index);
            c.down = req.value("down", true);
        } else {
            // The triggers are in both lists with different positions: "lefttrigger" is button 6
            // but axis 4.
            static constexpr const char* kAxes[] = {"leftx", "lefty", "rightx", "righty", "lefttrigger", "righttrigger"};
            const std::string name = req.value("axis", std::string());
            int index = -1;
            for (int i = 0; i < 6; ++i)
                if (name == kAxes[i]) index = i;
            if (index < 0) return Err("axis: expected `leftx`, `lefty`, `rightx`, `righty` or a trigger");
            if (!req.contains("value") || !req["value"].is_number()) return Err("needs a `value` from -1 to 1");
            c.kind = PadCommand::Kind::Axis;
            c.axis = index;
            c.value = req["value"].get<float>();
        }
        pad_commands_.push_back(c);
        return Json::object();
    }
    if (op == "input.stats") {
        std::lock_guard lk(mu_);
        const TapRef tap = listening_tap();
        // A tap that is in the run loop but switched off is reported as "none" too.
        const char* kind = "none";
        if (tap != 0 && taps_[tap].enabled)
            kind = taps_[tap].option == TAP_OPTION_LISTEN_ONLY ? "listen" : "filtering";
        Json events = Json::array();
        for (const auto& r : log_) {
            Json e{{"type", type_word(r.event.type)}, {"passed", r.passed}, {"flags", r.event.flags}};
            if (r.event.type == EVENT_KEY_DOWN || r.event.type == EVENT_KEY_UP || r.event.type == EVENT_FLAGS_CHANGED) {
                e["code"] = r.event.keycode;
                e["repeat"] = r.event.autorepeat != 0;
            } else {
                e["button"] = r.event.button;
            }
            events.push_back(std::move(e));
        }
        return Json{{"passed", passed_}, {"dropped", dropped_}, {"prompts", prompts_}, {"tap", kind},
                    {"events", std::move(events)}};
    }
    return Err("unknown op `" + op + "`");
}

}  // namespace vantle::platform::sim
