/*
 * Feeds the encoder tests raw pictures and judges what comes out: avcc_nal_types walks a frame's
 * length fields in memory, while decode_with_ffprobe rewrites the frames as a start-code stream
 * and has a separate decoder count the pictures. Generated files go where the caller says, such as
 * a ScratchDir, which must outlive their use. The log helpers work on one ring shared by the
 * process, so a test calls log_reset before the part it wants to inspect.
 */
#include "encoder/h264_check.h"

#include <signal.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/child_job.h"
#include "core/log.h"
#include "platform/sim/patterns.h"

namespace vantle::encoder_test {

namespace fs = std::filesystem;

namespace {
// As in the daemon: a write to a child that is gone fails instead of ending the process.
const bool kPipeSignalIgnored = (::signal(SIGPIPE, SIG_IGN), true);
}  // namespace

ScratchDir::ScratchDir() {
    std::string tmpl = (fs::temp_directory_path() / "vantle-enc-XXXXXX").string();
    const char* made = ::mkdtemp(tmpl.data());
    path_ = made ? fs::path(made) : fs::temp_directory_path();
}

ScratchDir::~ScratchDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

std::vector<std::uint8_t> counter_picture(std::uint32_t width, std::uint32_t height, std::uint64_t index) {
    std::vector<std::uint8_t> px(std::size_t(width) * height * 4);
    platform::sim::Pattern p;
    p.kind = platform::sim::Pattern::Kind::Counter;
    platform::sim::render_frame(p, index, width, height, std::size_t(width) * 4, false, px.data());
    return px;
}

// A unit is a 4-byte big-endian length and that many bytes; its type is the low 5 bits of the
// first byte. {0,0,0,2,0x65,0x80} gives {5}, as 0x65 & 0x1F is 5. Empty data gives an empty list,
// not none.
std::optional<std::vector<int>> avcc_nal_types(const std::vector<std::uint8_t>& data) {
    std::vector<int> types;
    std::size_t at = 0;
    while (at < data.size()) {
        if (data.size() - at < 4) return std::nullopt;
        const std::size_t len = (std::size_t(data[at]) << 24) | (std::size_t(data[at + 1]) << 16) |
                                (std::size_t(data[at + 2]) << 8) | data[at + 3];
        at += 4;
        // A zero length leaves no header byte to read. `at` never passes the size, so the
        // subtraction cannot wrap.
        if (len == 0 || data.size() - at < len) return std::nullopt;
        types.push_back(data[at] & 0x1F);
        at += len;
    }
    return types;
}

Result<Decoded> decode_with_ffprobe(const fs::path& dir, const std::vector<std::uint8_t>& sps,
                                    const std::vector<std::uint8_t>& pps, const std::vector<EncodedFrame>& frames) {
    const fs::path file = fs::absolute(dir / "stream.h264");
    {
        // The enclosing block closes the stream, so the file is flushed before ffprobe opens it.
        std::ofstream out(file, std::ios::binary);
        const char sc[4] = {0, 0, 0, 1};
        out.write(sc, 4);
        out.write(reinterpret_cast<const char*>(sps.data()), std::streamsize(sps.size()));
        out.write(sc, 4);
        out.write(reinterpret_cast<const char*>(pps.data()), std::streamsize(pps.size()));
        for (const auto& f : frames) {
            std::size_t at = 0;
            while (at + 4 <= f.data.size()) {
                const std::size_t len = (std::size_t(f.data[at]) << 24) | (std::size_t(f.data[at + 1]) << 16) |
                                        (std::size_t(f.data[at + 2]) << 8) | f.data[at + 3];
                out.write(sc, 4);
                out.write(reinterpret_cast<const char*>(f.data.data() + at + 4), std::streamsize(len));
                at += 4 + len;
            }
        }
    }
    ChildCommand cmd("/usr/bin/ffprobe");
    // ffprobe prints the fields in its own order, not the order asked for: width, height, count,
    // as in 160,90,62, and the parse below relies on that. The file: prefix keeps a colon in the
    // path from being read as a protocol.
    cmd.args({"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
              "stream=nb_read_frames,width,height", "-of", "csv=p=0", "file:" + file.string()});
    VANTLE_ASSIGN_OR_RETURN(auto out, cmd.output());
    if (!out.status.success()) return Err("ffprobe failed: " + out.err);
    Decoded d;
    char comma = 0;
    std::istringstream in(out.out);
    if (!(in >> d.width >> comma >> d.height >> comma >> d.frames)) return Err("ffprobe said: " + out.out + out.err);
    return d;
}

fs::path write_script(const fs::path& path, const std::string& body) {
    // The temporary stream closes at the end of the statement; Linux refuses to execute a file
    // still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return fs::absolute(path);
}

fs::path make_h264_fixture(const fs::path& dir, int frames) {
    const fs::path file = fs::absolute(dir / "fixture.h264");
    ChildCommand cmd("/usr/bin/ffmpeg");
    cmd.args({"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
              "testsrc2=size=64x64:rate=30", "-frames:v", std::to_string(frames), "-c:v", "libx264", "-bf", "0",
              "-g", "5", "-f", "h264", "file:" + file.string()});
    // A failed start and a failed exit both come back as an empty path.
    auto out = cmd.output();
    if (!out.ok() || !out->status.success()) return {};
    return file;
}

void log_reset() { log_testing::reset_for_tests(); }

std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    for (const auto& l : log_ring_snapshot()) {
        const auto cut = l.find("] ");
        out.push_back(cut == std::string::npos ? l : l.substr(cut + 2));
    }
    return out;
}

}  // namespace vantle::encoder_test
