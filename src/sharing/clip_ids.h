// The service's numeric ids of the account's shared clips, remembered for the life of
// the process, and the people named in such a clip.
//
// Threads: the remembered ids are guarded by their own lock, held only to read or
// write an entry, never across a request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/event_sink.h"
#include "json/reader.h"
#include "util/result.h"
#include "web/auth_state.h"

namespace vantle::sharing {

// Remembers the numeric id of a share (the finalize names it).
void remember_numeric_id(const std::string& share_id, std::uint64_t id);
// The remembered id, or the account's clip list searched (and the find remembered);
// none when no clip of the account has that share id.
Result<std::optional<std::uint64_t>> cached_numeric_id(web::AuthShared& auth, EventSink& sink,
                                                       const std::string& share_id);

// Names trimmed, cut to 64 characters, empty ones dropped, at most the first 20.
json::Json people_names(const std::vector<std::string>& people);
// PUT /api/clips/<id>/people {"people": [the names as above]}; the service's answer.
Result<json::Json> put_clip_people(web::AuthShared& auth, EventSink& sink, std::uint64_t clip_id,
                                   const std::vector<std::string>& people);

}  // namespace vantle::sharing
