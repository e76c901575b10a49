#include "json/Base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define ZORKIT_BASE64_AVX2 1
#endif

namespace base64 {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char padding = '=';

// Scalar encoding: 12 bits of input give two characters, so one lookup per two characters.

template <typename Char>
struct CharPair
{
    Char first;
    Char second;
};

template <typename Char>
constexpr std::array<CharPair<Char>, 4096> makePairs()
{
    std::array<CharPair<Char>, 4096> table{};
    for (std::size_t i = 0; i < table.size(); ++i) {
        table[i] = {static_cast<Char>(alphabet[i >> 6]), static_cast<Char>(alphabet[i & 63])};
    }
    return table;
}

template <typename Char>
constexpr std::array<CharPair<Char>, 4096> pairs = makePairs<Char>();

template <typename Char>
void putPair(Char* out, std::uint32_t bits)
{
    std::memcpy(out, &pairs<Char>[bits & 0xFFF], sizeof(CharPair<Char>));
}

template <typename Char>
void encodeScalar(const unsigned char* in, std::size_t size, Char* out)
{
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3, out += 4) {
        const std::uint32_t bits = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
        putPair(out, bits >> 12);
        putPair(out + 2, bits);
    }
    if (i < size) {
        const bool two = i + 1 < size;
        const std::uint32_t bits = std::uint32_t(in[i]) << 16 | (two ? std::uint32_t(in[i + 1]) << 8 : 0);
        out[0] = static_cast<Char>(alphabet[bits >> 18]);
        out[1] = static_cast<Char>(alphabet[(bits >> 12) & 63]);
        out[2] = static_cast<Char>(two ? alphabet[(bits >> 6) & 63] : padding);
        out[3] = static_cast<Char>(padding);
    }
}

// Scalar decoding: one table per position in a group of four gives that character's six bits
// already in place, so a group is four lookups and three ORs. Every byte outside the alphabet has
// the invalid bit set, which no valid group carries.

constexpr std::uint32_t invalid = 0x80000000u;

constexpr std::array<std::uint32_t, 256> makeDecodeTable(int shift)
{
    std::array<std::uint32_t, 256> table{};
    for (auto& entry : table) {
        entry = invalid;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(alphabet[i])] = i << shift;
    }
    return table;
}

constexpr std::array<std::array<std::uint32_t, 256>, 4> decodeTables{makeDecodeTable(18), makeDecodeTable(12),
                                                                     makeDecodeTable(6), makeDecodeTable(0)};

/// A unit above 0xFF is invalid: its low byte picks an entry, and its high bits go to wide.
std::uint32_t lookup(int position, unsigned char unit, std::uint32_t& /*wide*/)
{
    return decodeTables[position][unit];
}

std::uint32_t lookup(int position, char16_t unit, std::uint32_t& wide)
{
    wide |= unit;
    return decodeTables[position][unit & 0xFF];
}

/// Writes the three bytes of a group and a spare byte that the following group overwrites.
void putGroupWithSpare(char* out, std::uint32_t bits)
{
    std::uint32_t bytes = bits << 8;
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    bytes = __builtin_bswap32(bytes);
#endif
    std::memcpy(out, &bytes, sizeof(bytes));
}

/// Decodes count groups of four units that are followed by at least one more group in the output
/// (each writes a spare byte). False when a unit is invalid.
template <typename Unit>
bool decodeGroupsScalar(const Unit* in, std::size_t count, char* out)
{
    std::uint32_t seen = 0;
    std::uint32_t wide = 0;
    for (std::size_t group = 0; group < count; ++group, in += 4, out += 3) {
        const std::uint32_t bits =
            lookup(0, in[0], wide) | lookup(1, in[1], wide) | lookup(2, in[2], wide) | lookup(3, in[3], wide);
        seen |= bits;
        putGroupWithSpare(out, bits);
    }
    return (seen & invalid) == 0 && (wide & 0xFF00) == 0;
}

