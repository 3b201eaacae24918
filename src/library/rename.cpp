/*
 * Moves clip files to new names: a clip with its sidecars, a trimmed copy into the place of its
 * original, or a second name for the same bytes. The rename request resolves the path, turns the
 * title into a stem and hands both to rename_clip_group, which settles whether the target is
 * taken, renames the MP4 first and touches sidecars only once that has worked. Cached data about
 * the clip is dropped after the rename. The other two public functions stand alone and fall back
 * step by step from the simplest system call to others.
 */
#include "library/rename.h"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "library/thumbnails.h"
#include "library/clip_list.h"
#include "library/clip_paths.h"
#include "library/unicode_lower.h"
#include "util/file_name.h"
#include "util/atomic_file.h"
#include "util/text.h"

namespace vantle {

namespace {

bool same_components(const fs::path& a, const fs::path& b) {
    return path_is_within(a, b) && path_is_within(b, a);
}

// Renames without replacing an existing entry where the file system allows it.
int rename_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    // Only these two codes mean that the call or its flag is unsupported. Others, such as EEXIST
    // or EACCES, are real answers and go to the caller.
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // The file system cannot promise it: check, then rename.
    struct stat st {};
    // lstat also finds a dangling link, which stat would report as missing.
    if (::lstat(to.c_str(), &st) == 0) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Result<fs::path> rename_clip_group(const fs::path& clip, std::string_view old_stem,
                                   std::string_view new_name, const fs::path& folder) {
    const fs::path target = folder / (std::string(new_name) + ".mp4");
    // Renaming to the current name ends here, before any file is looked at.
    if (same_components(target, clip)) return target;

    const std::string exists_message = fmt::format("A clip named '{}.mp4' already exists.", new_name);
    // Needed beside the inode test: a hard link under an unrelated name is the same file too, and
    // renaming one onto the other would do nothing yet report success.
    const bool case_only =
        unicode_lower(target.native()) == unicode_lower(clip.native());

    struct stat clip_st {};
    if (::lstat(clip.c_str(), &clip_st) != 0) return Err("rename clip: " + errno_text(errno));
    // Every clip of the new stem, whatever the letter case of its extension. The only
    // one allowed is the clip itself under another spelling of its own name (a
    // case-insensitive file system); on a case-sensitive one, Ace.mp4 and ace.mp4 are
    // two clips.
    bool target_is_clip_itself = false;
    std::vector<std::string> existing = clip_names_for_stem(folder, new_name);
    for (const auto& name : existing) {
        struct stat st {};
        // A name that vanished since the listing blocks nothing.
        if (::lstat((folder / name).c_str(), &st) != 0) continue;
        const bool same_file = st.st_dev == clip_st.st_dev && st.st_ino == clip_st.st_ino;
        if (!(same_file && case_only)) return Err(exists_message);
        if (name == target.filename().native()) target_is_clip_itself = true;
    }
    struct stat tst {};
    // Catches what the exact comparison above missed. Renaming Best.MP4 to "Best" on a
    // case-insensitive file system lists Best.MP4, which is not spelled Best.mp4, yet lstat on
    // Best.mp4 finds the same inode. A folder with the target's name is caught here as well.
    if (!target_is_clip_itself && ::lstat(target.c_str(), &tst) == 0) {
        const bool same_file = tst.st_dev == clip_st.st_dev && tst.st_ino == clip_st.st_ino;
        if (!(same_file && case_only)) return Err(exists_message);
        target_is_clip_itself = true;
    }

    if (target_is_clip_itself) {
        // A plain rename, because RENAME_NOREPLACE would answer EEXIST on finding the clip itself
        // under the new spelling.
        if (::rename(clip.c_str(), target.c_str()) != 0) return Err("rename clip: " + errno_text(errno));
    } else if (int err = rename_no_replace(clip, target); err != 0) {
        if (err == EEXIST) return Err(exists_message);
        return Err("rename clip: " + errno_text(err));
    }

    // Runs only after the MP4 has moved, so a refused rename leaves the sidecars in place. From
    // Ace to Best, Ace.jpg replaces Best.jpg; with no Ace.star, a leftover Best.star is deleted so
    // that the clip does not inherit a star.
    for (auto suffix : kRenameSuffixes) {
        const fs::path from = folder / fmt::format("{}.{}", old_stem, suffix);
        const fs::path to = folder / fmt::format("{}.{}", new_name, suffix);
        struct stat st {};
        if (::lstat(from.c_str(), &st) == 0) {
            (void)::rename(from.c_str(), to.c_str());
        } else if (::lstat(to.c_str(), &st) == 0) {
            // A sidecar left behind by an earlier clip of the new name; no clip of that
            // name exists (checked above), so it belongs to nobody.
            (void)::unlink(to.c_str());
        }
    }
    return target;
}

Result<std::string> handle_rename_clip(const Settings& settings, std::string_view path,
                                       std::string_view new_title) {
    VANTLE_ASSIGN_OR_RETURN(const std::string clip_text, resolve_selected_clip(settings, path));
    const fs::path clip(clip_text);
    const fs::path folder = clip.parent_path();
    if (folder.empty()) return Err("Clip has no parent directory.");
    const auto name = file_name_of(clip);
    if (!name || !text::is_valid_utf8(name_stem(*name))) return Err("Clip has no filename.");
    const std::string stem(name_stem(*name));

    const std::string title = text::is_valid_utf8(new_title) ? std::string(new_title) : text::lossy_utf8(new_title);
    const std::string new_stem = sanitize_file_name(text::trim(title));
    if (new_stem.empty()) return Err("That name can't be used for a file.");
    // Compared after trimming, so a title that only adds outer spaces changes nothing and answers
    // the path as it was resolved.
    if (new_stem == stem) return clip_text;

    VANTLE_ASSIGN_OR_RETURN(const fs::path target, rename_clip_group(clip, stem, new_stem, folder));
    // The caller's spelling and the resolved path may differ, so thumbnails are forgotten under
    // both, and only once the rename has succeeded.
    forget_thumbnail(path);
    if (clip_text != path) forget_thumbnail(clip_text);
    forget_cached_clip(clip);
    return text::lossy_utf8(target.native());
}

namespace {

// For Best.mp4 this tries "Best (recovered).mp4", then "Best (recovered 2).mp4" and so on. It only
// picks a name and creates nothing.
fs::path recovered_copy_path(const fs::path& target) {
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    const std::optional<std::string> name = file_name_of(target);
    const std::string stem = name ? text::lossy_utf8(name_stem(*name)) : std::string("clip");
    const fs::path first = folder / fmt::format("{} (recovered).mp4", stem);
    struct stat st {};
    if (::lstat(first.c_str(), &st) != 0) return first;
    for (int n = 2; n <= 999; ++n) {
        fs::path p = folder / fmt::format("{} (recovered {}).mp4", stem, n);
        if (::lstat(p.c_str(), &st) != 0) return p;
    }
    return first;
}

// Copies every byte of `in` to `out` in the kernel; 0 or the errno.
int copy_in_kernel(int in, int out) {
    for (;;) {
        // Null offsets make the kernel advance both file positions, so each round of at most 1 GiB
        // continues where the last one ended. Zero means the end of the input.
        const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
        if (n == 0) return 0;
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
    }
}

}  // namespace

Status replace_file_keeping_copy(const fs::path& source, const fs::path& target) {
    if (::rename(source.c_str(), target.c_str()) == 0) return Ok();
    // Kept as text now, because the unlink below can overwrite errno.
    const std::string first_error = errno_text(errno);
    if (::unlink(target.c_str()) != 0) return Err(first_error);
    if (::rename(source.c_str(), target.c_str()) == 0) return Ok();
    // The old target is already deleted here, so the source is the only copy left and has to
    // survive under some name.
    const fs::path recovered = recovered_copy_path(target);
    if (::rename(source.c_str(), recovered.c_str()) != 0)
        return Err(fmt::format("couldn't replace the original clip; your trimmed copy remains at '{}'",
                               text::lossy_utf8(source.native())));
    return Err(fmt::format("couldn't replace the original clip, but your trimmed copy was saved as '{}'",
                           text::lossy_utf8(recovered.filename().native())));
}

Status link_or_clone_file(const fs::path& from, const fs::path& to) {
    if (::link(from.c_str(), to.c_str()) == 0) return Ok();
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return Err(errno_text(errno));
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        // Saved before close, which may change errno.
        const int err = errno;
        ::close(in);
        return Err(errno_text(err));
    }
    // O_EXCL refuses an existing `to`, so the unlink on failure can only hit the file created
    // here. The new file asks for the source's permission bits.
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 0777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        return Err(errno_text(err));
    }
    int err = ::ioctl(out, FICLONE, in) == 0 ? 0 : copy_in_kernel(in, out);
    if (err == 0 && ::fsync(out) != 0) err = errno;
    ::close(in);
    // A failed close counts as a failed copy, but does not hide an earlier error.
    if (::close(out) != 0 && err == 0) err = errno;
    if (err != 0) {
        ::unlink(to.c_str());
        return Err(errno_text(err));
    }
    return Ok();
}

}  // namespace vantle
