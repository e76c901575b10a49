/*
 * Tests HeadParser, a request-head parser that is fed a growing prefix of one buffer on each call
 * and answers Complete, Refused or Incomplete. Two tables of refused and accepted heads each run
 * twice: once in a single call and once with one byte added per call, so both paths must reach the
 * same result, refusal and head. Once a parser has answered, later calls keep that answer until
 * reset. Further tests check that no byte after the head is taken, how the head is handed back,
 * and the limits on line length, head length and header-line count.
 */
#include "HeadParser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace std::string_literals;

using http::HeadParser;
using Result = HeadParser::Result;

namespace {

// Reasons shared by several rows below. expectRefused compares them with EXPECT_STREQ, so each
// must match the parser's text exactly.
constexpr char badLineEnd[] = "Malformed request head: only CRLF ends a line";
constexpr char badRequestLine[] = "Malformed request line";
constexpr char badHeaderLine[] = "Malformed header line";
constexpr char controlInValue[] = "Malformed header line: a control character in the value";
constexpr char badLength[] = "Malformed Content-Length";

/// The request line and Host of a valid HTTP/1.1 head, its header lines and the empty line.
std::string head11(const std::string& fields)
{
    // The fields string must end each of its lines with CRLF, and the closing CRLF is the empty
    // line. For example, head11("") is the 28-byte "GET /a HTTP/1.1\r\nHost: h\r\n\r\n".
    return "GET /a HTTP/1.1\r\nHost: h\r\n" + fields + "\r\n";
}

/// A header line of exactly size bytes, its CRLF included (size >= 5).
std::string fieldLine(const std::string& name, std::size_t size)
{
    // The filler is size minus the name and the four bytes of ": " and CRLF. For example,
    // fieldLine("X-Fill", 12) is "X-Fill: aa\r\n".
    return name + ": " + std::string(size - name.size() - 4, 'a') + "\r\n";
}

/// A valid head of exactly size bytes, filled with header lines of at most maxLineLength bytes.
std::string headOfSize(std::size_t size)
{
    // This start is 25 bytes. fill is what remains once these bytes and the final empty line are
    // taken out.
    std::string head = "GET / HTTP/1.1\r\nHost: h\r\n";
    std::size_t fill = size - head.size() - 2;
    while (fill > 0) {
        // Each line is capped at maxLineLength, which counts the line's CRLF, as
        // RefusesALongLineAtItsFirstBytePastTheLimit shows.
        std::size_t line = std::min(fill, HeadParser::maxLineLength);
        // This avoids leaving a remainder of one to four bytes after this line by taking five
        // bytes off it for the next one.
        if (fill - line > 0 && fill - line < 5) {
            line -= 5;
        }
        head += fieldLine("X-Fill", line);
        fill -= line;
    }
    return head + "\r\n";
}

/// Each call gives one more byte, as a client that sends one byte at a time.
Result parseByteByByte(HeadParser& parser, const std::string& bytes)
{
    // Each call passes the whole prefix from the buffer's start, not just the new byte. The loop
    // stops at the first answer other than Incomplete, so later bytes are never offered. An empty
    // buffer returns Incomplete without calling parse.
    Result result = Result::Incomplete;
    for (std::size_t size = 1; size <= bytes.size() && result == Result::Incomplete; ++size) {
        result = parser.parse(std::string_view(bytes).substr(0, size));
    }
    return result;
}

// One refused case: a name for SCOPED_TRACE, the whole input, and the expected status and reason.
struct Refused
{
    const char* name;
    std::string bytes;
    int status;
    const char* reason;
};

const std::vector<Refused>& refusedHeads()
{
    // This is built once on first use and shared by RefusesEachBrokenRule and
    // ByteByByteGivesTheSameAnswer. Rows whose literal ends in "s" are std::string literals, so
    // they keep the NUL inside them; a plain char literal would be cut at that NUL. The lower-case
    // "host:" row counts as a second Host because head11 already supplies one.
    static const std::vector<Refused> cases = {
        // The request line.
        {"two spaces", "GET  /a HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"leading space", " GET /a HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"trailing space", "GET /a HTTP/1.1 \r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"tab", "GET\t/a HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"control byte in the target", "GET /a\x01z HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"DEL in the target", "GET /a\x7f HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"NUL in the target", "GET /a\0 HTTP/1.1\r\nHost: h\r\n\r\n"s, 400, badRequestLine},
        {"obs-text in the target", "GET /\xe9 HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"method not a token", "G(T /a HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"no version", "GET /a\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"empty line first", "\r\nGET /a HTTP/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"version in lower case", "GET /a http/1.1\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"version of two minor digits", "GET /a HTTP/1.10\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"version without its minor digit", "GET /a HTTP/1.\r\nHost: h\r\n\r\n", 400, badRequestLine},
        {"HTTP/2.0", "GET /a HTTP/2.0\r\nHost: h\r\n\r\n", 505, "Only HTTP/1.1 and HTTP/1.0 are accepted"},
        {"HTTP/1.2", "GET /a HTTP/1.2\r\nHost: h\r\n\r\n", 505, "Only HTTP/1.1 and HTTP/1.0 are accepted"},
        {"HTTP/0.9", "GET /a HTTP/0.9\r\n\r\n", 505, "Only HTTP/1.1 and HTTP/1.0 are accepted"},
        // Line ends.
        {"bare LF after the request line", "GET /a HTTP/1.1\nHost: h\r\n\r\n", 400, badLineEnd},
        {"bare CR after the request line", "GET /a HTTP/1.1\rHost: h\r\n\r\n", 400, badLineEnd},
        {"bare LF ends a header line", "GET /a HTTP/1.1\r\nHost: h\nX: y\r\n\r\n", 400, badLineEnd},
        {"bare CR inside a value", head11("X: a\rb\r\n"), 400, badLineEnd},
        {"bare LF ends the head", "GET /a HTTP/1.1\r\nHost: h\r\n\n", 400, badLineEnd},
        {"CR CR LF", "GET /a HTTP/1.1\r\nHost: h\r\r\n\r\n", 400, badLineEnd},
        // Header lines.
        {"continuation line", head11("X: a\r\n b\r\n"), 400,
         "Malformed header line: continuation lines are not accepted"},
        {"continuation line by a tab", head11("X: a\r\n\tb\r\n"), 400,
         "Malformed header line: continuation lines are not accepted"},
        {"space before the colon", head11("Content-Length : 5\r\n"), 400,
         "Malformed header line: whitespace before the colon"},
        {"tab before the colon", head11("Content-Length\t: 5\r\n"), 400,
         "Malformed header line: whitespace before the colon"},
        {"empty name", head11(":x\r\n"), 400, badHeaderLine},
        {"no colon", head11("Content-Length\r\n"), 400, badHeaderLine},
        {"name not a token", head11("X/Y: z\r\n"), 400, badHeaderLine},
        {"obs-text in the name", head11("X\xe9: z\r\n"), 400, badHeaderLine},
        {"NUL in a value", head11("X: a\0b\r\n"s), 400, controlInValue},
        {"VT in a value", head11("X: a\vb\r\n"), 400, controlInValue},
        {"FF in a value", head11("X: a\fb\r\n"), 400, controlInValue},
        {"0x01 in a value", head11("X: \x01\r\n"), 400, controlInValue},
        {"ESC in a value", head11("X: \x1b[0m\r\n"), 400, controlInValue},
        {"DEL in a value", head11("X: a\x7f\r\n"), 400, controlInValue},
        // Content-Length and Transfer-Encoding.
        {"Content-Length empty", head11("Content-Length:\r\n"), 400, badLength},
        {"Content-Length a lone blank", head11("Content-Length: \r\n"), 400, badLength},
        {"Content-Length a lone tab", head11("Content-Length:\t\r\n"), 400, badLength},
        {"Content-Length %30", head11("Content-Length: %30\r\n"), 400, badLength},
        {"Content-Length %31%35", head11("Content-Length: %31%35\r\n"), 400, badLength},
        {"Content-Length a list", head11("Content-Length: 5, 5\r\n"), 400, badLength},
        {"Content-Length a list without blanks", head11("Content-Length: 5,5\r\n"), 400, badLength},
        {"Content-Length signed", head11("Content-Length: +5\r\n"), 400, badLength},
        {"Content-Length negative", head11("Content-Length: -1\r\n"), 400, badLength},
        {"Content-Length in hex", head11("Content-Length: 0x5\r\n"), 400, badLength},
        {"Content-Length two numbers", head11("Content-Length: 5 5\r\n"), 400, badLength},
        {"Content-Length 2^64", head11("Content-Length: 18446744073709551616\r\n"), 400, badLength},
        {"Content-Length 05 beside 5", head11("Content-Length: 05\r\nContent-Length: 5\r\n"), 400,
         "Malformed Content-Length: its repeats differ"},
        {"Content-Length 5 beside 6", head11("content-length: 5\r\nContent-Length: 6\r\n"), 400,
         "Malformed Content-Length: its repeats differ"},
        {"a malformed Content-Length repeated", head11("Content-Length: x\r\nContent-Length: x\r\n"), 400, badLength},
        {"Transfer-Encoding empty", head11("Transfer-Encoding:\r\n"), 400,
         "Malformed Transfer-Encoding: the value is empty"},
        {"Transfer-Encoding blanks only", head11("Transfer-Encoding: \t \r\n"), 400,
         "Malformed Transfer-Encoding: the value is empty"},
        {"Transfer-Encoding chunked", head11("transfer-encoding: chunked\r\n"), 411,
         "A body needs a Content-Length; Transfer-Encoding is not accepted"},
        {"Transfer-Encoding beside Content-Length", head11("Content-Length: 5\r\nTransfer-Encoding: identity\r\n"), 411,
         "A body needs a Content-Length; Transfer-Encoding is not accepted"},
        // Host.
        {"HTTP/1.1 without Host", "GET /a HTTP/1.1\r\nX: y\r\n\r\n", 400,
         "An HTTP/1.1 request needs a Host header line"},
        {"HTTP/1.1 with two Hosts", head11("host: h\r\n"), 400, "More than one Host header line"},
        {"HTTP/1.0 with two Hosts", "GET /a HTTP/1.0\r\nHost: h\r\nHOST: h\r\n\r\n", 400,
         "More than one Host header line"},
        {"HTTP/1.1 with two empty Hosts", "GET /a HTTP/1.1\r\nHost:\r\nHost:\r\n\r\n", 400,
         "More than one Host header line"},
    };
    // The reference stays valid after return because cases is a function-local static.
    return cases;
}

// contentLength is 64-bit unsigned so it can hold the 2^64 - 1 row, the largest value accepted.
struct Accepted
{
    const char* name;
    std::string bytes;
    std::uint64_t contentLength;
    bool keepAlive;
    bool expectsContinue;
};

const std::vector<Accepted>& acceptedHeads()
{
    // These rows set the boundaries next to the refused table. 2^64 - 1 is accepted while 2^64 is
    // refused. Close wins over an earlier keep-alive. A header line of exactly maxLineLength bytes
    // passes. An empty Host satisfies the HTTP/1.1 rule.
    static const std::vector<Accepted> cases = {
        {"HTTP/1.1", head11(""), 0, true, false},
        {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 0, true, false},
        {"HTTP/1.0 without Host", "GET / HTTP/1.0\r\n\r\n", 0, false, false},
        {"HTTP/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", 0, true, false},
        {"HTTP/1.0 keep-alive in a list", "GET / HTTP/1.0\r\nConnection: foo ,keep-alive\r\n\r\n", 0, true, false},
        {"HTTP/1.0 keep-alive and close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", 0,
         false, false},
        {"HTTP/1.1 close in a list", head11("Connection: Upgrade, CLOSE\r\n"), 0, false, false},
        {"HTTP/1.1 a token that is not close", head11("Connection: closed\r\n"), 0, true, false},
        {"Content-Length", head11("Content-Length: 5\r\n"), 5, true, false},
        {"Content-Length in any letter case", head11("cOnTeNt-LeNgTh: 7\r\n"), 7, true, false},
        {"Content-Length repeated", head11("Content-Length: 5\r\nContent-Length: 5\r\n"), 5, true, false},
        {"Content-Length repeated with other blanks", head11("Content-Length:5\r\nContent-Length: \t5 \r\n"), 5, true,
         false},
        {"Content-Length leading zeros", head11("Content-Length: 0000000000000000000000005\r\n"), 5, true, false},
        {"Content-Length 2^64 - 1", head11("Content-Length: 18446744073709551615\r\n"), 18446744073709551615u, true,
         false},
        {"Expect 100-continue", head11("Expect: 100-Continue\r\n"), 0, true, true},
        {"Expect something else", head11("Expect: 100-continues\r\n"), 0, true, false},
        {"obs-text and tabs in a value", head11("X: \xe9t\xe9\tend\r\n"), 0, true, false},
        {"empty value", head11("X:\r\n"), 0, true, false},
        {"visible target and token method", "M-1! /a?b=%20&c#d HTTP/1.1\r\nHost: h\r\n\r\n", 0, true, false},
        {"Range line of the longest length", head11(fieldLine("Range", HeadParser::maxLineLength)), 0, true, false},
    };
    return cases;
}

// ASSERT_EQ inside a void helper returns only from this helper. When the result is not Refused,
// the refusal is not read, and the caller's loop goes on with the next row.
void expectRefused(HeadParser& parser, Result result, const Refused& c)
{
    ASSERT_EQ(result, Result::Refused);
    EXPECT_EQ(parser.refusal().status, c.status);
    EXPECT_STREQ(parser.refusal().reason, c.reason);
}

// headLength must equal the whole input, because the accepted rows carry no bytes behind the head.
void expectAccepted(HeadParser& parser, Result result, const Accepted& c)
{
    ASSERT_EQ(result, Result::Complete);
    EXPECT_EQ(parser.headLength(), c.bytes.size());
    EXPECT_EQ(parser.head().contentLength, c.contentLength);
    EXPECT_EQ(parser.head().keepAlive, c.keepAlive);
    EXPECT_EQ(parser.head().expectsContinue, c.expectsContinue);
}

} // namespace

TEST(HeadParser, RefusesEachBrokenRule)
{
    for (const Refused& c : refusedHeads()) {
        SCOPED_TRACE(c.name);
        HeadParser parser;
        expectRefused(parser, parser.parse(c.bytes), c);
        // The expected status text follows from the status alone. Every refused row uses 400, 411
        // or 505.
        const char* statusText = c.status == 505   ? "HTTP Version Not Supported"
                                 : c.status == 411 ? "Length Required"
                                                   : "Bad Request";
        EXPECT_STREQ(parser.refusal().statusText, statusText);
    }
}

TEST(HeadParser, AcceptsHeadsWithinTheRules)
{
    for (const Accepted& c : acceptedHeads()) {
        SCOPED_TRACE(c.name);
        HeadParser parser;
        expectAccepted(parser, parser.parse(c.bytes), c);
    }
}

// This catches a parser that answers differently when a request line, header line or line end is
// split across calls.
TEST(HeadParser, ByteByByteGivesTheSameAnswer)
{
    for (const Refused& c : refusedHeads()) {
        SCOPED_TRACE(c.name);
        HeadParser parser;
        expectRefused(parser, parseByteByByte(parser, c.bytes), c);
    }
    for (const Accepted& c : acceptedHeads()) {
        SCOPED_TRACE(c.name);
        HeadParser parser;
        expectAccepted(parser, parseByteByByte(parser, c.bytes), c);
    }
}

TEST(HeadParser, TakesNoByteBeyondTheHead)
{
    const std::string head = "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n";
    // The three tails are a body, something that looks like a second head, and bytes that would be
    // refused as a malformed line end or control byte if they were read as part of the head.
    for (const std::string& behind :
         {std::string("hello"), std::string("\r\n\r\nGET / HTTP/1.1\r\n"), "\n\0\x01 junk"s}) {
        SCOPED_TRACE(behind);
        HeadParser parser;
        ASSERT_EQ(parser.parse(head + behind), Result::Complete);
        EXPECT_EQ(parser.headLength(), head.size());
        HeadParser slow;
        ASSERT_EQ(parseByteByByte(slow, head + behind), Result::Complete);
        EXPECT_EQ(slow.headLength(), head.size());
    }
}

TEST(HeadParser, GivesTheHeadAsSent)
{
    HeadParser parser;
    // Header names keep their case, values lose surrounding blanks but keep inner tabs and
    // obs-text bytes, and the trailing body is ignored.
    ASSERT_EQ(parser.parse("PUT /x?y HTTP/1.0\r\nHOST: \t h \r\nX-Empty:\r\nX-Obs:\xe9 \t\xff\r\n\r\nbody"),
              Result::Complete);
    const http::RequestHead& head = parser.head();
    EXPECT_EQ(head.method, "PUT");
    EXPECT_EQ(head.target, "/x?y");
    EXPECT_EQ(head.version, "HTTP/1.0");
    const std::vector<std::pair<std::string, std::string>> fields = {
        {"HOST", "h"}, {"X-Empty", ""}, {"X-Obs", "\xe9 \t\xff"}};
    EXPECT_EQ(head.fields, fields);
}

TEST(HeadParser, KeepsItsAnswerAndStartsAgainAfterReset)
{
    HeadParser parser;
    // There is no Host in an HTTP/1.1 head, so the answer is Refused, and the later call with more
    // bytes keeps it.
    ASSERT_EQ(parser.parse("GET / HTTP/1.1\r\n\r\n"), Result::Refused);
    EXPECT_EQ(parser.parse("GET / HTTP/1.1\r\n\r\nmore"), Result::Refused);
    parser.reset();
    // After reset the refusal is cleared, with status 0.
    EXPECT_EQ(parser.refusal().status, 0);
    const std::string head = head11("Content-Length: 3\r\n");
    ASSERT_EQ(parser.parse(head), Result::Complete);
    // A Complete answer also stays put: headLength is unchanged when body bytes follow.
    EXPECT_EQ(parser.parse(head + "abc"), Result::Complete);
    EXPECT_EQ(parser.headLength(), head.size());
    parser.reset();
    ASSERT_EQ(parser.parse("GET / HTTP/1.0\r\n\r\n"), Result::Complete);
    // After the second reset, nothing from the Content-Length head is carried into the new one.
    EXPECT_EQ(parser.head().contentLength, 0u);
    EXPECT_TRUE(parser.head().fields.empty());
}

// What an earlier call has scanned is not read again: a byte changed behind the scan goes
// unnoticed, which a parser that starts over on every call would refuse.
TEST(HeadParser, ScansOnlyWhatIsNew)
{
    std::string bytes = head11("X: abc\r\n");
    HeadParser parser;
    // Two bytes short of the end, the value line has been scanned but the closing empty line has
    // not.
    ASSERT_EQ(parser.parse(std::string_view(bytes).substr(0, bytes.size() - 2)), Result::Incomplete);
    // A NUL in a value is refused as controlInValue when it is scanned.
    bytes[bytes.find("abc")] = '\0';
    EXPECT_EQ(parser.parse(bytes), Result::Complete);
}

TEST(HeadParser, RefusesALongLineAtItsFirstBytePastTheLimit)
{
    struct Case
    {
        const char* name;
        std::string before;
        /// The line is start, filler bytes, end and CRLF.
        std::string start;
        std::string end;
        int status;
        const char* statusText;
    };
    const Case cases[] = {
        {"request line", "", "GET /", " HTTP/1.1", 414, "URI Too Long"},
        {"header line", "GET / HTTP/1.1\r\n", "Range: ", "", 431, "Request Header Fields Too Large"},
    };
    const std::size_t limit = HeadParser::maxLineLength;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // line(size) is a line of exactly size bytes including its CRLF. For the request line,
        // start and end take 14 bytes, so line(limit) carries limit - 16 filler bytes.
        const auto line = [&c](std::size_t size) {
            return c.start + std::string(size - c.start.size() - c.end.size() - 2, 'a') + c.end + "\r\n";
        };
        HeadParser longest;
        // A line of exactly limit bytes is accepted. The trailing "X" only starts the next line,
        // so the answer stays Incomplete.
        EXPECT_EQ(parseByteByByte(longest, c.before + line(limit) + "X"), Result::Incomplete);

        // Refused at the byte past the limit, before the line's end.
        const std::string unended = c.before + c.start + std::string(limit - c.start.size(), 'a');
        HeadParser early;
        ASSERT_EQ(early.parse(unended), Result::Incomplete);
        // The unended prefix holds limit bytes of the line, so this added byte is byte limit + 1
        // and is refused without waiting for CRLF.
        ASSERT_EQ(early.parse(unended + "a"), Result::Refused);
        EXPECT_EQ(early.refusal().status, c.status);
        EXPECT_STREQ(early.refusal().statusText, c.statusText);
        // One byte too long, its LF the byte past the limit.
        const std::string ended = c.before + line(limit + 1);
        HeadParser late;
        // Cutting the LF leaves exactly limit bytes of the line, which is still Incomplete.
        ASSERT_EQ(late.parse(ended.substr(0, ended.size() - 1)), Result::Incomplete);
        ASSERT_EQ(late.parse(ended), Result::Refused);
        EXPECT_EQ(late.refusal().status, c.status);
    }
}

