// The export pictures' commands (level 2, answered on the command thread): the sticker
// library (`list_stickers`, `import_sticker`, `delete_sticker`), the backdrop
// (`import_backdrop`, `backdrop_image`, `clear_backdrop_image`), the watermark
// (`import_watermark`, `clear_watermark`) and the input overlay's frames
// (`prepare_overlay_sequence`); and the editor's long works (level 1, on workers): preview
// tracks, thumbnails, the waveform's peaks and recaps.
#pragma once

#include "core/command_table.h"

namespace vantle::editing {

void register_commands(CommandTable& table);

}  // namespace vantle::editing
