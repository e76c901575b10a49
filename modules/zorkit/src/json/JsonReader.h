#pragma once

#include <QByteArray>
#include <QJsonObject>

#include <optional>

namespace json {

/// The object of the text when it is the common shape of a request: one flat object whose values
/// are all strings of printable ASCII without escapes (an upload part, a file name, "{}"), with
/// JSON white space between the tokens. A repeated key keeps its last value, whatever the number
/// of members (Qt's parser keeps an arbitrary one past a few members). Qt's parser builds the
/// object, in O(n log n) whatever the key order; inserting member by member costs O(n) per insert
/// with keys in descending order, and a Latin-1 value passes through a UTF-16 copy of itself.
/// Nothing when the text is anything else, valid or not: such text is left to Qt's parser as it
/// is, which also names the errors.
std::optional<QJsonObject> readFlatStringObject(const QByteArray& text);

} // namespace json
