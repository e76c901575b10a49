// HeadParser's answers for head_parser_diff.py. Reads cases from stdin, each a 4-byte little-endian
// length and that many bytes (a head, possibly with bytes behind it), and prints one line each:
//   complete <headLength> <contentLength> <keepAlive 0/1>
//   refused <status> <reason>
//   incomplete
// Each case is parsed at once and again one byte per call; when the two differ the line is
// "inconsistent", which the script reports as a failure.
#include "HeadParser.h"

#include <cstdint>
#include <cstdio>
#include <string>

namespace {

std::string answer(http::HeadParser& parser, http::HeadParser::Result result)
{
    switch (result) {
    case http::HeadParser::Result::Complete:
        return "complete " + std::to_string(parser.headLength()) + " " + std::to_string(parser.head().contentLength)
               + " " + (parser.head().keepAlive ? "1" : "0");
    case http::HeadParser::Result::Refused:
        return "refused " + std::to_string(parser.refusal().status) + " " + parser.refusal().reason;
    case http::HeadParser::Result::Incomplete:
        break;
    }
    return "incomplete";
}

std::string answerAtOnce(const std::string& bytes)
{
    http::HeadParser parser;
    return answer(parser, parser.parse(bytes));
}

std::string answerByteByByte(const std::string& bytes)
{
    http::HeadParser parser;
    auto result = http::HeadParser::Result::Incomplete;
    for (std::size_t size = 1; size <= bytes.size() && result == http::HeadParser::Result::Incomplete; ++size) {
        result = parser.parse(std::string_view(bytes).substr(0, size));
    }
    return answer(parser, result);
}

bool readCase(std::string& bytes)
{
    unsigned char prefix[4];
    if (std::fread(prefix, 1, sizeof(prefix), stdin) != sizeof(prefix)) {
        return false;
    }
    const std::uint32_t size = prefix[0] | (prefix[1] << 8) | (prefix[2] << 16) | (std::uint32_t(prefix[3]) << 24);
    bytes.resize(size);
    return std::fread(bytes.data(), 1, size, stdin) == size;
}

} // namespace

int main()
{
    std::string bytes;
    while (readCase(bytes)) {
        const std::string atOnce = answerAtOnce(bytes);
        const std::string byteByByte = answerByteByByte(bytes);
        if (atOnce == byteByByte) {
            std::printf("%s\n", atOnce.c_str());
        } else {
            std::printf("inconsistent %s / %s\n", atOnce.c_str(), byteByByte.c_str());
        }
    }
    return std::ferror(stdin) ? 1 : 0;
}
