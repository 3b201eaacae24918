/*
 * Keeps a small JSON file that maps a shortened webhook URL to the whole one. Both calls take the
 * process-wide lock and read all entries; one looks an entry up, the other writes the whole object
 * back when something changed. Nothing is cached between calls, so the file alone holds the state.
 */
#include "integrations/discord/webhook_record.h"

#include <mutex>

#include "core/folders.h"
#include "json/reader.h"
#include "json/writer.h"
#include "util/atomic_file.h"

namespace vantle::discord {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordMaxBytes = 1 << 20;
// Far more webhooks than one user pastes; keeps the file small if something loops.
constexpr std::size_t kRecordMaxEntries = 256;

std::mutex& record_mutex() {
    static std::mutex mu;
    return mu;
}

Result<fs::path> path_of_record() {
    VANTLE_ASSIGN_OR_RETURN(const fs::path config, config_dir_path());
    return config / "discord-webhooks.json";
}

// The record's entries; an unreadable or foreign file counts as empty.
json::Json read_entries(const fs::path& file) {
    auto text = read_small_file(file, kRecordMaxBytes);
    if (!text.ok()) return json::Json::object();
    auto value = json::parse_json(*text);
    if (!value.ok() || !value->is_object()) return json::Json::object();
    json::Json out = json::Json::object();
    // Values that are not strings are left out, which lets the lookup call `get<std::string>()`
    // without a type check; the next write drops them from the file too.
    for (auto it = value->begin(); it != value->end(); ++it)
        if (it.value().is_string()) out[it.key()] = it.value();
    return out;
}

}  // namespace

Status remember_webhook(std::string_view short_url, std::string_view whole_url) {
    VANTLE_ASSIGN_OR_RETURN(const fs::path file, path_of_record());
    // Held from the read to the write: two posts at once would otherwise start from the same
    // entries, and the later write would lose the other's.
    std::lock_guard lk(record_mutex());
    json::Json entries = read_entries(file);
    const std::string key(short_url);
    if (entries.contains(key) && entries[key] == whole_url) return Ok();
    // A new key at 256 entries pushes out the object's first one, leaving 255 before the insert; a
    // new URL under a known key removes nothing.
    if (!entries.contains(key) && entries.size() >= kRecordMaxEntries) entries.erase(entries.begin());
    entries[key] = std::string(whole_url);
    VANTLE_TRY(create_private_dirs(file.parent_path()));
    return write_secret_file_atomic(file, json::dump(entries));
}

std::optional<std::string> remembered_webhook(std::string_view short_url) {
    auto file = path_of_record();
    if (!file.ok()) return std::nullopt;
    std::lock_guard lk(record_mutex());
    const json::Json entries = read_entries(*file);
    const auto it = entries.find(std::string(short_url));
    if (it == entries.end()) return std::nullopt;
    return it->get<std::string>();
}

namespace webhook_record_testing {
Result<fs::path> record_path() { return path_of_record(); }
}  // namespace webhook_record_testing

}  // namespace vantle::discord
