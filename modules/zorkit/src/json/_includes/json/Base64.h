#pragma once

#include <cstddef>

/// The wire form of bytes: standard alphabet, padded with "=", no line breaks (RFC 4648, 4).
///
/// Table-driven and free of data-dependent branches: Base64 of binary data is random, and a branch
/// per character would mispredict on most of them. Download and upload parts of several MiB go
/// through here, in both directions, on every request.
namespace base64 {

/// Characters in the Base64 form of size bytes.
constexpr std::size_t encodedSize(std::size_t size)
{
    return (size + 2) / 3 * 4;
}

/// Writes the Base64 form of the size bytes at data: encodedSize(size) characters at out.
void encode(const char* data, std::size_t size, char* out);
/// The same, as UTF-16 code units (for the text of a QString).
void encode(const char* data, std::size_t size, char16_t* out);

/// Bytes that size characters of valid Base64 hold at most: exactly, less one or two for the
/// padding, which decode reports.
constexpr std::size_t maxDecodedSize(std::size_t size)
{
    return size / 4 * 3;
}

/// Decodes strict Base64: whole groups of four characters of the standard alphabet, with at most
/// two "=" at the very end (the bits they leave over are not checked). Writes the bytes at out,
/// which has room for maxDecodedSize(size), and gives their count; -1, with out unspecified, when
/// the text is not such Base64. The empty text gives 0.
std::ptrdiff_t decode(const char* text, std::size_t size, char* out);
/// The same for UTF-16 code units; a unit above 0xFF is invalid.
std::ptrdiff_t decode(const char16_t* text, std::size_t size, char* out);

} // namespace base64
