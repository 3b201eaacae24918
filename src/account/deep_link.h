// The `deep_link` command: custom-scheme URLs that the operating system handed to the
// user interface, which passes them on here.
//
// Only the sign-in callback (`vantle://oauth/...`) is known. Its URL goes, as
// received, to the sign-in subsystem, which reads path, query and fragment itself.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "json/reader.h"
#include "util/url_head.h"
#include "util/result.h"

namespace vantle {

// `Some("<host>")` with `"` and `\` escaped by a backslash, or `None`.
std::string host_debug_form(const std::optional<std::string>& host);

// Handles one deep link. Replies {"route":"oauth"} for the sign-in callback, after
// handing `url` unchanged to `on_oauth_callback` (whose outcome it does not wait for
// or report). Errors: "malformed deep link", "not a vantle:// URL",
// "deep link carries userinfo or a port", "unknown deep-link host <host in debug form>".
Result<json::Json> deep_link(std::string_view url,
                             const std::function<void(std::string_view)>& on_oauth_callback);

}  // namespace vantle
