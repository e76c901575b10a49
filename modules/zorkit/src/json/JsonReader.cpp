#include "JsonReader.h"

#include <QString>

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

class Reader
{
public:
    explicit Reader(const QByteArray& text)
        : m_at(text.constData())
        , m_end(text.constData() + text.size())
    {
    }

    std::optional<QJsonObject> object()
    {
        QJsonObject object;
        skipSpace();
        if (!take('{')) {
            return std::nullopt;
        }
        skipSpace();
        if (!take('}')) {
            do {
                skipSpace();
                QLatin1String key;
                QLatin1String value;
                if (!string(key)) {
                    return std::nullopt;
                }
                skipSpace();
                if (!take(':')) {
                    return std::nullopt;
                }
                skipSpace();
                if (!string(value)) {
                    return std::nullopt;
                }
                // As Qt's parser: a repeated key keeps its last value.
                object.insert(key, QJsonValue(value));
                skipSpace();
            } while (take(','));
            if (!take('}')) {
                return std::nullopt;
            }
        }
        skipSpace();
        if (m_at != m_end) {
            return std::nullopt;
        }
        return object;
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

    bool string(QLatin1String& text)
    {
        if (!take('"')) {
            return false;
        }
        const char* const begin = m_at;
        m_at = plainEnd(m_at, m_end);
        if (!take('"')) {
            return false;
        }
        text = QLatin1String(begin, static_cast<int>(m_at - 1 - begin));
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

    const char* m_at;
    const char* m_end;
};

} // namespace

std::optional<QJsonObject> readFlatStringObject(const QByteArray& text)
{
    return Reader(text).object();
}

} // namespace json
