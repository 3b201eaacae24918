/*
 * Estimates how many bytes a clip will take, compares that plus a margin with the free space, and
 * so picks the folder a save may use. choose_save_folder drives the rest: it makes sure the clip
 * folder can be created, checks its room, then deletes bin entries one at a time, and turns to a
 * spare folder with room when that was not enough. Disk queries, the bin list and the cue go
 * through the SaveNeighbours it is handed.
 */
#include "pipeline/folder.h"

#include <fmt/format.h>

#include <cctype>
#include <limits>
#include <system_error>

#include "core/log.h"
#include "pipeline/neighbours.h"
#include "library/clip_paths.h"
#include "platform/paths.h"
#include "settings/record.h"

namespace vantle {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Dividing the limit by b tests for overflow without causing it, and b is checked first because
// dividing by zero is undefined. A product too large stays at kMax, so a huge estimate cannot wrap
// round to a small one that would pass the room check.
std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return (b != 0 && a > kMax / b) ? kMax : a * b; }
std::uint64_t add(std::uint64_t a, std::uint64_t b) { return a > kMax - b ? kMax : a + b; }

// "C:" style drive prefix, upper-cased; none for paths without one (every Linux path).
std::optional<char> drive_prefix(const fs::path& p) {
    const std::string s = p.string();
    if (s.size() >= 2 && std::isalpha(static_cast<unsigned char>(s[0])) && s[1] == ':')
        return static_cast<char>(std::toupper(static_cast<unsigned char>(s[0])));
    return std::nullopt;
}

bool make_folder(const fs::path& folder) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    // create_directories reports no error for a folder that already exists, so old and new folders
    // both pass.
    return !ec && fs::is_directory(folder, ec);
}

}  // namespace

std::uint64_t save_space_estimate(std::uint32_t kbps, std::uint64_t seconds, std::uint32_t tracks,
                                  const fs::path& folder, const fs::path& temp_folder) {
    // One kbps is 125 bytes a second, so 250 counts the video at twice its rate: 8000 kbps for 60
    // s gives 120,000,000 bytes.
    std::uint64_t total = mul(mul(kbps, seconds), 250);
    // Two or more tracks are charged as one track more: 2 tracks for 60 s add 60 * 72,000 =
    // 4,320,000 bytes, a single track 1,440,000.
    if (tracks == 1)
        total = add(total, mul(seconds, 24000));
    else if (tracks >= 2)
        total = add(total, mul(seconds, add(mul(24000, tracks), 24000)));
    const auto a = drive_prefix(folder), b = drive_prefix(temp_folder);
    const bool other_drive = a && b && *a != *b;
    // With the numbers above and 2 tracks this adds 23,040,000 bytes, 147,360,000 in all.
    if (!other_drive) total = add(total, mul(mul(seconds, 192000), tracks));
    return total;
}

std::optional<std::string> room_check(std::optional<std::uint64_t> free_bytes, std::uint64_t estimate) {
    if (!free_bytes) return std::nullopt;
    // An estimate of 147,360,000 bytes needs 357,075,200 with the margin, shown as 340 MB; exactly
    // that much free still passes.
    const std::uint64_t need = add(estimate, kRoomMarginBytes);
    if (*free_bytes >= need) return std::nullopt;
    return fmt::format(
        "Couldn't save: only {} MB is free on the drive your clips go to, and this clip needs about {} MB. Free up "
        "some space or pick another clip folder in Settings, then press the key again.",
        *free_bytes / 1048576, need / 1048576);
}

Result<fs::path> choose_save_folder(const Settings& settings, std::uint64_t seconds, std::uint32_t kbps,
                                    std::uint32_t tracks, SaveNeighbours& n) {
    const fs::path temp = platform::system_temp_dir();
    const fs::path clips = clip_folder_or_default(settings);
    const std::optional<fs::path> spare = secondary_output_folder(settings);
    auto estimate = [&](const fs::path& f) { return save_space_estimate(kbps, seconds, tracks, f, temp); };

    if (!make_folder(clips)) {
        // Unknown free space on the spare folder is accepted here, while the last step below
        // insists on a known figure.
        if (spare && make_folder(*spare) && !room_check(n.free_disk_bytes(*spare), estimate(*spare))) {
            write_log_line(fmt::format("save: the clip folder {} is not there; saving to the spare folder {}",
                                       clips.string(), spare->string()));
            return *spare;
        }
        write_log_line(fmt::format("save: refused, the clip folder {} is not there", clips.string()));
        return Err(fmt::format("Couldn't save: the clip folder {} is not there. If it is on a drive that was "
                               "unplugged, plug it back in and press the key again. The replay is still in memory.",
                               clips.string()));
    }

    const std::uint64_t need = estimate(clips);
    if (!room_check(n.free_disk_bytes(clips), need)) return clips;

    // Make room: the entries deleted longest ago go first.
    const fs::path bin = clips / ".vantle-recycle";
    const auto entries = n.list_recycle_entries(clips);
    std::size_t removed = 0;
    // Walking from the back reaches the oldest deletions first only if the list is ordered newest
    // first. Free space is read again on each pass, so no more entries go than the clip needs.
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
        const auto free_now = n.free_disk_bytes(clips);
        if (free_now && *free_now >= add(need, kRoomMarginBytes)) break;
        // The id names a folder of the bin, never a path elsewhere.
        if (it->id.empty() || it->id == "." || it->id == ".." || it->id.find('/') != std::string::npos) continue;
        std::error_code ec;
        fs::remove_all(bin / it->id, ec);
        if (ec) continue;
        ++removed;
        n.append_cleanup_log("emptied from the bin to make room for a save: " + it->original);
    }
    {
        std::error_code ec;
        // Entries that were skipped or could not be deleted keep the bin folder in place.
        if (fs::is_directory(bin, ec) && fs::is_empty(bin, ec)) fs::remove(bin, ec);
    }
    if (removed > 0) write_log_line(fmt::format("save: emptied {} clip(s) from the bin to make room", removed));

    const auto full = room_check(n.free_disk_bytes(clips), need);
    if (!full) return clips;
    if (spare && make_folder(*spare)) {
        const auto spare_free = n.free_disk_bytes(*spare);
        if (spare_free && !room_check(spare_free, estimate(*spare))) {
            write_log_line(fmt::format("save: {}; saving to the spare folder {}", *full, spare->string()));
            return *spare;
        }
    }
    write_log_line("save: refused, " + *full);
    // Only a refusal for room plays the cue; the one for a missing clip folder returns earlier
    // without it.
    if (settings.sound_disk_full) n.play_cue(SoundCue::DiskFull);
    return Err(*full);
}

}  // namespace vantle
