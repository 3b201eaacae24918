/*
 * Runs one picture file through a chain of steps in which the first failure ends the upload and
 * becomes its result. The path is resolved and opened, and the open descriptor gives the type and
 * size. The extension of the resolved name then fixes the content type, which the slot request,
 * the check of the first bytes and the storage upload all share. The bytes are read only once a
 * slot is granted, and the slot's object key ties the final request to them.
 */
#include "account/avatar.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>

#include "account/clip_records.h"
#include "account/profile.h"
#include "library/clip_paths.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "web/presigned_upload.h"

namespace vantle::account {

namespace {

struct AvatarFormat {
    std::string extension;
    std::string content_type;
};

// Goes by the name alone: "/home/a/Pic.JPEG" has its last slash at 7, so the name is "Pic.JPEG"
// and the result is "jpeg" with "image/jpeg". A missing or non-UTF-8 extension becomes empty text
// and ends at the last error.
Result<AvatarFormat> avatar_format(const std::string& resolved) {
    const auto slash = resolved.rfind('/');
    const std::string_view name = std::string_view(resolved).substr(slash == std::string::npos ? 0 : slash + 1);
    const auto ext = name_extension(name);
    const std::string lower = ext && text::is_valid_utf8(*ext) ? text::ascii_lower(*ext) : std::string();
    if (lower == "png") return AvatarFormat{lower, "image/png"};
    if (lower == "jpg" || lower == "jpeg") return AvatarFormat{lower, "image/jpeg"};
    if (lower == "webp") return AvatarFormat{lower, "image/webp"};
    if (lower == "gif") return Err("GIFs aren't supported as avatars. Use JPG, PNG, or WEBP.");
    return Err("Unsupported image format. Use JPG, PNG, or WEBP.");
}

// The last return serves WebP, the one type left from avatar_format. Each size test must come
// first, since substr throws when its start lies past the end. Bytes 4 to 7 hold the RIFF length
// and are not compared.
bool magic_matches(std::string_view content_type, std::string_view b) {
    if (content_type == "image/png") return b.size() >= 8 && b.substr(0, 8) == "\x89PNG\r\n\x1a\n";
    if (content_type == "image/jpeg") return b.size() >= 3 && b.substr(0, 3) == "\xff\xd8\xff";
    return b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP";
}

// Closes the descriptor on every way out of upload_avatar. Don't copy it: both copies would close
// the same number.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The whole file from its start, at most `limit` bytes.
Result<std::string> read_whole(int fd, std::uint64_t limit) {
    std::string out;
    char buf[65536];
    for (;;) {
        // The offset is what has been read so far, so a short read or a retry after a signal
        // continues at the right byte.
        const ssize_t n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return Err("read avatar: " + errno_text(errno));
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
        // Catches a file that grew after its size was taken. Exactly 8388608 bytes pass, one more
        // fails.
        if (out.size() > limit) return Err("avatar must be smaller than 8 MB");
    }
}

}  // namespace

Result<std::string> upload_avatar(std::string_view path_text, EventSink& sink, web::AuthShared& auth) {
    const std::string path(path_text);
    struct stat st {};
    // Must look at the path as given, because realpath follows a final link and would hide it.
    if (::lstat(path.c_str(), &st) != 0) return Err("stat avatar: " + errno_text(errno));
    if (S_ISLNK(st.st_mode)) return Err("avatar path must not be a symlink");
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real) return Err("resolve avatar path: " + errno_text(errno));
    const std::string resolved(real.get());

    // One descriptor for every later step, so the file checked is the file sent. A
    // FIFO or device must not block the open, hence O_NONBLOCK.
    Fd file;
    file.fd = ::open(resolved.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.fd < 0) {
        // Saved first, since the stat below may overwrite errno. That stat only picks a clearer
        // message; the upload fails either way.
        const int err = errno;
        struct stat again {};
        if (::stat(resolved.c_str(), &again) == 0 && !S_ISREG(again.st_mode))
            return Err("avatar path is not a regular file");
        if (err == ELOOP) return Err("avatar path must not be a symlink");
        return Err("stat avatar: " + errno_text(err));
    }
    if (::fstat(file.fd, &st) != 0) return Err("stat avatar: " + errno_text(errno));
    if (!S_ISREG(st.st_mode)) return Err("avatar path is not a regular file");
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size == 0) return Err("avatar file is empty");
    if (size > kAvatarMaxBytes) return Err("avatar must be smaller than 8 MB");
    VANTLE_ASSIGN_OR_RETURN(const AvatarFormat format, avatar_format(resolved));

    const json::Json slot_body = {
        {"extension", format.extension}, {"content_type", format.content_type}, {"size_bytes", size}};
    VANTLE_ASSIGN_OR_RETURN(const AvatarPresign slot,
                            api_typed_request(auth, sink, web::ApiMethod::Post, "/api/me/avatar/upload-url",
                                              std::optional<json::Json>(slot_body), &read_avatar_presign));
    VANTLE_ASSIGN_OR_RETURN(std::string bytes, read_whole(file.fd, kAvatarMaxBytes));
    if (!magic_matches(format.content_type, bytes))
        return Err("avatar file does not look like a valid " + format.extension + " \u2014 magic bytes mismatch");

    web::PresignedPut put;
    put.url = slot.upload_url;
    put.content_type = format.content_type;
    for (const auto& [name, value] : slot.headers) put.signed_headers.emplace_back(name, value);
    // Taken before the move below, which leaves the string's content unspecified.
    const std::uint64_t total = bytes.size();
    put.body = web::UploadBody::from_bytes(std::move(bytes));
    put.progress = web::UploadProgress{&sink, "avatar-progress", "avatar", 0, total};
    put.cancel = web::new_cancel_flag();  // an avatar upload cannot be cancelled
    VANTLE_TRY(web::presigned_put_upload(put));

    VANTLE_ASSIGN_OR_RETURN(const AvatarResult done,
                            api_typed_request(auth, sink, web::ApiMethod::Patch, "/api/me/avatar",
                                              std::optional<json::Json>(json::Json{{"object_key", slot.object_key}}),
                                              &read_avatar_result));
    return done.avatar_url;
}

}  // namespace vantle::account
