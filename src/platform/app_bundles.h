// App bundles' Info.plist: one string value of a bundle's information dictionary.
//
// On the Mac this is CFBundle's information dictionary; here the stand-in reads the
// bundle's "Contents/Info.plist" itself, in the XML or the binary form.
// Threads: any thread; nothing is kept between calls.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantle::platform {

class AppBundleInfo {
public:
    virtual ~AppBundleInfo() = default;
    // The value of `key` when the bundle can be read and the value is a string (as it
    // is written, not trimmed); none otherwise.
    virtual std::optional<std::string> info_string(const std::filesystem::path& bundle,
                                                   std::string_view key) const = 0;
};

// The reader of this machine.
std::shared_ptr<const AppBundleInfo> system_app_bundle_info();

}  // namespace vantle::platform
