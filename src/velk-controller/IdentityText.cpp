/*
 * Accepts text only when it is non-empty, holds no control character, and fits within
 * maxIdentityTextBytes as UTF-8.
 */
#include "velk-controller/IdentityText.h"

#include <algorithm>

namespace velkcontroller {

bool isIdentityText(const QString& text)
{
    const bool control = std::any_of(text.begin(), text.end(),
                                     [](QChar character) { return character.category() == QChar::Other_Control; });
    // The limit counts UTF-8 bytes, not characters: "é" counts as two.
    return !text.isEmpty() && !control && text.toUtf8().size() <= maxIdentityTextBytes;
}

} // namespace velkcontroller
