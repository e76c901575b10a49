#include "TextScan.h"

#include <cstring>

namespace json {

const char* stringEnd(const char* from, const char* end)
{
    while (from < end) {
        const auto* quote = static_cast<const char*>(std::memchr(from, '"', static_cast<std::size_t>(end - from)));
        if (quote == nullptr) {
            return end;
        }
        std::size_t backslashes = 0;
        while (quote - backslashes > from && quote[-1 - static_cast<std::ptrdiff_t>(backslashes)] == '\\') {
            ++backslashes;
        }
        if (backslashes % 2 == 0) {
            return quote;
        }
        from = quote + 1;
    }
    return end;
}

TextCounts countMembers(const char* text, std::size_t size)
{
    TextCounts counts;
    const char* const end = text + size;
    for (const char* at = text; at < end; ++at) {
        switch (*at) {
        case '"':
            at = stringEnd(at + 1, end);
            break;
        case ':':
            ++counts.members;
            break;
        case '[':
        case '{':
            ++counts.containers;
            break;
        default:
            break;
        }
    }
    return counts;
}

} // namespace json
