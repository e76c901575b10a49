/*
 * An incremental, strict parser of an HTTP/1.0 or HTTP/1.1 request head. parse() may be called
 * again as more bytes arrive, always with the same buffer grown at its end, because it resumes at
 * m_scanned and keeps offsets into that buffer. step() takes one byte at a time through the
 * request line states (Method, Target, Version), then the header states (LineStart, Name, Value),
 * with LineFeed after each CR. endLine checks each finished line, and endHead copies method,
 * target, version and fields out once the empty line arrives. The first broken rule records a
 * refusal and sets Result::Refused, which stops all scanning; reset() readies the parser for a
 * connection's next request.
 */
#include "HeadParser.h"

#include <array>
#include <cstring>
#include <limits>

namespace http {

namespace {

// Status texts shared by several refusals.
constexpr char badRequest[] = "Bad Request";
constexpr char requestHeaderFieldsTooLarge[] = "Request Header Fields Too Large";

constexpr char malformedRequestLine[] = "Malformed request line";
constexpr char malformedHeaderLine[] = "Malformed header line";
constexpr char malformedContentLength[] = "Malformed Content-Length";
constexpr char bareLineEnd[] = "Malformed request head: only CRLF ends a line";

/// A version's form, '0' standing for any digit: the digits say which version it is.
constexpr std::string_view versionForm = "HTTP/0.0";

// Bit flags, so one byte can belong to several classes in the table below.
enum CharacterClass : unsigned char
{
    Token = 1, ///< a method or a header name
    Visible = 2, ///< a request target
    FieldValue = 4, ///< a header value: visible, blanks and obs-text
};

// Built at compile time. 0x21–0x7e are Visible and FieldValue, 0x80–0xff only FieldValue, and
// space and tab only FieldValue; token characters then gain Token. ':' is Visible but not Token,
// so it ends a name. Bytes 0x00–0x1f and 0x7f have no class and are refused in every state.
constexpr std::array<unsigned char, 256> characterClasses = [] {
    std::array<unsigned char, 256> table{};
    for (int c = 0x21; c <= 0x7e; ++c) {
        table[c] = Visible | FieldValue;
    }
    for (int c = 0x80; c <= 0xff; ++c) {
        table[c] = FieldValue;
    }
    table[' '] = FieldValue;
    table['\t'] = FieldValue;
    for (int c = '0'; c <= '9'; ++c) {
        table[c] |= Token;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] |= Token;
        table[c - 'a' + 'A'] |= Token;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] |= Token;
    }
    return table;
}();

bool inClass(char byte, CharacterClass characterClass)
{
    // The cast keeps bytes above 0x7f from becoming negative indexes.
    return (characterClasses[static_cast<unsigned char>(byte)] & characterClass) != 0;
}

bool blank(char byte)
{
    return byte == ' ' || byte == '\t';
}

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

/// 1*DIGIT within 64 bits.
bool decimal(std::string_view text, std::uint64_t& value)
{
    constexpr std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return false;
        }
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // value * 10 + digit fits only while value <= (max - digit) / 10. For example, with value
        // 1844674407370955161, digit 5 passes and gives the maximum, 18446744073709551615, while
        // digit 6 is refused.
        if (value > (max - digit) / 10) {
            return false;
        }
        value = value * 10 + digit;
    }
    // An empty value is refused, so "Content-Length:" with nothing after it is malformed.
    return !text.empty();
}

} // namespace

// Only text is folded to lower case, and only ASCII letters, so lowerCase must already be all
// lower case.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase)
{
    if (text.size() != lowerCase.size()) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
        if (c != lowerCase[i]) {
            return false;
        }
    }
    return true;
}

HeadParser::Result HeadParser::parse(std::string_view received)
{
    // Once Complete or Refused, later calls return the same result without scanning.
    while (m_result == Result::Incomplete && m_scanned < received.size()) {
        step(received);
    }
    return m_result;
}

std::size_t HeadParser::headLength() const
{
    // When Complete, m_scanned is just past the empty line's LF, which is where the body begins.
    return m_result == Result::Complete ? m_scanned : 0;
}

const RequestHead& HeadParser::head() const
{
    return m_head;
}

const HeadParser::Refusal& HeadParser::refusal() const
{
    return m_refusal;
}

void HeadParser::reset()
{
    *this = HeadParser();
}

