#pragma once

#include <QString>

#include <ostream>
#include <string>

namespace strings {

/// UTF-8 bytes of the text.
std::string toUtf8(const QString& text);

/// The text decoded from UTF-8.
QString fromUtf8(const std::string& text);

} // namespace strings

/// Writes the text as UTF-8. It lives in the global namespace, beside QString, so that
/// argument-dependent lookup finds it from Boost's diagnostic printing and from log records.
std::ostream& operator<<(std::ostream& stream, const QString& text);
