// The gamepad layer over SDL2's game controller support. SDL reads its mapping database
// and SDL_GAMECONTROLLERCONFIG itself; it must never take SIGINT or SIGTERM from the
// daemon, so its signal handlers are switched off before it starts.
#include <SDL2/SDL.h>

#include <deque>
#include <map>
#include <vector>

#include "platform/gamepad.h"

namespace vantle::platform {

namespace {

// A trigger counts as pressed past this share of its travel, released below the other.
constexpr float kTriggerPress = 0.75f;
constexpr float kTriggerRelease = 0.65f;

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

PadAxis axis_of(std::uint8_t a) {
    switch (a) {
        case SDL_CONTROLLER_AXIS_LEFTX: return PadAxis::LeftX;
        case SDL_CONTROLLER_AXIS_LEFTY: return PadAxis::LeftY;
        case SDL_CONTROLLER_AXIS_RIGHTX: return PadAxis::RightX;
        case SDL_CONTROLLER_AXIS_RIGHTY: return PadAxis::RightY;
        default: return PadAxis::Other;
    }
}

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

class SdlGamepads final : public GamepadLayer {
public:
    explicit SdlGamepads(std::shared_ptr<PadScript> script) : script_(std::move(script)) {}
    ~SdlGamepads() override {
        for (SDL_Joystick* j : virtual_) SDL_JoystickClose(j);
        for (auto& [id, pad] : pads_) SDL_GameControllerClose(pad.controller);
        if (opened_) SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    }

    Status open() override {
        SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
        if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) return Err(SDL_GetError());
        opened_ = true;
        for (int i = 0; i < SDL_NumJoysticks(); ++i) add(i);
        return Ok();
    }

    int connected_count() override { return static_cast<int>(pads_.size()); }

    // The simulated pads' commands are applied one at a time with SDL's events pumped
    // in between, so a press and its release sent together are both seen.
    std::optional<PadEvent> poll_event() override {
        for (;;) {
            if (auto e = next_sdl_event()) return e;
            if (!apply_next_command()) return std::nullopt;
        }
    }

private:
    std::optional<PadEvent> next_sdl_event() {
        SDL_Event ev;
        while (SDL_PollEvent(&ev)) {
            switch (ev.type) {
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
                    const float v = static_cast<float>(ev.caxis.value) / 32767.0f;
                    if (ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT || ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERRIGHT) {
                        if (auto e = trigger(ev.caxis.which, ev.caxis.axis == SDL_CONTROLLER_AXIS_TRIGGERLEFT, v)) return e;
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

    struct Pad {
        SDL_GameController* controller = nullptr;
        bool left_trigger = false;
        bool right_trigger = false;
    };

    void add(int device_index) {
        if (!SDL_IsGameController(device_index)) return;
        SDL_GameController* c = SDL_GameControllerOpen(device_index);
        if (!c) return;
        const SDL_JoystickID id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c));
        if (pads_.count(id)) {
            SDL_GameControllerClose(c);
            return;
        }
        pads_[id] = Pad{c};
    }

    void remove(SDL_JoystickID id) {
        auto it = pads_.find(id);
        if (it == pads_.end()) return;
        SDL_GameControllerClose(it->second.controller);
        pads_.erase(it);
    }

    std::optional<PadEvent> trigger(SDL_JoystickID id, bool left, float v) {
        auto it = pads_.find(id);
        if (it == pads_.end()) return std::nullopt;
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
        if (commands_.empty()) {
            for (const PadCommand& c : script_->take_pad_commands()) commands_.push_back(c);
            if (commands_.empty()) return false;
        }
        const PadCommand c = commands_.front();
        commands_.pop_front();
        apply(c);
        return true;
    }

    void apply(const PadCommand& c) {
        {
            if (c.kind == PadCommand::Kind::Attach) {
                SDL_VirtualJoystickDesc desc;
                SDL_zero(desc);
                desc.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
                desc.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
                desc.naxes = SDL_CONTROLLER_AXIS_MAX;
                desc.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
                desc.button_mask = (1u << SDL_CONTROLLER_BUTTON_MAX) - 1;
                desc.axis_mask = (1u << SDL_CONTROLLER_AXIS_MAX) - 1;
                desc.name = "Simulated Pad";
                const int index = SDL_JoystickAttachVirtualEx(&desc);
                SDL_Joystick* j = index >= 0 ? SDL_JoystickOpen(index) : nullptr;
                virtual_.push_back(j);
                return;
            }
            if (c.pad < 0 || static_cast<std::size_t>(c.pad) >= virtual_.size() || !virtual_[c.pad]) return;
            SDL_Joystick* j = virtual_[static_cast<std::size_t>(c.pad)];
            if (c.kind == PadCommand::Kind::Button) {
                if (c.button == PadButton::LeftTrigger || c.button == PadButton::RightTrigger) {
                    const int axis = c.button == PadButton::LeftTrigger ? SDL_CONTROLLER_AXIS_TRIGGERLEFT
                                                                        : SDL_CONTROLLER_AXIS_TRIGGERRIGHT;
                    SDL_JoystickSetVirtualAxis(j, axis, c.down ? SDL_JOYSTICK_AXIS_MAX : 0);
                } else if (const auto b = sdl_button_of(c.button); b != SDL_CONTROLLER_BUTTON_INVALID) {
                    SDL_JoystickSetVirtualButton(j, b, c.down ? SDL_PRESSED : SDL_RELEASED);
                }
                return;
            }
            const float v = c.value < -1.0f ? -1.0f : (c.value > 1.0f ? 1.0f : c.value);
            SDL_JoystickSetVirtualAxis(j, c.axis, static_cast<Sint16>(v * SDL_JOYSTICK_AXIS_MAX));
        }
    }

    std::shared_ptr<PadScript> script_;
    std::deque<PadCommand> commands_;
    std::vector<SDL_Joystick*> virtual_;
    bool opened_ = false;
    std::map<SDL_JoystickID, Pad> pads_;
};

}  // namespace

std::unique_ptr<GamepadLayer> make_gamepad_layer(std::shared_ptr<PadScript> script) {
    return std::make_unique<SdlGamepads>(std::move(script));
}

}  // namespace vantle::platform
