#include "JsonReader.h"

#include <QJsonDocument>
#include <QString>

#include <algorithm>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

#include <sys/mman.h>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json {

namespace {

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

/// Printable ASCII but the quote and the backslash: the characters a string holds as they are.
bool isPlain(char c)
{
    return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

/// One pass over the text in the flat shape, handing each member to a callback; the same pass
/// serves checking and indexing, so that both agree on what the shape is.
/// Runs on the caller's thread; holds views into the text only.
class Scanner
{
public:
    explicit Scanner(const QByteArray& text)
        : m_begin(text.constData())
        , m_at(text.constData())
        , m_end(text.constData() + text.size())
    {
    }

    /// Calls onMember(key, value) for each member in text order, keys and values without their
    /// quotes. False when the text is not in the shape (members seen so far were handed on).
    template <typename OnMember>
    bool members(OnMember&& onMember)
    {
        m_at = m_begin;
        skipSpace();
        if (!take('{')) {
            return false;
        }
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                std::string_view key;
                std::string_view value;
                if (!string(key)) {
                    return false;
                }
                skipSpace();
                if (!take(':')) {
                    return false;
                }
                skipSpace();
                if (!string(value)) {
                    return false;
                }
                onMember(key, value);
                skipSpace();
            } while (take(','));
            if (!take('}')) {
                return false;
            }
        }
        skipSpace();
        return m_at == m_end;
    }

    /// One past the closing quote of the value of a member of a text in the shape, given where the
    /// member's key ends (at its closing quote).
    const char* valueEnd(const char* keyEnd)
    {
        m_at = keyEnd + 1;
        std::string_view value;
        skipSpace();
        take(':');
        skipSpace();
        string(value);
        return m_at;
    }

private:
    void skipSpace()
    {
        while (m_at != m_end && isSpace(*m_at)) {
            ++m_at;
        }
    }

    bool take(char c)
    {
        if (m_at == m_end || *m_at != c) {
            return false;
        }
        ++m_at;
        return true;
    }

    bool string(std::string_view& text)
    {
        if (!take('"')) {
            return false;
        }
        const char* const begin = m_at;
        m_at = plainEnd(m_at, m_end);
        if (!take('"')) {
            return false;
        }
        text = std::string_view(begin, static_cast<std::size_t>(m_at - 1 - begin));
        return true;
    }

    /// Where the run of plain characters that starts at begin ends.
    static const char* plainEnd(const char* begin, const char* end)
    {
        const char* at = begin;
#ifdef __SSE2__
        // Sixteen characters per step: plain ones are 0x20-0x7E as signed bytes.
        const __m128i below = _mm_set1_epi8(0x20);
        const __m128i del = _mm_set1_epi8(0x7F);
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        for (; end - at >= 16; at += 16) {
            const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i special =
                _mm_or_si128(_mm_or_si128(_mm_cmplt_epi8(chunk, below), _mm_cmpeq_epi8(chunk, del)),
                             _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
            if (_mm_movemask_epi8(special) != 0) {
                break;
            }
        }
#endif
        while (at != end && isPlain(*at)) {
            ++at;
        }
        return at;
    }

    const char* const m_begin;
    const char* m_at;
    const char* const m_end;
};

/// A member by its place in the text: offsets fit, as a QByteArray holds less than 2 GiB.
struct MemberIndex
{
    /// The key's first eight characters, big-endian, zeros past its end: ordering these orders
    /// most keys without reading the text, scattered in memory by the time they are sorted.
    std::uint64_t keyPrefix;
    std::uint32_t keyOffset;
    std::uint32_t keyLength;
};

/// Room for a large index in pages of its own, unmapped when freed. Had malloc mapped it, freeing
/// it would raise malloc's mapping threshold to its size: the parse that follows would then grow
/// its arrays on the heap, where a reallocation holds the old block and the new one at once (a
/// 700,000-member body peaked 6 MiB higher). Small ones stay on the heap, as below the threshold.
template <typename T>
struct IndexAllocator
{
    using value_type = T;
    static constexpr std::size_t mappedMin = 64 * 1024;

    IndexAllocator() = default;
    template <typename U>
    explicit IndexAllocator(const IndexAllocator<U>& /*other*/)
    {
    }

