// The gamepad layer over SDL2's game controller support. SDL reads its mapping database
// and SDL_GAMECONTROLLERCONFIG itself; it must never take SIGINT or SIGTERM from the
// daemon, so its signal handlers are switched off before it starts.
//
// SDL (with the display and sound libraries it brings, about 3 MB resident) is loaded
// when the layer opens, the first time a gamepad is listened to, not with the daemon.
#include <SDL2/SDL.h>
#include <dlfcn.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/gamepad.h"

namespace vantle::platform {

namespace {

// A trigger counts as pressed past this share of its travel, released below the other.
constexpr float kTriggerPress = 0.75f;
// The gap keeps a trigger resting near one threshold from flickering. On SDL's 0 to 32767 scale a
// press needs at least 24576 and a release at most 21298; values between them leave the state
// alone.
constexpr float kTriggerRelease = 0.65f;

// SDL names the face buttons by letter, PadButton by position. Buttons with no case here still
// reach the caller, as Other.
PadButton button_of(std::uint8_t b) {
    switch (b) {
        case SDL_CONTROLLER_BUTTON_A: return PadButton::South;
        case SDL_CONTROLLER_BUTTON_B: return PadButton::East;
        case SDL_CONTROLLER_BUTTON_X: return PadButton::West;
        case SDL_CONTROLLER_BUTTON_Y: return PadButton::North;
        case SDL_CONTROLLER_BUTTON_LEFTSHOULDER: return PadButton::LeftShoulder;
        case SDL_CONTROLLER_BUTTON_RIGHTSHOULDER: return PadButton::RightShoulder;
        case SDL_CONTROLLER_BUTTON_BACK: return PadButton::Back;
        case SDL_CONTROLLER_BUTTON_START: return PadButton::Start;
        case SDL_CONTROLLER_BUTTON_LEFTSTICK: return PadButton::LeftStick;
        case SDL_CONTROLLER_BUTTON_RIGHTSTICK: return PadButton::RightStick;
        case SDL_CONTROLLER_BUTTON_DPAD_UP: return PadButton::DPadUp;
        case SDL_CONTROLLER_BUTTON_DPAD_DOWN: return PadButton::DPadDown;
        case SDL_CONTROLLER_BUTTON_DPAD_LEFT: return PadButton::DPadLeft;
        case SDL_CONTROLLER_BUTTON_DPAD_RIGHT: return PadButton::DPadRight;
        case SDL_CONTROLLER_BUTTON_GUIDE: return PadButton::Guide;
        default: return PadButton::Other;
    }
}

// Sticks only: next_sdl_event turns the two trigger axes into button events before it gets here.
PadAxis axis_of(std::uint8_t a) {
    switch (a) {
        case SDL_CONTROLLER_AXIS_LEFTX: return PadAxis::LeftX;
        case SDL_CONTROLLER_AXIS_LEFTY: return PadAxis::LeftY;
        case SDL_CONTROLLER_AXIS_RIGHTX: return PadAxis::RightX;
        case SDL_CONTROLLER_AXIS_RIGHTY: return PadAxis::RightY;
        default: return PadAxis::Other;
    }
}

// The inverse of button_of, for simulated pads. LeftTrigger and RightTrigger come out as INVALID
// because SDL has them as axes; apply handles them before asking here.
SDL_GameControllerButton sdl_button_of(PadButton b) {
    switch (b) {
        case PadButton::South: return SDL_CONTROLLER_BUTTON_A;
        case PadButton::East: return SDL_CONTROLLER_BUTTON_B;
        case PadButton::West: return SDL_CONTROLLER_BUTTON_X;
        case PadButton::North: return SDL_CONTROLLER_BUTTON_Y;
        case PadButton::LeftShoulder: return SDL_CONTROLLER_BUTTON_LEFTSHOULDER;
        case PadButton::RightShoulder: return SDL_CONTROLLER_BUTTON_RIGHTSHOULDER;
        case PadButton::Back: return SDL_CONTROLLER_BUTTON_BACK;
        case PadButton::Start: return SDL_CONTROLLER_BUTTON_START;
        case PadButton::LeftStick: return SDL_CONTROLLER_BUTTON_LEFTSTICK;
        case PadButton::RightStick: return SDL_CONTROLLER_BUTTON_RIGHTSTICK;
        case PadButton::DPadUp: return SDL_CONTROLLER_BUTTON_DPAD_UP;
        case PadButton::DPadDown: return SDL_CONTROLLER_BUTTON_DPAD_DOWN;
        case PadButton::DPadLeft: return SDL_CONTROLLER_BUTTON_DPAD_LEFT;
        case PadButton::DPadRight: return SDL_CONTROLLER_BUTTON_DPAD_RIGHT;
        case PadButton::Guide: return SDL_CONTROLLER_BUTTON_GUIDE;
        default: return SDL_CONTROLLER_BUTTON_INVALID;
    }
}

// The SDL functions the layer calls, from the library loaded at the first open (it
// stays loaded: its threads may outlive a layer).
struct SdlApi {
    // decltype takes each signature from the SDL header without evaluating the name, so no
    // link-time reference to the library arises. A function added here also needs its find line in
    // load_sdl, or the pointer stays null.
    decltype(&SDL_SetHint) SetHint = nullptr;
    decltype(&SDL_InitSubSystem) InitSubSystem = nullptr;
    decltype(&SDL_QuitSubSystem) QuitSubSystem = nullptr;
    decltype(&SDL_GetError) GetError = nullptr;
    decltype(&SDL_NumJoysticks) NumJoysticks = nullptr;
    decltype(&SDL_PollEvent) PollEvent = nullptr;
    decltype(&SDL_IsGameController) IsGameController = nullptr;
    decltype(&SDL_GameControllerOpen) GameControllerOpen = nullptr;
    decltype(&SDL_GameControllerClose) GameControllerClose = nullptr;
    decltype(&SDL_GameControllerGetJoystick) GameControllerGetJoystick = nullptr;
    decltype(&SDL_JoystickInstanceID) JoystickInstanceID = nullptr;
    decltype(&SDL_JoystickAttachVirtualEx) JoystickAttachVirtualEx = nullptr;
    decltype(&SDL_JoystickOpen) JoystickOpen = nullptr;
    decltype(&SDL_JoystickClose) JoystickClose = nullptr;
    decltype(&SDL_JoystickSetVirtualAxis) JoystickSetVirtualAxis = nullptr;
    decltype(&SDL_JoystickSetVirtualButton) JoystickSetVirtualButton = nullptr;
};

// Loads the library and fills the table once per process, even with several threads calling. The
// outcome is kept either way: after a failure, later calls return the same error without trying
// again. The pointer returned refers to a static, so it stays valid for every layer.
Result<const SdlApi*> load_sdl() {
    static std::once_flag once;
    static SdlApi api;
    static std::string failure;
    std::call_once(once, [] {
        // RTLD_NOW makes unresolved functions fail here rather than at a later call; RTLD_LOCAL
        // keeps SDL's symbols from serving libraries loaded afterwards.
        void* lib = ::dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) {
            const char* why = ::dlerror();
            failure = std::string("SDL2 could not be loaded: ") + (why ? why : "unknown error");
            return;
        }
        bool complete = true;
        // Looks up one function and stores it through the reference. Only the first missing name
        // is recorded, as in "SDL2 has no SDL_PollEvent", though the remaining lookups still run.
        auto find = [&](auto& fn, const char* name) {
            // With `auto&`, decltype(fn) is a reference type; the cast needs the plain function
            // pointer type beneath it.
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            if (fn == nullptr && complete) {
                complete = false;
                failure = std::string("SDL2 has no ") + name;
            }
        };
        find(api.SetHint, "SDL_SetHint");
        find(api.InitSubSystem, "SDL_InitSubSystem");
        find(api.QuitSubSystem, "SDL_QuitSubSystem");
        find(api.GetError, "SDL_GetError");
        find(api.NumJoysticks, "SDL_NumJoysticks");
        find(api.PollEvent, "SDL_PollEvent");
        find(api.IsGameController, "SDL_IsGameController");
        find(api.GameControllerOpen, "SDL_GameControllerOpen");
        find(api.GameControllerClose, "SDL_GameControllerClose");
        find(api.GameControllerGetJoystick, "SDL_GameControllerGetJoystick");
        find(api.JoystickInstanceID, "SDL_JoystickInstanceID");
        find(api.JoystickAttachVirtualEx, "SDL_JoystickAttachVirtualEx");
        find(api.JoystickOpen, "SDL_JoystickOpen");
        find(api.JoystickClose, "SDL_JoystickClose");
        find(api.JoystickSetVirtualAxis, "SDL_JoystickSetVirtualAxis");
        find(api.JoystickSetVirtualButton, "SDL_JoystickSetVirtualButton");
    });
    // An empty message is the sign of success, so each failing path above must set one.
    if (!failure.empty()) return Err(failure);
    return &api;
}

// Turns SDL's event queue into PadEvents, and feeds the script's commands into SDL as virtual
// controllers so that simulated and real input take the same path. Call open first: sdl_ is null
// until then. The object takes no lock of its own, so its calls must not overlap.
class SdlGamepads final : public GamepadLayer {
public:
    explicit SdlGamepads(std::shared_ptr<PadScript> script) : script_(std::move(script)) {}
    ~SdlGamepads() override {
        // Without a successful open there is nothing to close, and sdl_ may still be null.
        if (!opened_) return;
        for (SDL_Joystick* j : virtual_)
            if (j) sdl_->JoystickClose(j);
        for (auto& [id, pad] : pads_) sdl_->GameControllerClose(pad.controller);
        // Comes last: the joysticks and controllers have to be closed while the subsystem is still
        // running.
        sdl_->QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    Status open() override {
        VANTLE_ASSIGN_OR_RETURN(const SdlApi* api, load_sdl());
        sdl_ = api;
        sdl_->SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (sdl_->InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return Err(sdl_->GetError());
        // Set only once SDL has started, so the destructor's quit is matched by an init that
        // succeeded.
        opened_ = true;
        // Takes in controllers already plugged in. SDL may also queue an added event for the same
        // ones; add recognises those by instance id.
        for (int i = 0; i < sdl_->NumJoysticks(); ++i) add(i);
        return Ok();
    }

    // Follows the device events, so the count changes only when open or poll_event has handled
    // them.
    int connected_count() override { return static_cast<int>(pads_.size()); }

    // The simulated pads' commands are applied one at a time with SDL's events pumped
    // in between, so a press and its release sent together are both seen.
    std::optional<PadEvent> poll_event() override {
        if (!opened_) return std::nullopt;
        for (;;) {
            if (auto e = next_sdl_event()) return e;
            if (!apply_next_command()) return std::nullopt;
        }
    }

private:
    // Drains SDL's queue up to the first event worth reporting. Device changes are dealt with here
    // and yield no PadEvent; nullopt means the queue is empty, which lets poll_event apply the
    // next simulated command.
    std::optional<PadEvent> next_sdl_event() {
        SDL_Event ev;
        while (sdl_->PollEvent(&ev)) {
            switch (ev.type) {
                // For an added device `which` is a device index; for a removed one, below, it is
                // the instance id. The two are not interchangeable, hence the different parameter
                // types of add and remove.
                case SDL_CONTROLLERDEVICEADDED: add(ev.cdevice.which); break;
                case SDL_CONTROLLERDEVICEREMOVED: remove(ev.cdevice.which); break;
                case SDL_CONTROLLERBUTTONDOWN:
                case SDL_CONTROLLERBUTTONUP: {
                    PadEvent e;
                    e.kind = ev.type == SDL_CONTROLLERBUTTONDOWN ? PadEvent::Kind::ButtonDown : PadEvent::Kind::ButtonUp;
                    e.button = button_of(ev.cbutton.button);
                    return e;
                }
                case SDL_CONTROLLERAXISMOTION: {
                    // 32767 becomes 1.0. The lowest reading, -32768, comes out a hair below -1.0,
                    // so the value is not strictly within -1 to 1.
                    const float v = static_cast<float>(ev.caxis.value) / 32767.0f;
                    if (ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
                        if (auto e = trigger(ev.caxis.which, ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT, v)) return e;
                        // Leaves the switch, not the loop: a trigger movement that crosses no
                        // threshold is dropped and the next event is read.
                        break;
                    }
                    PadEvent e;
                    e.kind = PadEvent::Kind::Axis;
                    e.axis = axis_of(ev.caxis.axis);
                    e.value = v;
                    return e;
                }
                default: break;
            }
        }
        return std::nullopt;
    }

    // One open controller, with the last reported state of each trigger. SDL gives only positions
    // for triggers, so the pressed state has to be remembered here.
    struct Pad {
        SDL_GameController* controller = nullptr;
        bool left_trigger = false;
        bool right_trigger = false;
    };

    // Opens a device by its index and files it under its instance id, because indexes shift as
    // devices come and go while the id stays the same for as long as the device is connected.
    // Devices without a controller mapping are passed over.
    void add(int device_index) {
        if (!sdl_->IsGameController(device_index)) return;
        SDL_GameController* c = sdl_->GameControllerOpen(device_index);
        if (!c) return;
        const SDL_JoystickID id = sdl_->JoystickInstanceID(sdl_->GameControllerGetJoystick(c));
        if (pads_.count(id)) {
            // SDL counts opens of the same controller, so this gives back only the extra one; the
            // entry in pads_ stays usable.
            sdl_->GameControllerClose(c);
            return;
        }
        pads_[id] = Pad{c};
    }

    void remove(SDL_JoystickID id) {
        auto it = pads_.find(id);
        if (it == pads_.end()) return;
        sdl_->GameControllerClose(it->second.controller);
        pads_.erase(it);
    }

    // Turns a trigger position into a press or a release, and only on a change of state. For
    // positions 0.5, 0.8, 0.7, 0.6 it gives nothing, ButtonDown, nothing, ButtonUp.
    std::optional<PadEvent> trigger(SDL_JoystickID id, bool left, float v) {
        auto it = pads_.find(id);
        if (it == pads_.end()) return std::nullopt;
        // A reference, so the assignments below update the stored pad.
        bool& down = left ? it->second.left_trigger : it->second.right_trigger;
        PadEvent e;
        e.button = left ? PadButton::LeftTrigger : PadButton::RightTrigger;
        if (!down && v > kTriggerPress) {
            down = true;
            e.kind = PadEvent::Kind::ButtonDown;
            return e;
        }
        if (down && v < kTriggerRelease) {
            down = false;
            e.kind = PadEvent::Kind::ButtonUp;
            return e;
        }
        return std::nullopt;
    }

    // The simulated machine's pads become virtual controllers of SDL's own.
    bool apply_next_command() {
        if (!script_) return false;
        // Asks the script for a new batch only when the last one is used up, which keeps commands
        // in order. False means neither place holds one, and ends poll_event's loop.
        if (commands_.empty()) {
            for (const PadCommand& c : script_->take_pad_commands()) commands_.push_back(c);
            if (commands_.empty()) return false;
        }
        const PadCommand c = commands_.front();
        commands_.pop_front();
        apply(c);
        return true;
    }

    // Carries out one command on the virtual joysticks. Nothing is reported from here: the effect
    // comes back as SDL events on poll_event's next round.
    void apply(const PadCommand& c) {
        {
            if (c.kind == PadCommand::Kind::Attach) {
                SDL_VirtualJoystickDesc desc{};  // all zero
                desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
                desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
                desc.naxes = SDL_CONTROLLER_AXIS_MAX;
                desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
                // One bit for each button, and likewise for each axis: six axes give 0b111111. The
                // masks tell SDL which controls the pad has.
                desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
                desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
                desc.name = "Simulated Pad";
                const int index = sdl_->JoystickAttachVirtualEx(&desc);
                SDL_Joystick* j = index >= 0 ? sdl_->JoystickOpen(index) : nullptr;
                // Stored even when null. Commands name a pad by its position in this list, so
                // skipping a failed attach would shift the number of each pad attached later.
                virtual_.push_back(j);
                return;
            }
            // A command for a pad that was never attached, or whose attach failed, is ignored.
            if (c.pad < 0 || static_cast<std::size_t>(c.pad) >= virtual_.size() || !virtual_[c.pad]) return;
            SDL_Joystick* j = virtual_[static_cast<std::size_t>(c.pad)];
            if (c.kind == PadCommand::Kind::Button) {
                if (c.button == PadButton::LeftTrigger || c.button == PadButton::RightTrigger) {
                    const int axis = c.button == PadButton::LeftTrigger ? SDL_CONTROLLER_AXIS_TRIGGERLEFT
                                                                        : SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
                    // Full travel reads back as 1.0, past kTriggerPress, so it is reported as a
                    // trigger press like that of a real pad.
                    sdl_->JoystickSetVirtualAxis(j, axis, c.down ? SDL_JOYSTICK_AXIS_MAX : 0);
                } else if (const auto b = sdl_button_of(c.button); b != SDL_CONTROLLER_BUTTON_INVALID) {
                    sdl_->JoystickSetVirtualButton(j, b, c.down ? SDL_PRESSED : SDL_RELEASED);
                }
                return;
            }
            // Clamped before the cast, since a value beyond the range of Sint16 would not convert
            // properly: 2.0 becomes 1.0 and then 32767, -1.0 becomes -32767.
            const float v = c.value < -1.0f ? -1.0f : (c.value > 1.0f ? 1.0f : c.value);
            sdl_->JoystickSetVirtualAxis(j, c.axis, static_cast<Sint16>(v * SDL_JOYSTICK_AXIS_MAX));
        }
    }

    const SdlApi* sdl_ = nullptr;  // set when the layer opens
    std::shared_ptr<PadScript> script_;
    std::deque<PadCommand> commands_;
    // In order of attachment, with null for a failed attach; the layer owns these handles and
    // closes them in its destructor.
    std::vector<SDL_Joystick*> virtual_;
    bool opened_ = false;
    // Keyed by SDL's instance id. Each entry owns its controller, closed by remove or by the
    // destructor.
    std::map<SDL_JoystickID, Pad> pads_;
};

}  // namespace

std::unique_ptr<GamepadLayer> make_gamepad_layer(std::shared_ptr<PadScript> script) {
    return std::make_unique<SdlGamepads>(std::move(script));
}

}  // namespace vantle::platform
