#include "editing/trim_overwrite.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/log.h"
#include "library/clip_paths.h"
#include "library/recycle.h"
#include "library/rename.h"
#include "util/file_name.h"
#include "util/text.h"

namespace vantle::editing {

namespace fs = std::filesystem;

namespace {

bool entry_exists(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

bool is_regular_file_at(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The sidecars that the trim changes and the undo keeps, in this order.
constexpr std::string_view kUndoSuffixes[] = {"captions.json", "marks.json", "inputs.json", "cam.mp4", "cam.json"};

void remove_quietly(const fs::path& p) {
    std::error_code ignored;
    fs::remove(p, ignored);
}

}  // namespace

Status check_trim_range(double start_seconds, double end_seconds) {
    if (!std::isfinite(start_seconds) || !std::isfinite(end_seconds) || end_seconds <= start_seconds)
        return Err("Invalid trim range.");
    if (end_seconds - start_seconds < 0.1) return Err("Trim range is too short.");
    return Ok();
}

Result<std::optional<std::string>> overwrite_new_name(const fs::path& folder, std::string_view stem,
                                                      const std::optional<std::string>& new_title) {
    if (!new_title) return std::optional<std::string>();
    const std::string_view trimmed = text::trim(*new_title);
    if (trimmed.empty()) return std::optional<std::string>();
    std::string clean = sanitize_file_name(trimmed);
    if (clean.empty() || clean == stem) return std::optional<std::string>();
    if (entry_exists(folder / fmt::format("{}.mp4", clean)))
        return Err(fmt::format("A clip named '{}.mp4' already exists.", clean));
    return std::optional<std::string>(std::move(clean));
}

float overwrite_volume(std::optional<float> v) {
    if (!v || !std::isfinite(*v)) return 1.0f;
    return std::clamp(*v, 0.0f, 4.0f);
}

std::uint64_t whole_ms_rounded(double seconds) {
    const double ms = std::round(seconds * 1000.0);
    return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

fs::path undo_name(const fs::path& folder, std::string_view stem) {
    const fs::path first = folder / fmt::format("{} (original).mp4", stem);
    if (!entry_exists(first)) return first;
    for (int n = 2; n <= 999; ++n) {
        fs::path p = folder / fmt::format("{} (original {}).mp4", stem, n);
        if (!entry_exists(p)) return p;
    }
    return first;
}

Result<std::string> keep_original_for_undo(const fs::path& root, const fs::path& clip) {
    const fs::path dir = clip.parent_path();
    if (dir.empty()) return Err("the clip has no folder");
    const std::optional<std::string> file = file_name_of(clip);
    const std::string name = file ? text::lossy_utf8(name_stem(*file)) : std::string("clip");
    const fs::path undo = undo_name(dir, name);
    auto temp_for = [&](int k) { return dir / fmt::format("{}.undo{}__tmp", name, k); };

    std::vector<FileMove> pairs;
    auto drop_temporaries = [&] {
        for (const auto& p : pairs) remove_quietly(p.second);
    };
    const fs::path t0 = temp_for(0);
    remove_quietly(t0);
    if (Status kept = link_or_clone_file(clip, t0); !kept.ok()) return Err("copy the clip: " + kept.error());
    pairs.emplace_back(undo, t0);

    int k = 1;
    for (std::string_view suffix : kUndoSuffixes) {
        const fs::path src = sidecar_path(clip, suffix);
        const fs::path tk = temp_for(k++);
        if (!is_regular_file_at(src)) continue;
        remove_quietly(tk);
        std::error_code ec;
        fs::copy_file(src, tk, ec);
        if (ec) {
            drop_temporaries();
            remove_quietly(tk);
            return Err(fmt::format("copy {}: {}", src.string(), ec.message()));
        }
        pairs.emplace_back(sidecar_path(undo, suffix), tk);
    }
    Result<fs::path> entry = recycle_files(root, pairs);
    drop_temporaries();
    if (!entry.ok()) return Err(entry.error());
    return entry->filename().string();
}

void drop_captions_after_trim(const fs::path& clip) {
    std::error_code ec;
    if (fs::remove(sidecar_path(clip, "captions.json"), ec)) write_log_line("captions: dropped after a trim");
}

}  // namespace vantle::editing