void HeadParser::step(std::string_view received)
{
    // m_scanned is advanced first, so the size checks below count this byte too.
    const char byte = received[m_scanned++];
    // The sizes come first: a byte past them is refused whatever it is.
    if (m_scanned > maxHeadLength) {
        refuse(431, requestHeaderFieldsTooLarge, "The request head is too large");
        return;
    }
    // A line is measured from its own start. m_lineBegin is 0 only on the request line, hence 414
    // rather than 431.
    if (m_scanned - m_lineBegin > maxLineLength) {
        if (m_lineBegin == 0) {
            refuse(414, "URI Too Long", "The request line is too long");
        } else {
            refuse(431, requestHeaderFieldsTooLarge, "A header line is too long");
        }
        return;
    }
    switch (m_state) {
    case State::Method:
    case State::Target:
    case State::Version:
        takeRequestLineByte(byte);
        break;
    case State::LineFeed:
        // A CR must be followed directly by LF.
        if (byte == '\n') {
            endLine(received);
        } else {
            refuse(400, badRequest, bareLineEnd);
        }
        break;
    case State::LineStart:
    case State::Name:
    case State::Value:
        takeHeaderByte(byte);
        break;
    }
}

void HeadParser::takeRequestLineByte(char byte)
{
    // This byte's position in the received buffer.
    const std::size_t offset = m_scanned - 1;
    switch (m_state) {
    case State::Method:
        if (inClass(byte, Token)) {
            return;
        }
        // offset > 0 refuses an empty method, for example a line that starts with a space.
        if (byte == ' ' && offset > 0) {
            m_methodEnd = offset;
            m_state = State::Target;
            return;
        }
        break;
    case State::Target:
        if (inClass(byte, Visible)) {
            return;
        }
        // An empty target, meaning a second space right after the method's, is refused.
        if (byte == ' ' && offset > m_methodEnd + 1) {
            m_targetEnd = offset;
            m_state = State::Version;
            return;
        }
        break;
    default: { // State::Version
        // The byte's place within the version. For "GET / HTTP/1.1", m_methodEnd is 3 and
        // m_targetEnd is 5, so the version starts at 6, and the byte at offset 14 has position 8
        // and must be CR.
        const std::size_t position = offset - (m_targetEnd + 1);
        if (position == versionForm.size() && byte == '\r') {
            // Which version it is, once the line has ended.
            m_state = State::LineFeed;
            return;
        }
        if (position < versionForm.size()) {
            const char expected = versionForm[position];
            // Only the form is checked here, so "HTTP/2.0" passes and is refused with 505 once the
            // line ends.
            if (expected == '0' ? (byte >= '0' && byte <= '9') : byte == expected) {
                return;
            }
        }
        break;
    }
    }
    refuseByte(byte, malformedRequestLine);
}

void HeadParser::takeHeaderByte(char byte)
{
    switch (m_state) {
    case State::LineStart:
        // CR is tested before the line count, so the empty line still ends a head that holds
        // maxHeaderLines lines.
        if (byte == '\r') {
            // The empty line, as long as its LF follows.
            m_state = State::LineFeed;
        } else if (m_headerLines == maxHeaderLines) {
            refuse(431, requestHeaderFieldsTooLarge, "Too many header lines");
        } else if (blank(byte)) {
            refuse(400, badRequest, "Malformed header line: continuation lines are not accepted");
        } else if (inClass(byte, Token)) {
            m_state = State::Name;
        } else {
            refuseByte(byte, malformedHeaderLine);
        }
        return;
    case State::Name:
        if (byte == ':') {
            // Only the first colon ends the name; any later colon is taken as part of the value.
            m_colon = m_scanned - 1;
            m_state = State::Value;
        } else if (blank(byte)) {
            refuse(400, badRequest, "Malformed header line: whitespace before the colon");
        } else if (!inClass(byte, Token)) {
            refuseByte(byte, malformedHeaderLine);
        }
        return;
    default: // State::Value
        if (byte == '\r') {
            m_state = State::LineFeed;
        } else if (!inClass(byte, FieldValue)) {
            refuseByte(byte, "Malformed header line: a control character in the value");
        }
        return;
    }
}

void HeadParser::endLine(std::string_view received)
{
    const std::size_t lineBegin = m_lineBegin;
    m_lineBegin = m_scanned;
    // The next byte starts a new line, whatever the checks below decide.
    m_state = State::LineStart;
    // Line start 0 means the request line has just ended.
    if (lineBegin == 0) {
        const std::string_view version = received.substr(m_targetEnd + 1, versionForm.size());
        m_http11 = version == "HTTP/1.1";
        if (!m_http11 && version != "HTTP/1.0") {
            refuse(505, "HTTP Version Not Supported", "Only HTTP/1.1 and HTTP/1.0 are accepted");
        }
        m_headersBegin = m_scanned;
        return;
    }
    // A line of only CRLF, two bytes, is the empty line that ends the head.
    if (m_scanned - lineBegin == 2) {
        endHead(received);
        return;
    }
    ++m_headerLines;
    const std::string_view name = received.substr(lineBegin, m_colon - lineBegin);
    // Without the colon and the CRLF.
    const std::string_view value = received.substr(m_colon + 1, m_scanned - 2 - (m_colon + 1));
    checkField(received, name, trimmed(value));
}

