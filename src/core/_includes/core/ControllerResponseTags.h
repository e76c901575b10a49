#pragma once

// Keys of the command service's replies.

namespace velkcore {

constexpr const char* exitStatusTag = "exit_status";
constexpr const char* exitCodeTag = "exit_code";
constexpr const char* errorTypeTag = "error_type";
constexpr const char* errorOutputTag = "error_output";
constexpr const char* processOutputTag = "process_output";

} // namespace velkcore
