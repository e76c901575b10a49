#pragma once

#include <cstddef>
#include <cstdint>

namespace json {

/// An upper bound, in bytes, of the memory that parsing the JSON text into Qt's document takes
/// beyond the text itself, found in one pass without parsing. Qt holds every value as a 16-byte
/// element, every array or object as a container of its own (about 100 bytes), and string data
/// in UTF-16 beside copies made while parsing: a text of small containers ("[[0],[0],...]")
/// costs about 30 times its size, one long string about 4 times. Malformed text gets an
/// estimate too (the parser then fails early or costs less).
std::uint64_t parseCostEstimate(const char* text, std::size_t size);

} // namespace json
