#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json {

/// A key that one object holds more than once.
struct RepeatedKey
{
    QString key;
    /// The names of the enclosing members and the indexes of the enclosing array elements,
    /// outermost first, then the key, joined by " > ".
    QString path;
};

/// Walks JSON text that Qt's parser accepted, object by object, to find the keys that one object
/// holds more than once. Keys compare as Qt compares them: after their escapes are decoded
/// ("a" and "\u0061" are one key). Each object's keys are sorted when it closes: O(n log n) in
/// the members, whatever their order.
///
/// While it runs it holds one 24-byte entry per member of the objects still open (at most one per
/// four bytes of text, as a member takes at least `"":0`), the decoded bytes of their keys that
/// hold escapes, end to end in one buffer (no longer than the keys' text), and one small entry
/// per open container (Qt's parser refuses more than 1,024 levels).
/// Runs on the caller's thread; holds a view of the text, which must outlive it.
class MemberScanner
{
public:
    explicit MemberScanner(const QByteArray& text);

    /// A key that repeats in the first object found to repeat one (objects are checked as they
    /// close, inner ones first): of its repeated keys, the one repeated first in the text.
    std::optional<RepeatedKey> firstRepeatedKey();

    /// The text without the earlier members of each repeated key (with what follows them up to
    /// the next member): every key holds only its last value.
    QByteArray withLastOfEachKey();

private:
    struct Member
    {
        /// The key's first eight bytes, big-endian, zeros past its end: comparing these orders
        /// most keys without reading the text, scattered in memory by the time they are sorted.
        std::uint64_t prefix;
        /// Offsets in the text, which a QByteArray keeps below 2 GiB: the key's opening quote,
        /// and the next member's in the same object.
        std::uint32_t begin;
        std::uint32_t next;
        std::uint32_t keyLength;
        /// Offset of the decoded key in m_decoded (keyLength is then its decoded length), or
        /// noDecoded when the key holds no escape.
        std::uint32_t decoded;
    };

    struct Container
    {
        bool object;
        bool keyExpected;
        std::size_t firstMember;
        std::size_t firstDecoded;
        /// Array elements before the current one.
        std::uint32_t index;
    };

    static constexpr std::uint32_t noDecoded = UINT32_MAX;

    /// Calls onObject(first, last) with the members of each object as it closes, sorted by key
    /// and then by place; stops at the first call that returns true.
    template <typename OnObject>
    void scan(OnObject&& onObject);

    std::string_view keyOf(const Member& member) const;
    bool sameKey(const Member& a, const Member& b) const;
    RepeatedKey repeatedKey(const Member& member) const;

    const QByteArray& m_text;
    std::vector<Member> m_members;
    /// The decoded keys of the open objects, end to end.
    std::string m_decoded;
    std::vector<Container> m_containers;
};

} // namespace json