/// The last group, with its padding read as zero bits; writes exactly its bytes and gives their
/// count, or -1 when a unit is invalid.
template <typename Unit>
std::ptrdiff_t decodeLastGroup(const Unit* in, std::size_t paddingCount, char* out)
{
    std::uint32_t wide = 0;
    std::uint32_t bits = lookup(0, in[0], wide) | lookup(1, in[1], wide);
    if (paddingCount < 2) {
        bits |= lookup(2, in[2], wide);
    }
    if (paddingCount < 1) {
        bits |= lookup(3, in[3], wide);
    }
    if ((bits & invalid) != 0 || (wide & 0xFF00) != 0) {
        return -1;
    }
    out[0] = static_cast<char>(bits >> 16);
    if (paddingCount < 2) {
        out[1] = static_cast<char>(bits >> 8);
    }
    if (paddingCount < 1) {
        out[2] = static_cast<char>(bits);
    }
    return static_cast<std::ptrdiff_t>(3 - paddingCount);
}

#ifdef ZORKIT_BASE64_AVX2

// AVX2: 24 bytes to 32 characters per step and back, with the same alphabet and the same checks
// (Mula and Lemire, "Faster Base64 encoding and decoding using AVX2 instructions", 2018).

bool hasAvx2()
{
    static const bool supported = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return supported;
}

/// The 32 characters of 24 bytes that start at in; reads 32 bytes.
__attribute__((target("avx2"))) __m256i encodeBlock(const unsigned char* in)
{
    // Each 128-bit lane gets 12 of the bytes: lane 0 bytes 0-11 at its offsets 4-15, lane 1 bytes
    // 12-23 at its offsets 0-11. Each group of three bytes s0 s1 s2 becomes s1 s0 s2 s1.
    const __m256i loaded = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i lanes = _mm256_permutevar8x32_epi32(loaded, _mm256_setr_epi32(0, 0, 1, 2, 3, 4, 5, 6));
    const __m256i groups =
        _mm256_shuffle_epi8(lanes, _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14, //
                                                    1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10));
    // The four six-bit fields of each group, one per byte, in output order.
    const __m256i first =
        _mm256_mulhi_epu16(_mm256_and_si256(groups, _mm256_set1_epi32(0x0FC0FC00)), _mm256_set1_epi32(0x04000040));
    const __m256i second =
        _mm256_mullo_epi16(_mm256_and_si256(groups, _mm256_set1_epi32(0x003F03F0)), _mm256_set1_epi32(0x01000010));
    const __m256i sextets = _mm256_or_si256(first, second);
    // Character = sextet + an offset chosen by range: 0-25 "A", 26-51 "a", 52-61 "0", 62 "+", 63 "/".
    __m256i range = _mm256_subs_epu8(sextets, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), sextets);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i offsets = _mm256_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0,
                                             'a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                                             '0' - 52, '0' - 52, '0' - 52, '0' - 52, '+' - 62, '/' - 63, 'A', 0, 0);
    return _mm256_add_epi8(_mm256_shuffle_epi8(offsets, range), sextets);
}

/// Encodes the whole steps of 24 bytes that leave 8 bytes to read after them; gives the bytes done.
__attribute__((target("avx2"))) std::size_t encodeBlocks(const unsigned char* in, std::size_t size, char* out)
{
    std::size_t done = 0;
    for (; done + 32 <= size; done += 24, out += 32) {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), encodeBlock(in + done));
    }
    return done;
}

__attribute__((target("avx2"))) std::size_t encodeBlocks(const unsigned char* in, std::size_t size, char16_t* out)
{
    std::size_t done = 0;
    for (; done + 32 <= size; done += 24, out += 32) {
        const __m256i characters = encodeBlock(in + done);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_cvtepu8_epi16(_mm256_castsi256_si128(characters)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 16),
                            _mm256_cvtepu8_epi16(_mm256_extracti128_si256(characters, 1)));
    }
    return done;
}

