#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace json {

/// The object of the text when it is the common shape of a request: one flat object whose values
/// are all strings of printable ASCII without escapes (an upload part, a file name, "{}"), with
/// JSON white space between the tokens. It is the object QJsonDocument::fromJson reads, without
/// its character-by-character scan of every string. Nothing when the text is anything else, valid
/// or not: such text is left to Qt's parser, which also names the errors.
std::optional<QJsonObject> readFlatStringObject(const QByteArray& text);

} // namespace json
