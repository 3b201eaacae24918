// The overlay page served at /overlay: a browser source for streaming software that
// follows the event stream and shows a toast when a clip or a moment is saved.
#pragma once

#include <string_view>

namespace vantle::local_api {

std::string_view overlay_page_html();

}  // namespace vantle::local_api
