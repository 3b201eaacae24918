// Fuzz target for the MP4 box reader: any bytes must give a movie or an error, never a
// crash, a hang or a read outside the input.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mp4/movie.h"
#include "mp4/probes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantle::mp4;
    MemorySource src(std::string_view(reinterpret_cast<const char*>(data), size));
    for (auto detail : {Mp4Detail::Header, Mp4Detail::Tracks}) {
        auto movie = read_mp4_movie(src, detail);
        if (!movie.ok()) continue;
        (void)movie->duration_ms();
        (void)movie_game_tag(*movie);
        (void)movie_duration_secs(*movie);
        (void)audio_track_names(*movie);
        (void)audio_track_labels_for(audio_track_names(*movie), audio_track_count(*movie));
        if (const Mp4Track* v = first_video_track(*movie)) (void)track_fps(*v);
    }
    return 0;
}
