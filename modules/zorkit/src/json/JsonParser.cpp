#include "json/JsonParser.h"

#include "json/JsonComposer.h"
#include "json/JsonIo.h"
#include "qt/Strings.h"

#include <QVariant>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

namespace {

[[noreturn]] void throwUnexpectedType()
{
    BOOST_THROW_EXCEPTION(exception::json::UnexpectedType());
}

[[noreturn]] void throwUnexpectedValue()
{
    BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue());
}

constexpr unsigned char invalidSextet = 0x80;

constexpr char base64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<unsigned char, 256> makeSextets()
{
    std::array<unsigned char, 256> table{};
    for (auto& entry : table) {
        entry = invalidSextet;
    }
    for (unsigned char i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(base64Alphabet[i])] = i;
    }
    return table;
}

/// The sextet of each standard-alphabet character; invalidSextet for every other byte.
constexpr std::array<unsigned char, 256> sextets = makeSextets();

/// Characters outside Latin-1 are invalid as well. Free of data-dependent branches: Base64 of
/// binary data is random, and a branch per character would mispredict on most of them.
unsigned char sextetOf(char16_t c)
{
    return sextets[c & 0xFF] | static_cast<unsigned char>((c > 0xFF) << 7);
}

/// Whole groups of four, the standard alphabet, and at most two "=" at the very end; decoded in
/// the same pass. Empty when the text is not such Base64, with valid set to false.
QByteArray decodePaddedBase64(const QString& text, bool& valid)
{
    const int size = text.size();
    valid = size % 4 == 0;
    if (!valid || size == 0) {
        return {};
    }
    const auto* in = reinterpret_cast<const char16_t*>(text.utf16());
    const int padding = in[size - 1] != u'=' ? 0 : in[size - 2] != u'=' ? 1 : 2;
    QByteArray bytes(size / 4 * 3 - padding, Qt::Uninitialized);
    auto* out = reinterpret_cast<unsigned char*>(bytes.data());
    unsigned char seen = 0;
    const int fullGroups = size / 4 - (padding > 0 ? 1 : 0);
    for (int group = 0; group < fullGroups; ++group, in += 4, out += 3) {
        const unsigned char a = sextetOf(in[0]), b = sextetOf(in[1]), c = sextetOf(in[2]), d = sextetOf(in[3]);
        seen |= a | b | c | d;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        out[2] = static_cast<unsigned char>(c << 6 | d);
    }
    if (padding > 0) {
        const unsigned char a = sextetOf(in[0]), b = sextetOf(in[1]);
        const unsigned char c = padding == 1 ? sextetOf(in[2]) : 0;
        seen |= a | b | c;
        out[0] = static_cast<unsigned char>(a << 2 | b >> 4);
        if (padding == 1) {
            out[1] = static_cast<unsigned char>(b << 4 | c >> 2);
        }
    }
    valid = (seen & invalidSextet) == 0;
    return valid ? bytes : QByteArray();
}

} // namespace

namespace json::detail {

void prependKey(boost::exception& error, const QString& part)
{
    QString path = part;
    if (const QString* inner = boost::get_error_info<exception::json::Key>(error)) {
        path += QLatin1String(" > ") + *inner;
    }
    error << exception::json::Key(path);
}

} // namespace json::detail

QJsonObject FromJsonConverter<QJsonObject, QJsonObject>::get(const QJsonValue& value)
{
    if (!value.isObject()) {
        throwUnexpectedType();
    }
    return value.toObject();
}

QJsonArray FromJsonConverter<QJsonArray, QJsonArray>::get(const QJsonValue& value)
{
    if (!value.isArray()) {
        throwUnexpectedType();
    }
    return value.toArray();
}

QByteArray FromJsonConverter<QByteArray, QByteArray>::get(const QJsonValue& value)
{
    bool valid = false;
    QByteArray bytes = decodePaddedBase64(FromJsonConverter<QString>::get(value), valid);
    if (!valid) {
        throwUnexpectedValue();
    }
    return bytes;
}

QString FromJsonConverter<QString>::get(const QJsonValue& value)
{
    if (!value.isString()) {
        throwUnexpectedType();
    }
    return value.toString();
}

int FromJsonConverter<int>::get(const QJsonValue& value)
{
    if (!value.isDouble()) {
        throwUnexpectedType();
    }
    const double truncated = std::trunc(value.toDouble());
    if (!(truncated >= std::numeric_limits<int>::min() && truncated <= std::numeric_limits<int>::max())) {
        throwUnexpectedValue();
    }
    return static_cast<int>(truncated);
}

unsigned long FromJsonConverter<unsigned long>::get(const QJsonValue& value)
{
    const QString text = FromJsonConverter<QString>::get(value);
    const bool digitsOnly = !text.isEmpty()
        && std::all_of(text.cbegin(), text.cend(), [](QChar c) { return c >= QLatin1Char('0') && c <= QLatin1Char('9'); });
    bool converted = false;
    const qulonglong number = digitsOnly ? text.toULongLong(&converted, 10) : 0;
    if (!converted) {
        throwUnexpectedValue();
    }
    return static_cast<unsigned long>(number);
}

std::string FromJsonConverter<std::string>::get(const QJsonValue& value)
{
    if (!value.isBool() && !value.isDouble() && !value.isString()) {
        throwUnexpectedType();
    }
    return strings::toUtf8(value.toVariant().toString());
}

std::multimap<std::string, std::string> FromJsonConverter<std::multimap<std::string, std::string>>::get(
    const QJsonValue& value)
{
    if (!value.isObject()) {
        throwUnexpectedType();
    }
    const QJsonObject object = value.toObject();
    std::multimap<std::string, std::string> result;
    int position = 0;
    for (auto it = object.begin(); it != object.end(); ++it, ++position) {
        try {
            result.emplace(strings::toUtf8(it.key()), json::fromValue<std::string>(it.value()));
        } catch (boost::exception& error) {
            json::detail::prependKey(error, QString::number(position));
            throw;
        }
    }
    return result;
}

QJsonValue ToJsonConverter<QByteArray>::convert(const QByteArray& value)
{
    const qint64 size = value.size();
    const qint64 textSize = (size + 2) / 3 * 4;
    if (textSize > std::numeric_limits<int>::max()) {
        BOOST_THROW_EXCEPTION(exception::json::UnexpectedValue());
    }
    QString text(static_cast<int>(textSize), Qt::Uninitialized);
    auto* out = reinterpret_cast<char16_t*>(text.data());
    const auto* in = reinterpret_cast<const unsigned char*>(value.constData());
    const auto sextet = [](std::uint32_t group, int shift) {
        return static_cast<char16_t>(base64Alphabet[(group >> shift) & 63]);
    };
    qint64 i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const std::uint32_t group = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        out[0] = sextet(group, 18);
        out[1] = sextet(group, 12);
        out[2] = sextet(group, 6);
        out[3] = sextet(group, 0);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t group = std::uint32_t(in[i]) << 16 | (two ? std::uint32_t(in[i + 1]) << 8 : 0);
        out[0] = sextet(group, 18);
        out[1] = sextet(group, 12);
        out[2] = two ? sextet(group, 6) : u'=';
        out[3] = u'=';
    }
    return text;
}

QJsonValue ToJsonConverter<std::multimap<std::string, std::string>>::convert(
    const std::multimap<std::string, std::string>& value)
{
    QJsonObject object;
    for (const auto& [key, text] : value) {
        object.insert(strings::fromUtf8(key), json::guessValue(text));
    }
    return object;
}
