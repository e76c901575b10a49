/*
 * Scans raw JSON text without parsing it, using stringEnd to step over string contents so that
 * quotes, braces, colons and commas inside strings never count as structure. countTokens tallies
 * the structural characters in one pass. repeatsAmongFewKeys looks for a key repeated within one
 * object using two fixed arrays on the stack, and gives nothing when the text outgrows them or a
 * key holds an escape.
 */
#include "TextScan.h"

#include <array>
#include <cstring>
#include <string_view>

namespace json {

const char* stringEnd(const char* from, const char* end)
{
    // Most strings are short: a plain loop first, without memchr's set-up; it stops after a whole
    // escape, so that the backslashes counted below all lie past it.
    for (int i = 0; i < 16 && from < end; ++i, ++from) {
        if (*from == '"') {
            return from;
        }
        if (*from == '\\' && ++from == end) {
            return end;
        }
    }
    while (from < end) {
        const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (quote == nullptr) {
            return end;
        }
        std::size_t backslashes = 0;
        // Counts the backslashes right before the quote, going no further back than from. An odd
        // count means the quote is escaped: in a\\" the two backslashes escape each other and the
        // quote closes the string, while in a\" the quote belongs to it.
        while (quote - backslashes > from && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return quote;
        }
        // An escaped quote, so the search resumes past it.
        from = quote + 1;
    }
    return end;
}

TextCounts countTokens(const char* text, std::size_t size)
{
    TextCounts counts;
    const char* const end = text + size;
    for (const char* at = text; at < end; ++at) {
        switch (*at) {
        case '"':
            ++counts.strings;
            // at lands on the closing quote, and the loop's increment moves past it.
            at = stringEnd(at + 1, end);
            if (at == end) {
                // An unterminated string, in text no parser has checked yet.
                return counts;
            }
            break;
        case ':':
            ++counts.members;
            break;
        case ',':
            ++counts.commas;
            break;
        case '{':
            ++counts.objects;
            break;
        case '[':
            ++counts.arrays;
            break;
        default:
            break;
        }
    }
    return counts;
}

std::optional<bool> repeatsAmongFewKeys(const char* text, std::size_t size)
{
    struct Open
    {
        std::size_t firstKey;
        bool object;
        bool keyExpected;
    };
    struct Key
    {
        const char* text;
        std::size_t size;
    };
    // Left uninitialised: a call reads only what it wrote.
    std::array<Key, 64> keys;
    std::array<Open, 32> open;
    std::size_t keyCount = 0;
    std::size_t depth = 0;
    const char* const end = text + size;
    for (const char* at = text; at < end; ++at) {
        switch (*at) {
        case '"': {
            const char* const close = stringEnd(at + 1, end);
            // Only keys are recorded: '{' and a comma in an object set the flag, and reading the
            // key clears it.
            if (depth > 0 && open[depth - 1].keyExpected) {
                const std::string_view key(at + 1, static_cast<std::size_t>(close - at - 1));
                if (keyCount == keys.size() || key.find('\\') != std::string_view::npos) {
                    return std::nullopt;
                }
                // Inner objects' keys were cut off when they closed, so from firstKey on lie only
                // this object's keys, and each key is compared with at most 64 others.
                for (std::size_t i = open[depth - 1].firstKey; i < keyCount; ++i) {
                    if (std::string_view(keys[i].text, keys[i].size) == key) {
                        return true;
                    }
                }
                keys[keyCount++] = {key.data(), key.size()};
                open[depth - 1].keyExpected = false;
            }
            at = close;
            break;
        }
        case '{':
        case '[':
            if (depth == open.size()) {
                return std::nullopt;
            }
            open[depth++] = {keyCount, *at == '{', *at == '{'};
            break;
        case ',':
            if (depth > 0) {
                open[depth - 1].keyExpected = open[depth - 1].object;
            }
            break;
        case '}':
        case ']':
            if (depth > 0) {
                // Closing forgets the container's keys, which frees their slots for its siblings.
                keyCount = open[--depth].firstKey;
            }
            break;
        default:
            break;
        }
    }
    return false;
}

} // namespace json
