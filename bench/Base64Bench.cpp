// Throughput of the kit's Base64 codec on part-sized random data, beside references measured in
// the same run: memcpy of the same bytes (what memory allows) and Qt's QByteArray::toBase64 and
// fromBase64. Rates are in raw (decoded) bytes per second, medians over the runs; the decoders'
// results are checked against the input.
//   base64_bench [KiB per buffer = 1024] [runs = 200]

#include "MedianTime.h"
#include "json/Base64.h"

#include <QByteArray>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <vector>

namespace {

/// Median bytes per second of running once() on size bytes, after one run to warm up.
double rate(std::size_t size, int runs, const std::function<void()>& once)
{
    // The warm-up call is not timed, so first-touch page faults and cold caches stay out of the
    // median.
    once();
    // The result is bytes divided by median seconds: 1 MiB (1048576 bytes) in 0.0005 s gives about
    // 2.1e9 bytes per second.
    return static_cast<double>(size) / bench::medianSeconds(runs, once);
}

// The process ends with status 1 at the first mismatch, so a wrong codec never gets a rate
// printed.
void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "base64_bench: %s\n", what);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv)
{
    // A missing argument, a non-number (atoi gives 0) or a negative value ends up as at least 1
    // KiB, and the product is taken in size_t; "4" gives 4096 bytes.
    const std::size_t size = (argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024) * std::size_t(1024);
    // Every run count is at least 5, so the median always has samples.
    const int runs = argc > 2 ? std::max(5, std::atoi(argv[2])) : 200;

    QByteArray bytes(static_cast<int>(size), Qt::Uninitialized);
    // The fixed seed gives the same bytes on every run, so results compare across runs.
    std::mt19937_64 random(7);
    std::generate(bytes.begin(), bytes.end(), [&random] { return static_cast<char>(random()); });
    const QByteArray qtText = bytes.toBase64();
    // Each ASCII character of Qt's Base64 text is widened to char16_t. This is both the reference
    // for the UTF-16 encoder and the input of the UTF-16 decoder.
    const std::u16string wideText(qtText.begin(), qtText.end());

    std::vector<char> copy(size);
    std::vector<char> text(base64::encodedSize(size));
    std::vector<char16_t> wide(base64::encodedSize(size));
    // The buffer is sized by the upper bound for the text length. decodedSize then keeps the count
    // that the last decode returned, and only that many bytes are compared.
    std::vector<char> decoded(base64::maxDecodedSize(text.size()));
    std::ptrdiff_t decodedSize = 0;
    QByteArray qtResult;

    const double memcpyRate = rate(size, runs, [&] { std::memcpy(copy.data(), bytes.constData(), size); });
    const double encodeRate = rate(size, runs, [&] { base64::encode(bytes.constData(), size, text.data()); });
    // The check runs after timing, on the buffer as the last timed run left it.
    check(QByteArray(text.data(), static_cast<int>(text.size())) == qtText, "encode differs from Qt");
    const double encodeWideRate = rate(size, runs, [&] { base64::encode(bytes.constData(), size, wide.data()); });
    check(std::u16string(wide.begin(), wide.end()) == wideText, "UTF-16 encode differs from Qt");
    const double qtEncodeRate = rate(size, runs, [&] { qtResult = bytes.toBase64(); });
    // Decode rates are also divided by size, the raw byte count, not the longer text, so encode
    // and decode figures share one unit.
    const double decodeRate =
        rate(size, runs, [&] { decodedSize = base64::decode(qtText.constData(), qtText.size(), decoded.data()); });
    check(QByteArray(decoded.data(), static_cast<int>(decodedSize)) == bytes, "decode differs from the input");
    const double decodeWideRate =
        rate(size, runs, [&] { decodedSize = base64::decode(wideText.data(), wideText.size(), decoded.data()); });
    check(QByteArray(decoded.data(), static_cast<int>(decodedSize)) == bytes, "UTF-16 decode differs from the input");
    const double qtDecodeRate = rate(size, runs, [&] { qtResult = QByteArray::fromBase64(qtText); });
    check(qtResult == bytes, "Qt's decode differs from the input");

    const double gb = 1e9;
    std::printf("%zu KiB of random bytes, median of %d runs, raw bytes per second:\n", size / 1024, runs);
    std::printf("  memcpy (reference)           %6.2f GB/s\n", memcpyRate / gb);
    std::printf("  encode to bytes              %6.2f GB/s   Qt toBase64 %6.2f GB/s   %5.1fx Qt\n", encodeRate / gb,
                qtEncodeRate / gb, encodeRate / qtEncodeRate);
    std::printf("  encode to UTF-16             %6.2f GB/s\n", encodeWideRate / gb);
    std::printf("  decode from bytes            %6.2f GB/s   Qt fromBase64 %4.2f GB/s   %5.1fx Qt\n", decodeRate / gb,
                qtDecodeRate / gb, decodeRate / qtDecodeRate);
    std::printf("  decode from UTF-16           %6.2f GB/s\n", decodeWideRate / gb);
    // Only the kit's four directions decide the result; memcpy and Qt are printed for reference.
    const double slowest = std::min({encodeRate, encodeWideRate, decodeRate, decodeWideRate});
    std::printf("slowest direction: %.2f GB/s (target >= 3 GB/s)\n", slowest / gb);
    // Exit status 2 means the slowest of those four fell below 3e9 raw bytes per second.
    return slowest >= 3 * gb ? 0 : 2;
}
