#include "json/JsonCost.h"

#include "TextScan.h"

namespace {

/// Measured on Qt 5.15's QJsonDocument::fromJson as the peak of the heap in use while it parses,
/// for arrays and objects of numbers, literals, strings (plain, escaped, UTF-8), nested arrays and
/// objects, from 0.3 to 8 MiB of text, rounded up. An element is 16 bytes in a block that doubles
/// as it grows: up to twice its size is held at the end and three times while a block is copied
/// into the next (an array of 2^21 numbers peaked at 48 bytes per number).
constexpr std::uint64_t costPerTextByte = 4;
constexpr std::uint64_t costPerElement = 3 * 16;
constexpr std::uint64_t costPerString = 16;
constexpr std::uint64_t costPerContainer = 96;

} // namespace

namespace json {

std::uint64_t parseCostEstimate(const char* text, std::size_t size)
{
    const TextCounts counts = countTokens(text, size);
    const std::uint64_t containers = counts.objects + counts.arrays;
    // Each separator, key and container adds an element; the document itself is one more.
    const std::uint64_t elements = 1 + counts.commas + counts.members + containers;
    return costPerTextByte * size + costPerElement * elements + costPerString * counts.strings
           + costPerContainer * containers;
}

} // namespace json
