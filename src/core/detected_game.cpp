/*
 * Turns a detected game into a JSON object, keeping `exe_path` as null when there is no path.
 */
#include "core/detected_game.h"

namespace vantle {

json::Json detected_game_json(const DetectedGame& g) {
    json::Json j = json::Json::object();
    j["name"] = g.name;
    j["executable"] = g.executable;
    j["exe_path"] = g.path ? json::Json(*g.path) : json::Json(nullptr);
    j["pid"] = g.pid;
    return j;
}

}  // namespace vantle
