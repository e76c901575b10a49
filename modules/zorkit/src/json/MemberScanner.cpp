/*
 * Finds the keys that one JSON object holds more than once, and drops their earlier members, in
 * one pass over text a parser has already accepted. scan keeps a stack of open containers and one
 * entry per member of the objects still open. When an object closes, scan links each of its
 * members to the next one's offset, sorts the members so that equal keys sit side by side, and
 * hands that range to a callback. firstRepeatedKey stops at the first object with an adjacent
 * equal pair, while the stack still describes where that object sits, and builds the key path from
 * it. withLastOfEachKey gathers the text ranges of earlier duplicates and copies everything around
 * them.
 */
#include "MemberScanner.h"

#include "TextScan.h"

#include <QStringList>

#include <algorithm>
#include <utility>

namespace json {

namespace {

// Digits map directly and letters fold to lower case: 'F' is 0x46, OR 0x20 gives 'f', and 'f' -
// 'a' + 10 = 15.
unsigned hexValue(char c)
{
    if (c >= '0' && c <= '9') {
        return static_cast<unsigned>(c - '0');
    }
    return static_cast<unsigned>((c | 0x20) - 'a' + 10);
}

/// The four hexadecimal digits that start at text.
unsigned hex4(const char* text)
{
    // Most significant digit first: "00e9" gives 0xE9.
    return hexValue(text[0]) << 12U | hexValue(text[1]) << 8U | hexValue(text[2]) << 4U | hexValue(text[3]);
}

/// UTF-8, extended to lone surrogates (three bytes each), which valid text never holds raw: two
/// keys then decode alike exactly when Qt reads them as the same string.
void appendUtf8(std::string& out, unsigned code)
{
    // The range picks one to four bytes: 0xE9 takes the two-byte branch, 0xC0 | 3 and 0x80 | 0x29,
    // giving C3 A9.
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | code >> 6U);
        out += static_cast<char>(0x80 | (code & 0x3FU));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | code >> 12U);
        out += static_cast<char>(0x80 | (code >> 6U & 0x3FU));
        out += static_cast<char>(0x80 | (code & 0x3FU));
    } else {
        out += static_cast<char>(0xF0 | code >> 18U);
        out += static_cast<char>(0x80 | (code >> 12U & 0x3FU));
        out += static_cast<char>(0x80 | (code >> 6U & 0x3FU));
        out += static_cast<char>(0x80 | (code & 0x3FU));
    }
}

/// Appends the content of a valid JSON string with its escapes decoded, in UTF-8.
void appendDecoded(std::string& out, std::string_view raw)
{
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        // A valid JSON string never ends in a lone backslash, so the escaped character is always
        // there.
        const char escape = raw[++i];
        switch (escape) {
        case 'b':
            out += '\b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'u': {
            unsigned code = hex4(raw.data() + i + 1);
            i += 4;
            // A high surrogate followed by an escaped low one is one character.
            if (code >= 0xD800 && code < 0xDC00 && i + 6 < raw.size() && raw[i + 1] == '\\' && raw[i + 2] == 'u') {
                const unsigned low = hex4(raw.data() + i + 3);
                if (low >= 0xDC00 && low < 0xE000) {
                    code = 0x10000 + ((code - 0xD800) << 10U) + (low - 0xDC00);
                    i += 6;
                }
            }
            appendUtf8(out, code);
            break;
        }
        default: // the quote, the backslash and the slash stand for themselves
            out += escape;
            break;
        }
    }
}

// Compared as integers, prefixes order most keys by their first bytes: "ab" gives
// 0x6162000000000000, below "b" at 0x6200000000000000.
std::uint64_t prefixOf(std::string_view key)
{
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < sizeof prefix; ++i) {
        prefix = prefix << 8U | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    }
    return prefix;
}

} // namespace

MemberScanner::MemberScanner(const QByteArray& text)
    : m_text(text)
{
}

std::string_view MemberScanner::keyOf(const Member& member) const
{
    // Escaped keys are read from their decoded copy, others straight from the text just past the
    // opening quote.
    if (member.decoded != noDecoded) {
        return {m_decoded.data() + member.decoded, member.keyLength};
    }
    return {m_text.constData() + member.begin + 1, member.keyLength};
}

bool MemberScanner::sameKey(const Member& a, const Member& b) const
{
    // Unequal prefixes settle most pairs without touching the key bytes.
    return a.prefix == b.prefix && keyOf(a) == keyOf(b);
}

