#pragma once

// Keys of the command service's replies.

namespace velkcore {

constexpr const char* exitStatusTag = "exit_status";
constexpr const char* exitCodeTag = "exit_code";
constexpr const char* errorTypeTag = "error_type";
constexpr const char* errorOutputTag = "error_output";
constexpr const char* processOutputTag = "process_output";

/// Upload: the size of the part just written, a JSON number.
constexpr const char* bytesWrittenTag = "bytes_written";
/// Download: the served file's size; upload request: the size the file starts with. Decimal digits.
constexpr const char* fileSizeTag = "file_size";
/// A part's bytes as Base64, in upload requests and download replies.
constexpr const char* fileContentTag = "file_content";
/// The raw MD5 digest of the whole file as Base64, in upload requests and download replies.
constexpr const char* checksumTag = "checksum";

/// "info": the version and the build revision.
constexpr const char* versionTag = "version";
constexpr const char* revisionTag = "revision";
/// "get_preferences".
constexpr const char* defaultProcessTimeoutTag = "default_process_timeout";
constexpr const char* specificProcessTimeoutsTag = "specific_process_timeouts";
constexpr const char* developerModeTag = "developer_mode";
/// "get_general_settings".
constexpr const char* generalSettingsTag = "general_settings";
/// "get_controller_name" replies and "set_controller_name" requests.
constexpr const char* controllerNameTag = "controller_name";

} // namespace velkcore
