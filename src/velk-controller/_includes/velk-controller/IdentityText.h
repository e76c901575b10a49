#pragma once

#include <QString>

namespace velkcontroller {

/// A release type travels in the environment of every command; it and the controller name are
/// kept in the general settings file and written to the log.
constexpr int maxIdentityTextBytes = 255;

/// What an identity text (a controller name, a release type) must be, as the failure texts say it.
constexpr const char* identityTextRule = "1 to 255 bytes of UTF-8 without control characters";

/// Whether the text can be an identity text: not empty (start-up takes an empty field of the
/// general settings for a missing one and replaces it), at most maxIdentityTextBytes bytes of
/// UTF-8, and no control character, NUL included (a line break or an escape sequence would forge
/// log records).
bool isIdentityText(const QString& text);

} // namespace velkcontroller