void HeadParser::checkField(std::string_view received, std::string_view name, std::string_view value)
{
    // Only these five names are checked; other fields pass with their bytes already checked by
    // class.
    if (equalsIgnoringCase(name, "content-length")) {
        checkContentLength(received, value);
    } else if (equalsIgnoringCase(name, "transfer-encoding")) {
        if (value.empty()) {
            refuse(400, badRequest, "Malformed Transfer-Encoding: the value is empty");
        } else {
            // Any non-empty Transfer-Encoding is refused, so only Content-Length frames a body.
            refuse(411, "Length Required", "A body needs a Content-Length; Transfer-Encoding is not accepted");
        }
    } else if (equalsIgnoringCase(name, "host")) {
        if (++m_hosts > 1) {
            refuse(400, badRequest, "More than one Host header line");
        }
    } else if (equalsIgnoringCase(name, "connection")) {
        checkConnection(value);
    } else if (equalsIgnoringCase(name, "expect")) {
        // Any Expect line whose value is 100-continue sets the flag, and later lines cannot clear
        // it.
        m_head.expectsContinue = m_head.expectsContinue || equalsIgnoringCase(value, "100-continue");
    }
}

void HeadParser::checkContentLength(std::string_view received, std::string_view value)
{
    std::uint64_t length = 0;
    if (!decimal(value, length)) {
        refuse(400, badRequest, malformedContentLength);
    } else if (!m_lengthSeen) {
        m_lengthSeen = true;
        // The first value's place in the buffer is kept so that repeats can be compared as raw
        // text rather than as numbers.
        m_lengthBegin = static_cast<std::size_t>(value.data() - received.data());
        m_lengthSize = value.size();
        m_head.contentLength = length;
    } else if (value != received.substr(m_lengthBegin, m_lengthSize)) {
        // "05" beside "5" too: whoever reads the head after this server may take either.
        refuse(400, badRequest, "Malformed Content-Length: its repeats differ");
    }
}

void HeadParser::checkConnection(std::string_view value)
{
    // Each comma-separated token is trimmed. For example, "keep-alive, Close" sets both flags, and
    // close wins in endHead.
    while (!value.empty()) {
        const std::size_t comma = value.find(',');
        const std::string_view token = trimmed(value.substr(0, comma));
        m_closeToken = m_closeToken || equalsIgnoringCase(token, "close");
        m_keepAliveToken = m_keepAliveToken || equalsIgnoringCase(token, "keep-alive");
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
    }
}

void HeadParser::endHead(std::string_view received)
{
    // The Host count is checked only for HTTP/1.1; an HTTP/1.0 head may have no Host line.
    if (m_http11 && m_hosts == 0) {
        refuse(400, badRequest, "An HTTP/1.1 request needs a Host header line");
        return;
    }
    m_head.method.assign(received.substr(0, m_methodEnd));
    m_head.target.assign(received.substr(m_methodEnd + 1, m_targetEnd - (m_methodEnd + 1)));
    m_head.version.assign(received.substr(m_targetEnd + 1, versionForm.size()));
    m_head.fields.reserve(m_headerLines);
    // Read back from the lines as checked: each has a colon, and ends with CRLF.
    std::string_view lines = received.substr(m_headersBegin, m_scanned - 2 - m_headersBegin);
    while (!lines.empty()) {
        const std::size_t end = lines.find("\r\n");
        const std::string_view line = lines.substr(0, end);
        const std::size_t colon = line.find(':');
        m_head.fields.emplace_back(line.substr(0, colon), trimmed(line.substr(colon + 1)));
        lines.remove_prefix(end + 2);
    }
    // A "close" token ends the connection whatever else is said.
    m_head.keepAlive = !m_closeToken && (m_http11 || m_keepAliveToken);
    m_result = Result::Complete;
}

void HeadParser::refuse(int status, const char* statusText, const char* reason)
{
    m_refusal = {status, statusText, reason};
    // Parsing stops through m_result alone, and m_head may be left partly filled.
    m_result = Result::Refused;
}

void HeadParser::refuseByte(char byte, const char* reason)
{
    // An LF where none belongs means a line ended without its CR, so the reason given is the bare
    // line end rather than the state's own.
    if (byte == '\n') {
        refuse(400, badRequest, bareLineEnd);
    } else {
        refuse(400, badRequest, reason);
    }
}

} // namespace http
