/*
 * Works out where a clip file goes in three independent steps: a folder that is created on the
 * spot, a stem built from the template and the local time, and a path checked against what the
 * folder already holds. The stem may gain a suffix in the last step, so the one returned there is
 * the one that matches the file.
 */
#include "pipeline/naming.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <chrono>
#include <system_error>

#include "core/clock.h"
#include "library/clip_list.h"
#include "util/file_name.h"
#include "util/text.h"

namespace vantle {

namespace fs = std::filesystem;

fs::path clip_output_folder(const fs::path& clip_folder, bool per_game, std::string_view game_folder,
                            const std::optional<std::string>& label) {
    fs::path folder;
    if (per_game) {
        folder = clip_folder / (label ? *label : std::string("Clips"));
        if (game_folder != "Vantle") folder /= fs::path(std::string(game_folder));
    } else {
        folder = label ? clip_folder / *label : clip_folder;
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec || !fs::is_directory(folder, ec)) return clip_folder;
    return folder;
}

namespace {

std::string format_tm(const char* format, const std::tm& local) {
    // strftime returns 0 when the text does not fit the buffer, which gives an empty string; the
    // length is used because the buffer is then not usable as text.
    char buf[128];
    const std::size_t n = std::strftime(buf, sizeof buf, format, &local);
    return std::string(buf, n);
}

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    std::size_t at = 0;
    while ((at = s.find(what, at)) != std::string::npos) {
        s.replace(at, what.size(), with);
        // Stepping over the inserted text keeps a replacement that contains the placeholder itself
        // from being expanded endlessly.
        at += with.size();
    }
}

}  // namespace

std::string clip_name_from_template(std::string_view game, std::string_view templ, ClipDateFormat order,
                                    const std::tm& local) {
    const std::string whole = clip_date_pattern(order);
    const std::string trimmed(text::trim(text::lossy_utf8(templ)));
    if (!trimmed.empty()) {
        // The pattern must hold " - " between its date and time halves; sep + 3 skips those three
        // characters. The default name below formats the whole pattern instead.
        const std::size_t sep = whole.find(" - ");
        const std::string date = format_tm(whole.substr(0, sep).c_str(), local);
        const std::string time = format_tm(whole.substr(sep + 3).c_str(), local);
        std::string name = trimmed;
        replace_all(name, "{game}", game);
        replace_all(name, "{date}", date);
        replace_all(name, "{time}", time);
        std::string stem = sanitize_file_name(name);
        if (!stem.empty()) return stem;
    }
    return fmt::format("{} {}", game, format_tm(whole.c_str(), local));
}

UniqueClipPath unique_clip_path(const fs::path& folder, const std::string& stem) {
    auto free_name = [&](const std::string& s) {
        const fs::path p = folder / (s + ".mp4");
        struct stat st;
        // Any failure to read the entry counts as free (a dangling link is an entry).
        return ::lstat(p.c_str(), &st) != 0 ? std::optional<fs::path>(p) : std::nullopt;
    };
    // With "Match.mp4" and "Match (1).mp4" present, the result is the stem "Match (2)" and its
    // path.
    if (auto p = free_name(stem)) return {stem, *p};
    for (int i = 1; i <= 999; ++i) {
        std::string s = fmt::format("{} ({})", stem, i);
        if (auto p = free_name(s)) return {std::move(s), *p};
    }
    const auto since = now_wall().time_since_epoch();
    // Only the part within the current second is kept, 0 to 999999999; a clock set before the
    // epoch gives 0.
    const long long nanos =
        since.count() < 0 ? 0 : (std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1000000000LL);
    std::string s = fmt::format("{}.{}", stem, nanos);
    return {s, folder / (s + ".mp4")};
}

}  // namespace vantle