/// 32 characters to 24 bytes at out, followed by 8 spare bytes; false when a character is outside
/// the alphabet.
__attribute__((target("avx2"))) bool decodeBlock(__m256i characters, char* out)
{
    // A character is valid when no class bit of its low nibble meets its high nibble's class.
    const __m256i highNibbles = _mm256_and_si256(_mm256_srli_epi32(characters, 4), _mm256_set1_epi8(0x0F));
    const __m256i lowNibbles = _mm256_and_si256(characters, _mm256_set1_epi8(0x0F));
    const __m256i lowClasses =
        _mm256_shuffle_epi8(_mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                                             0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                             0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A),
                            lowNibbles);
    const __m256i highClasses =
        _mm256_shuffle_epi8(_mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                                             0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10),
                            highNibbles);
    if (!_mm256_testz_si256(lowClasses, highClasses)) {
        return false;
    }
    // Sextet = character + an offset chosen by the high nibble ("/" shares "+"'s and moves down one).
    const __m256i slash = _mm256_cmpeq_epi8(characters, _mm256_set1_epi8('/'));
    const __m256i offsets =
        _mm256_shuffle_epi8(_mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, //
                                             0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0),
                            _mm256_add_epi8(slash, highNibbles));
    const __m256i sextets = _mm256_add_epi8(characters, offsets);
    // Four sextets to 24 bits per 32-bit lane, then the three bytes of each in order.
    const __m256i pairsOfSextets = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i groups = _mm256_madd_epi16(pairsOfSextets, _mm256_set1_epi32(0x00011000));
    const __m256i bytes =
        _mm256_shuffle_epi8(groups, _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, //
                                                     2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7)));
    return true;
}

__attribute__((target("avx2"))) __m256i loadCharacters(const unsigned char* in)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
}

/// Units above 0xFF saturate to 0x00 or 0xFF, both outside the alphabet.
__attribute__((target("avx2"))) __m256i loadCharacters(const char16_t* in)
{
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in));
    const __m256i second = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 16));
    return _mm256_permute4x64_epi64(_mm256_packus_epi16(first, second), 0xD8);
}

/// Decodes whole blocks of 32 units while at least 16 more units follow (their output holds the
/// 8 spare bytes); gives the units done, or -1 when a unit is invalid.
template <typename Unit>
__attribute__((target("avx2"))) std::ptrdiff_t decodeBlocks(const Unit* in, std::size_t size, char* out)
{
    std::size_t done = 0;
    for (; done + 48 <= size; done += 32, out += 24) {
        if (!decodeBlock(loadCharacters(in + done), out)) {
            return -1;
        }
    }
    return static_cast<std::ptrdiff_t>(done);
}

#endif

template <typename Char>
void encodeImpl(const unsigned char* in, std::size_t size, Char* out)
{
    std::size_t done = 0;
#ifdef ZORKIT_BASE64_AVX2
    if (hasAvx2()) {
        done = encodeBlocks(in, size, out);
    }
#endif
    encodeScalar(in + done, size - done, out + done / 3 * 4);
}

template <typename Unit>
std::ptrdiff_t decodeImpl(const Unit* in, std::size_t size, char* out)
{
    if (size % 4 != 0) {
        return -1;
    }
    if (size == 0) {
        return 0;
    }
    std::size_t done = 0;
#ifdef ZORKIT_BASE64_AVX2
    if (hasAvx2()) {
        const std::ptrdiff_t blocks = decodeBlocks(in, size, out);
        if (blocks < 0) {
            return -1;
        }
        done = static_cast<std::size_t>(blocks);
    }
#endif
    const std::size_t written = done / 4 * 3;
    const std::size_t groups = (size - done) / 4;
    if (!decodeGroupsScalar(in + done, groups - 1, out + written)) {
        return -1;
    }
    const std::size_t paddingCount = in[size - 1] != padding ? 0 : in[size - 2] != padding ? 1 : 2;
    const std::ptrdiff_t last = decodeLastGroup(in + size - 4, paddingCount, out + written + (groups - 1) * 3);
    if (last < 0) {
        return -1;
    }
    return static_cast<std::ptrdiff_t>(written + (groups - 1) * 3) + last;
}

} // namespace

void encode(const char* data, std::size_t size, char* out)
{
    encodeImpl(reinterpret_cast<const unsigned char*>(data), size, out);
}

void encode(const char* data, std::size_t size, char16_t* out)
{
    encodeImpl(reinterpret_cast<const unsigned char*>(data), size, out);
}

std::ptrdiff_t decode(const char* text, std::size_t size, char* out)
{
    return decodeImpl(reinterpret_cast<const unsigned char*>(text), size, out);
}

std::ptrdiff_t decode(const char16_t* text, std::size_t size, char* out)
{
    return decodeImpl(text, size, out);
}

} // namespace base64
