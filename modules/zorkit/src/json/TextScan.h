#pragma once

#include <cstddef>
#include <cstdint>

namespace json {

/// The closing quote of the string whose content starts at from, or end: a quote after an odd
/// number of backslashes belongs to the string.
const char* stringEnd(const char* from, const char* end);

/// What one pass over JSON text finds outside its strings.
struct TextCounts
{
    /// Colons: in text that Qt's parser accepted, one per member of every object.
    std::uint64_t members = 0;
    /// Opening brackets and braces.
    std::uint64_t containers = 0;
};

/// Runs on the caller's thread; allocates nothing.
TextCounts countMembers(const char* text, std::size_t size);

} // namespace json
