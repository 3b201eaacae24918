// Cameras at the system's own call boundary (AVFoundation): device discovery, a device's
// formats and configuration lock, device inputs, capture sessions, video data outputs
// with their sample-buffer delegate, and the two notifications a camera session listens
// to (a session's runtime error, a device's disconnect).
//
// Sample callbacks arrive on the queue given with the delegate; notifications on a
// thread of the implementation; never on the caller's thread. Pictures come in the
// sample and pixel buffers of the screen capture interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/screen_capture.h"

namespace vantle::platform {

// AVFoundation error codes the daemon tells apart.
inline constexpr std::int64_t kAVErrorSessionWasInterrupted = -11818;
inline constexpr std::int64_t kAVErrorDeviceLockedForConfigurationByAnotherProcess = -11817;
inline constexpr std::int64_t kAVErrorDeviceInUseByAnotherApplication = -11815;
inline constexpr std::int64_t kAVErrorDeviceAlreadyUsedByAnotherSession = -11804;
inline constexpr std::int64_t kAVErrorDeviceNotConnected = -11814;
inline constexpr std::int64_t kAVErrorDeviceWasDisconnected = -11808;
inline constexpr std::int64_t kAVErrorMediaServicesWereReset = -11819;
inline constexpr std::int64_t kAVErrorApplicationIsNotAuthorizedToUseDevice = -11852;
inline constexpr std::int64_t kAVErrorApplicationIsNotAuthorized = -11836;

// Device types of a discovery session, by their symbol names.
inline constexpr std::string_view kDeviceTypeBuiltInWideAngleCamera = "AVCaptureDeviceTypeBuiltInWideAngleCamera";
inline constexpr std::string_view kDeviceTypeExternal = "AVCaptureDeviceTypeExternal";
inline constexpr std::string_view kDeviceTypeContinuityCamera = "AVCaptureDeviceTypeContinuityCamera";
inline constexpr std::string_view kDeviceTypeDeskViewCamera = "AVCaptureDeviceTypeDeskViewCamera";
inline constexpr std::string_view kDeviceTypeExternalUnknown = "AVCaptureDeviceTypeExternalUnknown";

// One `videoSupportedFrameRateRanges` entry.
struct FrameRateRange {
    double min_frame_rate = 0.0;
    double max_frame_rate = 0.0;
    CMTime min_frame_duration{};
};

// One entry of a device's `formats`.
struct CaptureDeviceFormat {
    // False: `formatDescription` is nil (the other fields are then meaningless).
    bool has_format_description = true;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::uint32_t media_subtype = 0;  // four-character code
    std::vector<FrameRateRange> frame_rate_ranges;
};

class CaptureDevice {
public:
    virtual ~CaptureDevice() = default;
    // `uniqueID` and `localizedName` as bytes (nil: none; the bytes may not be UTF-8).
    virtual std::optional<std::string> unique_id() const = 0;
    virtual std::optional<std::string> localized_name() const = 0;
    virtual std::vector<CaptureDeviceFormat> formats() const = 0;
    // `lockForConfiguration:`; on failure the error (when one came back) is in `error`.
    virtual bool lock_for_configuration(ErrorRef& error) = 0;
    // An index into `formats()`.
    virtual void set_active_format(std::size_t index) = 0;
    virtual void set_active_video_min_frame_duration(CMTime duration) = 0;
    virtual void set_active_video_max_frame_duration(CMTime duration) = 0;
    virtual void unlock_for_configuration() = 0;
    virtual bool is_connected() const = 0;
};
using DeviceRef = std::shared_ptr<CaptureDevice>;

// An `AVCaptureDeviceInput` (opaque to the daemon).
class DeviceInput {
public:
    virtual ~DeviceInput() = default;
};

// What the daemon registers as the sample-buffer delegate and notification observer.
class CameraDelegate {
public:
    virtual ~CameraDelegate() = default;
    // `captureOutput:didOutputSampleBuffer:fromConnection:`, on the delegate's queue.
    virtual void capture_output_did_output_sample_buffer(const SampleBuffer& sample) = 0;
    // `sessionRuntimeError:`: the code of the notification's `AVCaptureSessionErrorKey`
    // error, none when the user info, the entry or the error is missing.
    virtual void session_runtime_error(std::optional<std::int64_t> code) = 0;
    // `deviceDisconnected:`.
    virtual void device_disconnected() = 0;
};

class VideoDataOutput {
public:
    virtual ~VideoDataOutput() = default;
    // `setVideoSettings:` with `kCVPixelBufferPixelFormatTypeKey` = `pixel_format`.
    virtual void set_video_settings_pixel_format(std::uint32_t pixel_format) = 0;
    virtual void set_always_discards_late_video_frames(bool discards) = 0;
    // Null and null: no delegate. The output holds the delegate while it is set.
    virtual void set_sample_buffer_delegate(std::shared_ptr<CameraDelegate> delegate, QueueRef queue) = 0;
};

class CaptureSession {
public:
    virtual ~CaptureSession() = default;
    virtual void begin_configuration() = 0;
    virtual void commit_configuration() = 0;
    virtual bool can_add_input(const DeviceInput& input) const = 0;
    virtual void add_input(std::shared_ptr<DeviceInput> input) = 0;
    virtual bool can_add_output(const VideoDataOutput& output) const = 0;
    virtual void add_output(std::shared_ptr<VideoDataOutput> output) = 0;
    virtual void start_running() = 0;
    virtual void stop_running() = 0;
    virtual bool is_running() const = 0;
};

class CameraSystem {
public:
    virtual ~CameraSystem() = default;
    // Whether the running system defines the device-type symbol with a value.
    virtual bool has_device_type(std::string_view symbol) const = 0;
    // `discoverySessionWithDeviceTypes:mediaType:AVMediaTypeVideo position:0`'s
    // `devices`; none when the discovery session is nil. Entries may be null.
    virtual std::optional<std::vector<DeviceRef>> discovery_session_devices(
        const std::vector<std::string>& device_types) const = 0;
    // `devicesWithMediaType:AVMediaTypeVideo` (entries may be null).
    virtual std::vector<DeviceRef> devices_with_media_type_video() const = 0;
    // `defaultDeviceWithMediaType:AVMediaTypeVideo`, or null.
    virtual DeviceRef default_video_device() const = 0;
    // `deviceWithUniqueID:`, or null.
    virtual DeviceRef device_with_unique_id(const std::string& unique_id) const = 0;
    // `deviceInputWithDevice:error:`: null on failure, with the error when one came.
    virtual std::shared_ptr<DeviceInput> device_input(const DeviceRef& device, ErrorRef& error) const = 0;
    virtual std::shared_ptr<CaptureSession> make_session() const = 0;
    virtual std::shared_ptr<VideoDataOutput> make_video_data_output() const = 0;
    virtual QueueRef make_serial_queue(std::string label, bool user_interactive) const = 0;
    // The notification centre: the session's runtime errors and the device's disconnect
    // reach `observer` until it is removed.
    virtual void add_observers(const std::shared_ptr<CameraDelegate>& observer,
                               const std::shared_ptr<CaptureSession>& session, const DeviceRef& device) = 0;
    virtual void remove_observer(const std::shared_ptr<CameraDelegate>& observer) = 0;
};

}  // namespace vantle::platform
