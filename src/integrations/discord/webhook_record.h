// The private record of whole Discord webhook URLs, `discord-webhooks.json` in the
// configuration folder (0600): a JSON object from each webhook's URL without its token
// (the form share records keep) to the whole URL, so that a post can be removed later
// without the token ever lying beside a clip.
//
// Threads: reads and writes of the record are serialised within the process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace vantle::discord {

// Remembers `whole_url` under `short_url`, replacing an earlier one.
Status remember_webhook(std::string_view short_url, std::string_view whole_url);
// The whole URL kept under `short_url`, none when there is none or the record does not
// read.
std::optional<std::string> remembered_webhook(std::string_view short_url);

namespace webhook_record_testing {
// The record's file in the configuration folder.
Result<std::filesystem::path> record_path();
}  // namespace webhook_record_testing

}  // namespace vantle::discord
