#include "JsonWriter.h"

#include "json/Base64.h"

#include <QJsonArray>
#include <QLocale>

#include <cmath>
#include <cstdint>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace json {

namespace {

/// Appends in blocks, so that text is narrowed once, straight into the output, without the
/// output being zero-filled first.
template <typename Text>
class Sink
{
public:
    explicit Sink(Text& text)
        : m_text(text)
    {
    }

    void put(char c) { m_text.push_back(c); }
    void put(const char* data, std::size_t size) { m_text.append(data, static_cast<typename Text::size_type>(size)); }
    void put(const QByteArray& bytes) { put(bytes.constData(), static_cast<std::size_t>(bytes.size())); }
    void reserveMore(std::size_t size) { m_text.reserve(static_cast<typename Text::size_type>(m_text.size() + size)); }
    /// Appends size bytes for the caller to fill.
    char* grow(std::size_t size)
    {
        const auto before = static_cast<std::size_t>(m_text.size());
        m_text.resize(static_cast<typename Text::size_type>(before + size));
        return m_text.data() + before;
    }

private:
    Text& m_text;
};

char hexDigit(unsigned value)
{
    return static_cast<char>(value < 10 ? '0' + value : 'a' + value - 10);
}

/// Characters that go out as they are: printable ASCII but the quote and the backslash.
bool isPlain(char16_t unit)
{
    return unit >= 0x20 && unit < 0x80 && unit != u'"' && unit != u'\\';
}

/// The plain units from the start of [begin, end), narrowed into out (room for end - begin);
/// gives where the first other unit, or the end, is.
const char16_t* narrowPlain(const char16_t* begin, const char16_t* end, char* out)
{
    const char16_t* in = begin;
#ifdef __SSE2__
    // Sixteen units per step: printable ASCII is 0x20-0x7F as signed 16-bit numbers.
    const __m128i below = _mm_set1_epi16(0x20);
    const __m128i above = _mm_set1_epi16(0x7F);
    const __m128i quote = _mm_set1_epi16('"');
    const __m128i backslash = _mm_set1_epi16('\\');
    const auto special = [&](__m128i units) {
        return _mm_or_si128(_mm_or_si128(_mm_cmplt_epi16(units, below), _mm_cmpgt_epi16(units, above)),
                            _mm_or_si128(_mm_cmpeq_epi16(units, quote), _mm_cmpeq_epi16(units, backslash)));
    };
    for (; end - in >= 16; in += 16, out += 16) {
        const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
        const __m128i second = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
        if (_mm_movemask_epi8(_mm_or_si128(special(first), special(second))) != 0) {
            break;
        }
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(first, second));
    }
#endif
    for (; in != end && isPlain(*in); ++in, ++out) {
        *out = static_cast<char>(*in);
    }
    return in;
}

/// One unit that is not plain, as Qt's writer puts it: a short escape, a \u00XX escape for
/// another control character, UTF-8 for other characters and surrogate pairs, and a \uXXXX escape
/// for a surrogate without its partner. Gives the units consumed.
template <typename Text>
int putSpecial(Sink<Text>& sink, const char16_t* unit, const char16_t* end)
{
    const char16_t u = *unit;
    if (u < 0x80) {
        switch (u) {
        case u'"':
            sink.put("\\\"", 2);
            break;
        case u'\\':
            sink.put("\\\\", 2);
            break;
        case u'\b':
            sink.put("\\b", 2);
            break;
        case u'\f':
            sink.put("\\f", 2);
            break;
        case u'\n':
            sink.put("\\n", 2);
            break;
        case u'\r':
            sink.put("\\r", 2);
            break;
        case u'\t':
            sink.put("\\t", 2);
            break;
        default:
            const char escape[] = {'\\', 'u', '0', '0', hexDigit(u >> 4), hexDigit(u & 0xF)};
            sink.put(escape, sizeof(escape));
        }
        return 1;
    }
    if (u < 0x800) {
        const char bytes[] = {static_cast<char>(0xC0 | u >> 6), static_cast<char>(0x80 | (u & 0x3F))};
        sink.put(bytes, sizeof(bytes));
        return 1;
    }
    const bool surrogate = u >= 0xD800 && u < 0xE000;
    if (!surrogate) {
        const char bytes[] = {static_cast<char>(0xE0 | u >> 12), static_cast<char>(0x80 | ((u >> 6) & 0x3F)),
                              static_cast<char>(0x80 | (u & 0x3F))};
        sink.put(bytes, sizeof(bytes));
        return 1;
    }
    const bool pair = u < 0xDC00 && unit + 1 != end && unit[1] >= 0xDC00 && unit[1] < 0xE000;
    if (!pair) {
        const char escape[] = {
            '\\', 'u', hexDigit(u >> 12), hexDigit((u >> 8) & 0xF), hexDigit((u >> 4) & 0xF), hexDigit(u & 0xF)};
        sink.put(escape, sizeof(escape));
        return 1;
    }
    const char32_t code = 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(unit[1]) - 0xDC00);
    const char bytes[] = {static_cast<char>(0xF0 | code >> 18), static_cast<char>(0x80 | ((code >> 12) & 0x3F)),
                          static_cast<char>(0x80 | ((code >> 6) & 0x3F)), static_cast<char>(0x80 | (code & 0x3F))};
    sink.put(bytes, sizeof(bytes));
    return 2;
}

