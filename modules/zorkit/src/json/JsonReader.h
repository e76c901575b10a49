#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace json {

/// What reading does with an object that holds a key more than once.
enum class RepeatedKeys
{
    /// The text is refused (request bodies and messages from peers).
    Refuse,
    /// Each key holds its last value (files written by hand).
    KeepLast,
};

/// The object of the JSON text, at every depth under one rule for repeated keys: Qt's parser
/// alone keeps an arbitrary one of a repeated key's values once an object has more than a few
/// members. Malformed text throws exception::json::UnexpectedValue, valid JSON that is not an
/// object exception::json::UnexpectedType, and a repeated key under RepeatedKeys::Refuse
/// exception::json::UnexpectedValue with the key's path as exception::json::Key.
///
/// The check starts once Qt's parser has read the whole text, and allocates nothing while no key
/// repeats: one pass over the text comparing each key with its object's earlier ones while the
/// open objects hold few members; past that, one pass counting the members of the text and one
/// over the document counting those it holds. Only when a key repeats is the text walked again,
/// object by object (see MemberScanner), after the document is freed.
/// Runs on the caller's thread.
QJsonObject readObject(const QByteArray& text, RepeatedKeys repeatedKeys);

} // namespace json
