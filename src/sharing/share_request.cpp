/*
 * Turns the JSON argument of a share call into a `ShareRequest`. `share_request_arg` starts from a
 * parsed value and runs `read_share_request` over it; that function pairs a record spec with a
 * callback that stores one field per call, chosen by position. The first field that fails to read
 * ends the parse, so the caller gets either a filled request or an error text.
 */
#include "sharing/share_request.h"

#include "core/args.h"

namespace vantle::sharing {

Result<ShareRequest> read_share_request(json::JsonIn& in) {
    // The order is a contract: the callback gets a field's position in this list, and the array
    // form uses the same order. A key inserted in the middle shifts every later `case`.
    static const json::RecordSpec spec{"ShareRequest",
                                       {{"path", true},
                                        {"title", true},
                                        {"start_seconds", false},
                                        {"end_seconds", false},
                                        {"cuts", false},
                                        {"description", false},
                                        {"game", false},
                                        {"game_id", false},
                                        {"game_vendor", false},
                                        {"visibility", false},
                                        {"game_volume", false},
                                        {"desktop_volume", false},
                                        {"mic_volume", false},
                                        {"guest", false},
                                        {"people", false}},
                                       false};
    // Fields the input leaves out keep the struct's defaults: empty optionals, empty lists and
    // `guest` false.
    ShareRequest r;
    VANTLE_TRY(json::read_record(
        in, spec,
        [&](std::size_t idx, json::JsonIn& e) -> Status {
            switch (idx) {
                case 0: { VANTLE_ASSIGN_OR_RETURN(r.path, json::read_string(e)); break; }
                case 1: { VANTLE_ASSIGN_OR_RETURN(r.title, json::read_string(e)); break; }
                case 2: { VANTLE_ASSIGN_OR_RETURN(r.start_seconds, json::read_optional(e, &json::read_f64)); break; }
                case 3: { VANTLE_ASSIGN_OR_RETURN(r.end_seconds, json::read_optional(e, &json::read_f64)); break; }
                // Read without `read_optional`, as are `guest` and `people`: their types have no
                // state for null, and "no cuts" is an empty list.
                case 4: { VANTLE_ASSIGN_OR_RETURN(r.cuts, read_pairs(e)); break; }
                case 5: { VANTLE_ASSIGN_OR_RETURN(r.description, json::read_optional(e, &json::read_string)); break; }
                case 6: { VANTLE_ASSIGN_OR_RETURN(r.game, json::read_optional(e, &json::read_string)); break; }
                case 7: { VANTLE_ASSIGN_OR_RETURN(r.game_id, json::read_optional(e, &json::read_u64)); break; }
                case 8: { VANTLE_ASSIGN_OR_RETURN(r.game_vendor, json::read_optional(e, &json::read_string)); break; }
                case 9: { VANTLE_ASSIGN_OR_RETURN(r.visibility, json::read_optional(e, &json::read_string)); break; }
                case 10: { VANTLE_ASSIGN_OR_RETURN(r.game_volume, json::read_optional(e, &json::read_f32)); break; }
                case 11: { VANTLE_ASSIGN_OR_RETURN(r.desktop_volume, json::read_optional(e, &json::read_f32)); break; }
                case 12: { VANTLE_ASSIGN_OR_RETURN(r.mic_volume, json::read_optional(e, &json::read_f32)); break; }
                case 13: { VANTLE_ASSIGN_OR_RETURN(r.guest, json::read_bool(e)); break; }
                // `people` is position 14, the last in the spec. A key added after it needs its
                // own `case`, or its value would land here.
                default: { VANTLE_ASSIGN_OR_RETURN(r.people, json::read_string_list(e)); break; }
            }
            return Ok();
        },
        nullptr));
    return r;
}

Result<ShareRequest> share_request_arg(const json::Json& value) {
    auto r = json::from_value(value, &read_share_request);
    if (!r.ok()) return Err("bad share request: " + r.error());
    return r;
}

}  // namespace vantle::sharing
