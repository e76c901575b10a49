#pragma once

#include <cstddef>
#include <cstdint>

namespace json {

/// An upper bound, in bytes, of the heap that parsing the JSON text into Qt's document holds at
/// its peak beyond the text itself, found in one pass without parsing. Qt holds every value as a
/// 16-byte element in a block that doubles as it grows (three times its size while the block is
/// copied), every array or object as a container of its own (about 100 bytes), and string data
/// in UTF-16 beside copies made while parsing: an array of numbers ("[0,0,...]") costs up to 28
/// times its size, a text of small containers ("[[0],[0],...]") about 50 times, one long string
/// about 4 times. Malformed text gets an estimate too (the parser then fails early or costs less).
std::uint64_t parseCostEstimate(const char* text, std::size_t size);

} // namespace json