template <typename OnObject>
void MemberScanner::scan(OnObject&& onObject)
{
    // Each call starts from empty state, so both public methods can run on one scanner in either
    // order.
    m_members.clear();
    m_decoded.clear();
    m_containers.clear();
    const char* const begin = m_text.constData();
    const char* const end = begin + m_text.size();
    for (const char* at = begin; at < end; ++at) {
        switch (*at) {
        // The whole string is skipped, so braces and commas inside it are never taken as
        // structure.
        case '"': {
            const char* const close = stringEnd(at + 1, end);
            // Only the string right after '{' or after a comma in an object is a key; clearing the
            // flag lets the string after the colon pass as a value.
            if (!m_containers.empty() && m_containers.back().keyExpected) {
                m_containers.back().keyExpected = false;
                const std::string_view key(at + 1, static_cast<std::size_t>(close - at - 1));
                Member member{prefixOf(key), static_cast<std::uint32_t>(at - begin), 0,
                              static_cast<std::uint32_t>(key.size()), noDecoded};
                if (key.find('\\') != std::string_view::npos) {
                    member.decoded = static_cast<std::uint32_t>(m_decoded.size());
                    appendDecoded(m_decoded, key);
                    member.keyLength = static_cast<std::uint32_t>(m_decoded.size() - member.decoded);
                    member.prefix = prefixOf(keyOf(member));
                }
                m_members.push_back(member);
            }
            at = close;
            break;
        }
        case '{':
        case '[':
            // An object opens expecting a key; firstMember and firstDecoded mark where its own
            // entries start, so its close can cut exactly those away.
            m_containers.push_back({*at == '{', *at == '{', m_members.size(), m_decoded.size(), 0});
            break;
        case ',':
            if (!m_containers.empty()) {
                Container& container = m_containers.back();
                // In an array a comma advances the index; in an object it announces the next key.
                container.keyExpected = container.object;
                ++container.index;
            }
            break;
        case '}': {
            // Inner objects erased their members when they closed, so from firstMember to the end
            // lie only this object's members, still in text order.
            const Container container = m_containers.back();
            const auto first = m_members.begin() + static_cast<std::ptrdiff_t>(container.firstMember);
            // Each member's next is the following member's opening quote, set before the sort
            // reorders them; the last member keeps 0.
            for (auto member = first; member + 1 < m_members.end(); ++member) {
                member->next = member[1].begin;
            }
            // Ties on the key fall to text position, so of two equal keys the earlier always comes
            // first: in {"a":1,"a":2} the member at offset 1 sorts before the one at 7.
            std::sort(first, m_members.end(), [this](const Member& a, const Member& b) {
                if (a.prefix != b.prefix) {
                    return a.prefix < b.prefix;
                }
                const int order = keyOf(a).compare(keyOf(b));
                return order < 0 || (order == 0 && a.begin < b.begin);
            });
            // Returning before the pops leaves the container stack in place, which repeatedKey
            // needs to rebuild the path.
            if (onObject(first, m_members.end())) {
                return;
            }
            // Otherwise the object's members and decoded keys are dropped, so memory holds only
            // the objects still open.
            m_members.erase(first, m_members.end());
            m_decoded.resize(container.firstDecoded);
            m_containers.pop_back();
            break;
        }
        case ']':
            m_containers.pop_back();
            break;
        default:
            break;
        }
    }
}

RepeatedKey MemberScanner::repeatedKey(const Member& member) const
{
    QStringList parts;
    // Each container after the root is named by its place in its parent: the key that introduced
    // it, or its index. For {"list":[{"a":1,"a":2}]} the path is "list > 0 > a".
    for (std::size_t i = 1; i < m_containers.size(); ++i) {
        const Container& parent = m_containers[i - 1];
        if (parent.object) {
            // The member whose value the container is: the last one its parent had when it opened.
            const std::string_view key = keyOf(m_members[m_containers[i].firstMember - 1]);
            parts << QString::fromUtf8(key.data(), static_cast<int>(key.size()));
        } else {
            parts << QString::number(parent.index);
        }
    }
    const std::string_view key = keyOf(member);
    parts << QString::fromUtf8(key.data(), static_cast<int>(key.size()));
    return {parts.back(), parts.join(QLatin1String(" > "))};
}

std::optional<RepeatedKey> MemberScanner::firstRepeatedKey()
{
    std::optional<RepeatedKey> found;
    scan([this, &found](auto first, auto last) {
        // Of the keys that repeat here, the one whose second member comes first in the text.
        auto repeated = last;
        for (auto member = first; member + 1 < last; ++member) {
            // After the sort, equal keys are adjacent. With "b" at 10 and 20 and "a" at 15 and 30,
            // "b" wins because its second member, at 20, comes before 30.
            if (sameKey(member[0], member[1]) && (repeated == last || member[1].begin < repeated[1].begin)) {
                repeated = member;
            }
        }
        if (repeated == last) {
            return false;
        }
        found = repeatedKey(*repeated);
        return true;
    });
    return found;
}

QByteArray MemberScanner::withLastOfEachKey()
{
    // The ranges to leave out; a range inside another was found first, as inner objects close first.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> dropped;
    scan([this, &dropped](auto first, auto last) {
        for (auto member = first; member + 1 < last; ++member) {
            // Each adjacent equal pair drops its first member, the earlier one by the sort's
            // tie-break, so its next is set; three copies of a key drop the first two.
            if (sameKey(member[0], member[1])) {
                // The range runs from the key's quote to the next member's quote and takes the
                // value and its comma: {"a":1,"a":2} becomes {"a":2}.
                dropped.emplace_back(member->begin, member->next);
            }
        }
        return false;
    });
    if (dropped.empty()) {
        return m_text;
    }
    std::sort(dropped.begin(), dropped.end());
    QByteArray kept;
    kept.reserve(m_text.size());
    std::uint32_t copied = 0;
    for (const auto& [from, to] : dropped) {
        // Sorted by start, an outer range comes before the ranges inside it; those then start
        // below copied and are skipped, since the outer one covers them.
        if (from >= copied) {
            kept.append(m_text.constData() + copied, static_cast<int>(from - copied));
            copied = to;
        }
    }
    // The text after the last dropped range.
    kept.append(m_text.constData() + copied, static_cast<int>(static_cast<std::uint32_t>(m_text.size()) - copied));
    return kept;
}

} // namespace json
