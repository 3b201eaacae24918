// The video stream's start time of a saved clip, as the encoder program describes it,
// written to the log after every save.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vantle {

// For every "Stream #… Video:" line of the encoder program's description of its input,
// the text after its first "start " up to the next "start " or the line's end, cut after
// its last digit or point ("0" when nothing is left or the line names no start).
std::vector<std::string> video_start_times(std::string_view description);

// Runs the encoder program on the clip ("-hide_banner -i <clip>", no output, so it only
// describes the input) and logs "save: probe video_start={}s" for each video stream.
// Does nothing when no program is given or it cannot be started.
void probe_video_start(const std::string& encoder_program, const std::filesystem::path& clip);

}  // namespace vantle
