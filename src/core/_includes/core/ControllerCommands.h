#pragma once

// Route names and request keys of the command service. Keys that requests and replies share
// ("file_size", "file_content", "checksum") are defined once, in ControllerResponseTags.

#include "core/ControllerResponseTags.h"

namespace velkcore {

// Actions of the actions file that the service serves in its own way.
constexpr const char* loadImageTag = "load_image";
constexpr const char* getServiceLogsTag = "get_service_logs";
constexpr const char* getDeviceInfoTag = "get_device_info";
constexpr const char* controllerUpgradeTag = "controller_update";

// Fixed routes of the main server.
constexpr const char* setDeveloperModeTag = "set_developer_mode";
constexpr const char* infoTag = "info";
constexpr const char* getPreferencesTag = "get_preferences";
constexpr const char* getServiceLogsPartTag = "get_service_logs_part";
constexpr const char* getDeviceInfoPartTag = "get_device_info_part";
constexpr const char* cancelImageLoadingTag = "cancel_image_loading";
constexpr const char* cancelServiceLogsLoadingTag = "cancel_service_logs_loading";
constexpr const char* cancelDeviceInfoLoadingTag = "cancel_device_info_loading";
constexpr const char* getGeneralSettingsTag = "get_general_settings";
constexpr const char* getControllerNameTag = "get_controller_name";
constexpr const char* setControllerNameTag = "set_controller_name";

// The break server's one route.
constexpr const char* cancelCurrentOperationTag = "cancel_current_operation";

// Request keys.
constexpr const char* modeNameTag = "mode_name";
/// Upload: the bare file name; the cancel routes answer the full path under the same key.
constexpr const char* fileNameTag = "filename";
/// Upload: unsigned 64-bit numbers as strings of decimal digits.
constexpr const char* filePartsCountTag = "file_parts_count";
constexpr const char* filePartTag = "file_part";
/// Upload and download: byte position in the file, a string of decimal digits.
constexpr const char* offsetTag = "offset";
/// Download: the most bytes a part may hold, a string of decimal digits.
constexpr const char* lengthTag = "length";

} // namespace velkcore
