/*
 * Tests the base64 encoder and decoder against Qt's own base64 conversion, on both 8-bit and
 * UTF-16 text. The helpers size each buffer with encodedSize or maxDecodedSize before calling
 * encode or decode, so every test goes through that sizing. A negative result from decode becomes
 * the marker "<invalid>", so refusals compare like any other result. The tests check round trips
 * at many lengths, a table of well-formed and malformed inputs, and each byte value at each
 * position.
 */
#include "json/Base64.h"

#include <gtest/gtest.h>

#include <QByteArray>

#include <cstring>
#include <random>
#include <string>

namespace {

QByteArray randomBytes(std::size_t size, unsigned seed)
{
    // A fixed seed gives the same bytes on every run, so a failing length can be reproduced; each
    // byte keeps the low 8 bits of a 32-bit draw.
    std::mt19937 random(seed);
    // Leaving the bytes uninitialized is harmless because the loop below overwrites each one.
    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    for (char& byte : bytes) {
        byte = static_cast<char>(random());
    }
    return bytes;
}

std::string encoded(const QByteArray& bytes)
{
    std::string text(base64::encodedSize(static_cast<std::size_t>(bytes.size())), '\0');
    base64::encode(bytes.constData(), static_cast<std::size_t>(bytes.size()), text.data());
    return text;
}

std::u16string encodedWide(const QByteArray& bytes)
{
    std::u16string text(base64::encodedSize(static_cast<std::size_t>(bytes.size())), u'\0');
    base64::encode(bytes.constData(), static_cast<std::size_t>(bytes.size()), text.data());
    return text;
}

/// The decoded bytes, or "<invalid>".
template <typename Text>
QByteArray decoded(const Text& text)
{
    // The buffer is sized by maxDecodedSize and then cut to the count that decode returns. For
    // "YQ==", decode returns 1 and left(1) gives "a".
    QByteArray bytes(static_cast<int>(base64::maxDecodedSize(text.size())), '\0');
    const std::ptrdiff_t size = base64::decode(text.data(), text.size(), bytes.data());
    return size < 0 ? QByteArray("<invalid>") : bytes.left(static_cast<int>(size));
}

bool inAlphabet(int byte)
{
    // The check against 0 is needed because strchr finds the string's terminating NUL, which would
    // count byte 0 as part of the alphabet.
    return byte != 0
           && std::strchr("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", byte) != nullptr;
}

} // namespace

// Lengths up to a few hundred bytes cover the short inputs and the tails; the long ones the bulk
// path on machines that have one.
TEST(Base64, MatchesQtBothWaysAtEveryLength)
{
    // The sizes cover each remainder modulo 3, which sets the padding, and straddle 24, 32 and 48
    // bytes. Each length is also its own seed.
    for (const std::size_t size : {0, 1, 2, 3, 4, 5, 23, 24, 25, 31, 32, 33, 47, 48, 49, 100, 257, 1 << 20}) {
        SCOPED_TRACE(size);
        const QByteArray bytes = randomBytes(size, static_cast<unsigned>(size));
        const QByteArray text = bytes.toBase64();
        EXPECT_EQ(QByteArray::fromStdString(encoded(bytes)), text);
        EXPECT_EQ(encodedWide(bytes), std::u16string(text.begin(), text.end()));
        EXPECT_EQ(decoded(std::string(text.constData(), static_cast<std::size_t>(text.size()))), bytes);
        EXPECT_EQ(decoded(std::u16string(text.begin(), text.end())), bytes);
    }
    // Every length from 0 to 199 is checked with ASSERT, so the first mismatch stops the loop. The
    // seeds start at 1000, so these bytes differ from the first loop's.
    for (std::size_t size = 0; size < 200; ++size) {
        SCOPED_TRACE(size);
        const QByteArray bytes = randomBytes(size, 1000 + static_cast<unsigned>(size));
        ASSERT_EQ(QByteArray::fromStdString(encoded(bytes)), bytes.toBase64());
        ASSERT_EQ(decoded(encoded(bytes)), bytes);
        ASSERT_EQ(decoded(encodedWide(bytes)), bytes);
    }
}

TEST(Base64, RefusesAnythingButPaddedStandardBase64)
{
    struct Case
    {
        const char* name;
        std::string text;
        QByteArray expected;
    };
    const Case cases[] = {
        {"empty", "", ""},
        {"one byte", "YQ==", "a"},
        {"two bytes", "YWI=", "ab"},
        {"three bytes", "YWJj", "abc"},
        {"leftover bits are not checked", "YR==", "a"},
        {"unpadded", "YQ", "<invalid>"},
        {"short padding", "YQ=", "<invalid>"},
        {"three pads", "Y===", "<invalid>"},
        {"padding only", "====", "<invalid>"},
        {"pad inside the last group", "YW=j", "<invalid>"},
        {"pad then character", "Y=Q=", "<invalid>"},
        {"padding inside the text", "YQ==YWJj", "<invalid>"},
        {"line break", "YWJj\nYWJj", "<invalid>"},
        {"URL-safe alphabet", "-_-_", "<invalid>"},
        {"space", "YW Jj", "<invalid>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decoded(c.text), c.expected);
        // The same case is run again through the UTF-16 overload; every text is ASCII, so widening
        // each char keeps it unchanged.
        EXPECT_EQ(decoded(std::u16string(c.text.begin(), c.text.end())), c.expected);
    }
}

// Every byte value in every position of a text long enough for the bulk path and of a short one;
// in UTF-16 also units beyond Latin-1 whose low byte is a valid character.
TEST(Base64, RefusesEveryCharacterOutsideTheAlphabetAnywhere)
{
    // 18 bytes encode to 24 characters and 120 bytes to 160, both without padding.
    for (const std::size_t size : {18, 120}) {
        SCOPED_TRACE(size);
        const std::string text = encoded(randomBytes(size, 5));
        for (std::size_t position = 0; position < text.size(); ++position) {
            for (int byte = 0; byte < 256; ++byte) {
                std::string changed = text;
                changed[position] = static_cast<char>(byte);
                std::u16string changedWide(text.begin(), text.end());
                changedWide[position] = static_cast<char16_t>(byte);
                // The padding itself is accepted where it may stand.
                const bool mayPad = byte == '=' && position + 2 >= text.size()
                                    && (position + 1 == text.size() || changed.back() == '=');
                // Example with 24 characters: '=' is accepted only at position 23. At position 22
                // it would need a '=' after it, but the unpadded text ends in an alphabet
                // character.
                const bool valid = inAlphabet(byte) || mayPad;
                ASSERT_EQ(decoded(changed) != "<invalid>", valid) << "position " << position << " byte " << byte;
                ASSERT_EQ(decoded(changedWide) != "<invalid>", valid) << "position " << position << " byte " << byte;
            }
            // Each of these units has 'A' as its low byte, so the decoder must reject it by its
            // full 16-bit value rather than by the low byte alone.
            for (const char16_t high : {0x0100, 0x0400, 0x7F00, 0x8000, 0xFF00}) {
                std::u16string changedWide(text.begin(), text.end());
                changedWide[position] = static_cast<char16_t>(high | 'A');
                ASSERT_EQ(decoded(changedWide), "<invalid>") << "position " << position << " unit " << int(high | 'A');
            }
        }
    }
}