TEST(HeadParser, CountsEveryHeadByteAgainstItsLimit)
{
    const std::string largest = headOfSize(HeadParser::maxHeadLength);
    // This checks the helper itself, so a failure here points at headOfSize rather than the
    // parser.
    ASSERT_EQ(largest.size(), HeadParser::maxHeadLength);
    HeadParser parser;
    ASSERT_EQ(parser.parse(largest), Result::Complete);
    EXPECT_EQ(parser.headLength(), HeadParser::maxHeadLength);

    // Refused at its last byte, the final CRLF's LF.
    const std::string tooLarge = headOfSize(HeadParser::maxHeadLength + 1);
    HeadParser slow;
    // Every byte but the final LF stays Incomplete, so the size check applies only once the head
    // has grown past maxHeadLength.
    ASSERT_EQ(slow.parse(std::string_view(tooLarge).substr(0, tooLarge.size() - 1)), Result::Incomplete);
    ASSERT_EQ(slow.parse(tooLarge), Result::Refused);
    EXPECT_EQ(slow.refusal().status, 431);
    EXPECT_STREQ(slow.refusal().reason, "The request head is too large");
}

TEST(HeadParser, RefusesAHeaderLinePastTheCountAtItsFirstByte)
{
    std::string fields;
    for (std::size_t i = 0; i < HeadParser::maxHeaderLines - 1; ++i) {
        fields += "X: y\r\n";
    }
    HeadParser parser;
    ASSERT_EQ(parser.parse(head11(fields)), Result::Complete);
    EXPECT_EQ(parser.head().fields.size(), HeadParser::maxHeaderLines);

    const std::string oneTooMany = head11(fields + "X: y\r\n");
    HeadParser early;
    // The extra "X: y\r\n" line has 6 bytes and the closing CRLF 2 more, so firstByte is the
    // offset of that line's 'X'. That single byte is refused, before the line is complete.
    const std::size_t firstByte = oneTooMany.size() - 8;
    ASSERT_EQ(early.parse(std::string_view(oneTooMany).substr(0, firstByte)), Result::Incomplete);
    ASSERT_EQ(early.parse(std::string_view(oneTooMany).substr(0, firstByte + 1)), Result::Refused);
    EXPECT_EQ(early.refusal().status, 431);
    EXPECT_STREQ(early.refusal().reason, "Too many header lines");
}
