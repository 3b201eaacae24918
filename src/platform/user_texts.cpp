/*
 * Rewords user-facing sentences that name macOS or Windows so that they speak of "the system"
 * instead. A constant table pairs each original sentence with its replacement, and a single lookup
 * walks it, giving back the replacement on an exact match and the input itself otherwise. Some
 * rows are templates whose "{}" is still open, so the lookup has to run before the values are
 * filled in. Nothing is allocated or changed at run time, so calls need no order or locking.
 */
#include "platform/user_texts.h"

#include <array>
#include <utility>

namespace vantle::platform {

namespace {

// Each pair is the original sentence first, its replacement second. The first half must equal the
// caller's text byte for byte, so rewording a message where it is raised without changing it here
// makes the lookup miss silently. Both halves carry the same number of "{}" in the same order,
// since the caller fills the replacement with the values meant for the original: the drive message
// has two, the folder and a later insert. The array size is written out, so a new row needs the 19
// raised or the build fails.
constexpr std::array<std::pair<std::string_view, std::string_view>, 19> kTable{{
    {"macOS did not answer which windows can be recorded",
     "The system did not answer which windows can be recorded"},
    {"macOS would not share that display", "The system would not share that display"},
    {"macOS would not share that window", "The system would not share that window"},
    {"macOS did not start the screen capture", "The system did not start the screen capture"},
    {"Vantle needs the Screen Recording permission. Turn Vantle on under System Settings, Privacy & "
     "Security, Screen & System Audio Recording, then start Vantle again.",
     "Vantle needs the Screen Recording permission. Turn Vantle on under the system settings, Privacy & "
     "Security, Screen & System Audio Recording, then start Vantle again."},
    // The clip save (templates: "{}" is filled in after the lookup).
    {"Couldn't save: Windows refused to write to your clip folder ({}). The replay is still in memory, so you can "
     "press save again after fixing it.",
     "Couldn't save: the system refused to write to your clip folder ({}). The replay is still in memory, so you "
     "can press save again after fixing it."},
    {"Couldn't save: Windows refused to write to your clip folder ({}).",
     "Couldn't save: the system refused to write to your clip folder ({})."},
    {"Couldn't save: part of the replay is kept on the drive with your clip folder ({}), and Windows can't read it "
     "right now. If that drive was unplugged, plug it back in and press the key again.{} Nothing was taken out of "
     "the replay.",
     "Couldn't save: part of the replay is kept on the drive with your clip folder ({}), and the system can't read "
     "it right now. If that drive was unplugged, plug it back in and press the key again.{} Nothing was taken out "
     "of the replay."},
    {"Part of this clip was saved without sound, because that part of the recording was kept on a drive Windows "
     "can't read right now.",
     "Part of this clip was saved without sound, because that part of the recording was kept on a drive the "
     "system can't read right now."},
    // The reason in "This clip was saved without sound because the audio could not be added ({})."
    {"Windows refused to write the file", "the system refused to write the file"},
    // The sound sources (microphone permission, noise suppression, process taps).
    {"macOS is blocking the microphone for Vantle. Allow it in System Settings > Privacy & Security > Microphone.",
     "The system is blocking the microphone for Vantle. Allow it in the system settings > Privacy & Security > "
     "Microphone."},
    {"macOS is asking whether Vantle may use the microphone. Answer the question on screen, then try again.",
     "The system is asking whether Vantle may use the microphone. Answer the question on screen, then try again."},
    {"macOS is asking whether Vantle may use the microphone. Answer the question on screen; the microphone joins "
     "from the next recording.",
     "The system is asking whether Vantle may use the microphone. Answer the question on screen; the microphone "
     "joins from the next recording."},
    {"Noise suppression needs a microphone running at 48 kHz, and this one runs at {} kHz. Gain still applies. In "
     "Windows sound settings the microphone's Advanced tab sets the rate.",
     "Noise suppression needs a microphone running at 48 kHz, and this one runs at {} kHz. Gain still applies. In "
     "the system sound settings the microphone's Advanced tab sets the rate."},
    {"process taps need macOS 14.2 or later", "process taps need a newer version of the system"},
    // A screenshot that could not be written ("{}": the folder).
    {"Couldn't save the screenshot: Windows refused to write to {}.",
     "Couldn't save the screenshot: the system refused to write to {}."},
    // The camera permission.
    {"macOS is blocking camera access for Vantle. Allow it in System Settings > Privacy & Security > Camera.",
     "The system is blocking camera access for Vantle. Allow it in the system settings > Privacy & Security > "
     "Camera."},
    {"macOS is asking whether Vantle may use the camera. Answer the question on screen, then try again.",
     "The system is asking whether Vantle may use the camera. Answer the question on screen, then try again."},
    // A compatibility wrapper's game folder refused a write ("{}": the operation).
    {"Couldn't write to the game folder ({}). The game lives in a folder Windows protects (typically Program Files). "
     "Restart Vantle as administrator to install the wrapper, or move the game to a folder your user account owns.",
     "Couldn't write to the game folder ({}). The game lives in a folder the system protects (typically one your "
     "user account does not own). Restart Vantle as administrator to install the wrapper, or move the game to a "
     "folder your user account owns."},
}};

}  // namespace

// The result is a view, not a copy. After a match it points at a string literal and stays valid
// for the whole run; without one it is the caller's own view and lives only as long as the text
// behind it. For example, "macOS would not share that window" matches the third row and yields
// "The system would not share that window".
std::string_view system_text(std::string_view sentence) {
    // Whole sentences are compared, not prefixes, so the two clip folder messages that begin alike
    // cannot be mistaken for each other, whatever their order in the table. A template already
    // filled in, with a real folder in place of "{}", matches no row.
    for (const auto& [original, linux_words] : kTable)
        if (original == sentence) return linux_words;
    // An unlisted sentence is no error: it passes through unchanged, so callers can send any
    // message through here without checking first.
    return sentence;
}

}  // namespace vantle::platform