    T* allocate(std::size_t count)
    {
        const std::size_t size = count * sizeof(T);
        if (size < mappedMin) {
            return static_cast<T*>(::operator new(size));
        }
        void* const room = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (room == MAP_FAILED) {
            throw std::bad_alloc();
        }
        return static_cast<T*>(room);
    }

    void deallocate(T* room, std::size_t count)
    {
        const std::size_t size = count * sizeof(T);
        if (size < mappedMin) {
            ::operator delete(room);
        } else {
            ::munmap(room, size);
        }
    }

    bool operator==(const IndexAllocator& /*other*/) const { return true; }
    bool operator!=(const IndexAllocator& /*other*/) const { return false; }
};

using Index = std::vector<MemberIndex, IndexAllocator<MemberIndex>>;

std::uint64_t prefixOf(std::string_view key)
{
    std::uint64_t prefix = 0;
    for (std::size_t i = 0; i < sizeof prefix; ++i) {
        prefix = prefix << 8U | (i < key.size() ? static_cast<unsigned char>(key[i]) : 0U);
    }
    return prefix;
}

std::optional<QJsonObject> parsedByQt(const QByteArray& text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        return std::nullopt;
    }
    return document.object();
}

/// The object of a text in the shape whose keys are in no strict order. Qt's parser keeps an
/// arbitrary one of a repeated key's values once an object has more than a few members: when a
/// key repeats, Qt gets a copy of the text that holds only each key's last member.
std::optional<QJsonObject> sortedAndParsed(const QByteArray& text, Scanner& scanner, int memberCount)
{
    const char* const begin = text.constData();
    Index members;
    members.reserve(static_cast<std::size_t>(memberCount));
    scanner.members([&members, begin](std::string_view key, std::string_view /*value*/) {
        members.push_back(
            {prefixOf(key), static_cast<std::uint32_t>(key.data() - begin), static_cast<std::uint32_t>(key.size())});
    });
    const auto keyOf = [begin](const MemberIndex& member) {
        return std::string_view(begin + member.keyOffset, member.keyLength);
    };
    // By key, then by place: the last of a run of equal keys is the member that counts.
    // A plain character is never zero, so equal prefixes mean equal keys up to eight characters.
    std::sort(members.begin(), members.end(), [&keyOf](const MemberIndex& a, const MemberIndex& b) {
        if (a.keyPrefix != b.keyPrefix) {
            return a.keyPrefix < b.keyPrefix;
        }
        const int order = keyOf(a).compare(keyOf(b));
        return order < 0 || (order == 0 && a.keyOffset < b.keyOffset);
    });
    const auto repeated = [&members, &keyOf](std::size_t i) {
        return i + 1 < members.size() && members[i].keyPrefix == members[i + 1].keyPrefix
               && keyOf(members[i]) == keyOf(members[i + 1]);
    };
    bool anyRepeated = false;
    for (std::size_t i = 0; i < members.size() && !anyRepeated; ++i) {
        anyRepeated = repeated(i);
    }
    if (!anyRepeated) {
        Index().swap(members);
        return parsedByQt(text);
    }
    QByteArray unique;
    unique.reserve(text.size());
    unique += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
        if (repeated(i)) {
            continue;
        }
        if (unique.size() > 1) {
            unique += ',';
        }
        // From the key's opening quote to the value's closing one, spaces included.
        const char* const key = begin + members[i].keyOffset;
        const char* const memberBegin = key - 1;
        unique.append(memberBegin, static_cast<int>(scanner.valueEnd(key + members[i].keyLength) - memberBegin));
    }
    unique += '}';
    Index().swap(members);
    return parsedByQt(unique);
}

} // namespace

std::optional<QJsonObject> readFlatStringObject(const QByteArray& text)
{
    Scanner scanner(text);
    int memberCount = 0;
    bool ascending = true;
    bool descending = true;
    std::string_view previousKey;
    const bool flat = scanner.members(
        [&memberCount, &ascending, &descending, &previousKey](std::string_view key, std::string_view /*value*/) {
            ascending = ascending && (memberCount == 0 || previousKey < key);
            descending = descending && (memberCount == 0 || key < previousKey);
            previousKey = key;
            ++memberCount;
        });
    if (!flat) {
        return std::nullopt;
    }
    // Keys in a strict order repeat none: Qt's parser reads the text as it is.
    return ascending || descending ? parsedByQt(text) : sortedAndParsed(text, scanner, memberCount);
}

} // namespace json
