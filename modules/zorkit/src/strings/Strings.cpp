/*
 * Converts between QString and UTF-8 std::string, and streams QString as UTF-8.
 */
#include "qt/Strings.h"

namespace strings {

std::string toUtf8(const QString& text)
{
    return text.toStdString();
}

QString fromUtf8(const std::string& text)
{
    return QString::fromStdString(text);
}

} // namespace strings

std::ostream& operator<<(std::ostream& stream, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // Writes the raw bytes, so embedded NUL characters are kept.
    return stream.write(utf8.constData(), utf8.size());
}