template <typename Text>
void putString(Sink<Text>& sink, const QString& text)
{
    const auto* unit = reinterpret_cast<const char16_t*>(text.utf16());
    const char16_t* const end = unit + text.size();
    sink.reserveMore(static_cast<std::size_t>(text.size()) + 2);
    sink.put('"');
    char block[4096];
    while (unit != end) {
        const char16_t* blockEnd = end - unit > static_cast<std::ptrdiff_t>(sizeof(block)) ? unit + sizeof(block) : end;
        const char16_t* stop = narrowPlain(unit, blockEnd, block);
        sink.put(block, static_cast<std::size_t>(stop - unit));
        unit = stop;
        if (unit != blockEnd) {
            unit += putSpecial(sink, unit, end);
        }
    }
    sink.put('"');
}

/// As Qt's writer: every number as a double, an integral one below 2^64 in fixed notation, any
/// other in the shortest of fixed and exponent notation, and what is not finite as null.
template <typename Text>
void putNumber(Sink<Text>& sink, double number)
{
    if (!std::isfinite(number)) {
        sink.put("null", 4);
        return;
    }
    const double magnitude = std::abs(number);
    const bool integral = magnitude < 18446744073709551616.0 && std::trunc(magnitude) == magnitude;
    sink.put(QByteArray::number(number, integral ? 'f' : 'g', QLocale::FloatingPointShortest));
}

template <typename Text>
void putObject(Sink<Text>& sink, const QJsonObject& object, const BytesMember* extra = nullptr);

template <typename Text>
void putValue(Sink<Text>& sink, const QJsonValue& value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        value.toBool() ? sink.put("true", 4) : sink.put("false", 5);
        break;
    case QJsonValue::Double:
        putNumber(sink, value.toDouble());
        break;
    case QJsonValue::String:
        putString(sink, value.toString());
        break;
    case QJsonValue::Array: {
        const QJsonArray array = value.toArray();
        sink.put('[');
        for (auto it = array.begin(); it != array.end(); ++it) {
            if (it != array.begin()) {
                sink.put(',');
            }
            putValue(sink, *it);
        }
        sink.put(']');
        break;
    }
    case QJsonValue::Object:
        putObject(sink, value.toObject());
        break;
    case QJsonValue::Null:
    case QJsonValue::Undefined:
        sink.put("null", 4);
        break;
    }
}

template <typename Text>
void putBytesMember(Sink<Text>& sink, const BytesMember& member)
{
    putString(sink, member.key);
    sink.put(":\"", 2);
    const auto size = static_cast<std::size_t>(member.bytes.size());
    base64::encode(member.bytes.constData(), size, sink.grow(base64::encodedSize(size)));
    sink.put('"');
}

/// The members in the object's order, which is ascending by UTF-16 code units; extra, when given,
/// at its place in that order, in place of a member of the same name.
template <typename Text>
void putObject(Sink<Text>& sink, const QJsonObject& object, const BytesMember* extra)
{
    sink.put('{');
    bool first = true;
    const auto separate = [&sink, &first] {
        if (!first) {
            sink.put(',');
        }
        first = false;
    };
    for (auto it = object.begin(); it != object.end(); ++it) {
        const QString key = it.key();
        if (extra != nullptr) {
            const int order = key.compare(extra->key);
            if (order >= 0) {
                separate();
                putBytesMember(sink, *extra);
                extra = nullptr;
                if (order == 0) {
                    continue;
                }
            }
        }
        separate();
        putString(sink, key);
        sink.put(':');
        putValue(sink, it.value());
    }
    if (extra != nullptr) {
        separate();
        putBytesMember(sink, *extra);
    }
    sink.put('}');
}

} // namespace

QByteArray compactBytes(const QJsonObject& object)
{
    QByteArray text;
    Sink<QByteArray> sink(text);
    putObject(sink, object);
    return text;
}

std::string compactString(const QJsonObject& object, const BytesMember* extra)
{
    std::string text;
    Sink<std::string> sink(text);
    putObject(sink, object, extra);
    return text;
}

} // namespace json
