#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace json {

/// The closing quote of the string whose content starts at from, or end: a quote after an odd
/// number of backslashes belongs to the string.
const char* stringEnd(const char* from, const char* end);

/// What one pass over JSON text finds outside its strings.
struct TextCounts
{
    /// Colons: in text that Qt's parser accepted, one per member of every object.
    std::uint64_t members = 0;
    /// Opening braces: the objects.
    std::uint64_t objects = 0;
    /// Opening brackets: the arrays.
    std::uint64_t arrays = 0;
    std::uint64_t commas = 0;
    /// Keys and string values.
    std::uint64_t strings = 0;
};

/// Text that is not JSON gets counts too. Runs on the caller's thread; allocates nothing.
TextCounts countTokens(const char* text, std::size_t size);

/// Whether an object of JSON text that Qt's parser accepted holds a key twice, found by comparing
/// each key with the earlier keys of its object: the cheap check for small texts (a message, a
/// command), for which walking the document would cost a quarter of the parse. Nothing when the open
/// objects hold more than 64 members at once, nest deeper than 32 levels, or a key holds an
/// escape. Runs on the caller's thread; allocates nothing.
std::optional<bool> repeatsAmongFewKeys(const char* text, std::size_t size);

} // namespace json
