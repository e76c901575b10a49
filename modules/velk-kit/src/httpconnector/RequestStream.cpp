/*
 * Wraps one request's connection so that the library reads the request head byte by byte while
 * each byte is checked, with refusals recorded rather than answered. read() hands head bytes out
 * through readHead(), which reads one byte directly or, at a header line's start, buffers bytes
 * through readLineStart(). Each handed byte goes through pass(), passLineEnd() and passNameByte(),
 * which keep the first refusal and end the head at its empty line; later reads go straight to the
 * connection. write() passes replies on, rewriting the Keep-Alive line of an early library reply
 * into "Connection: close".
 */
#include "RequestStream.h"

#include "ConnectionStream.h"

#include <array>
#include <cctype>
#include <cstring>
#include <string_view>

namespace http {

namespace {

/// A header line that starts so, in any letter case, is the Range header.
constexpr char rangeName[] = "range:";
// Six: the terminating NUL is not counted, so readLineStart() compares exactly "range:".
constexpr std::size_t rangeNameLength = sizeof(rangeName) - 1;
// Inserted before the matched bytes, so "RANGE:" reaches the library as "Ignored-RANGE:", its case
// kept.
constexpr char renamedPrefix[] = "Ignored-";

constexpr char badRequest[] = "Bad Request";
constexpr char requestTimeout[] = "Request Timeout";
constexpr char requestHeaderFieldsTooLarge[] = "Request Header Fields Too Large";

/// The characters of a header name (a token).
constexpr std::array<bool, 256> tokenCharacters = [] {
    // Starts all false: every byte not set below, each byte of 128 and above included, is not a
    // token character.
    std::array<bool, 256> table{};
    for (int c = '0'; c <= '9'; ++c) {
        table[c] = true;
    }
    for (int c = 'a'; c <= 'z'; ++c) {
        table[c] = true;
        table[c - 'a' + 'A'] = true;
    }
    for (const char c : std::string_view("!#$%&'*+-.^_`|~")) {
        table[static_cast<unsigned char>(c)] = true;
    }
    return table;
}();

bool tokenCharacter(char byte)
{
    return tokenCharacters[static_cast<unsigned char>(byte)];
}

/// The library's "100 Continue", written before the body is read; the reply comes later.
bool interim(const char* data, std::size_t size)
{
    constexpr char prefix[] = "HTTP/1.1 1";
    // Matches any 1xx status line; a write shorter than the prefix is never interim.
    return size >= sizeof(prefix) - 1 && std::memcmp(data, prefix, sizeof(prefix) - 1) == 0;
}

} // namespace

RequestStream::RequestStream(ConnectionStream& connection, const bool& headAccepted,
                             std::chrono::milliseconds headTimeLimit)
    : m_connection(connection)
    , m_headAccepted(headAccepted)
{
    // The head time limit counts from construction, so one is made per request once its first byte
    // is in.
    m_connection.setReadDeadline(std::chrono::steady_clock::now() + headTimeLimit);
}

RequestStream::~RequestStream()
{
    m_connection.setReadDeadline(std::chrono::steady_clock::time_point::max());
}

const RequestStream::Refusal& RequestStream::refusal() const
{
    return m_refusal;
}

bool RequestStream::is_readable() const
{
    // Bytes already read into m_pending count, though the connection may have none left.
    return m_pendingBegin < m_pending.size() || m_connection.is_readable();
}

bool RequestStream::is_writable() const
{
    return m_connection.is_writable();
}

ssize_t RequestStream::read(char* data, size_t size)
{
    // Once refused, every read fails, so the library stops and the server answers with refusal().
    if (m_refusal.status != 0) {
        return -1;
    }
    if (!m_inHead) {
        const ssize_t count = m_connection.read(data, size);
        if (count < 0) {
            readFailed();
        }
        return count;
    }
    // A zero-size read consumes nothing and checks nothing.
    return size == 0 ? 0 : readHead(data);
}

ssize_t RequestStream::readHead(char* data)
{
    if (m_pendingBegin == m_pending.size()) {
        m_pending.clear();
        m_pendingBegin = 0;
        // Only at a header line's first byte is the Range name looked for; the request line and
        // the rest of each line are read one byte straight into data.
        const ssize_t count = !m_requestLine && m_lineLength == 0 ? readLineStart() : m_connection.read(data, 1);
        if (count < 0) {
            readFailed();
        }
        if (count <= 0) {
            return count;
        }
        if (m_pending.empty()) {
            return pass(*data) ? 1 : -1;
        }
    }
    *data = m_pending[m_pendingBegin++];
    return pass(*data) ? 1 : -1;
}

ssize_t RequestStream::readLineStart()
{
    // Never reads past the line's end: a '\n' matches no byte of the name.
    for (std::size_t i = 0; i < rangeNameLength; ++i) {
        char byte = 0;
        const ssize_t count = m_connection.read(&byte, 1);
        if (count <= 0) {
            // Nothing buffered: the end or failure goes to the library as is.
            if (m_pending.empty()) {
                return count;
            }
            // What was read goes to the library first; the next read fails (or ends) again.
            if (count < 0) {
                readFailed();
            }
            return static_cast<ssize_t>(m_pending.size());
        }
        m_pending += byte;
        // Stops at the first mismatch: "Host:" leaves only "H" pending, "Referer:" leaves "Ref".
        if (std::tolower(static_cast<unsigned char>(byte)) != rangeName[i]) {
            return static_cast<ssize_t>(m_pending.size());
        }
    }
    // All six bytes matched: m_pending becomes 14 bytes, each still counted by pass() toward the
    // line and head limits.
    m_pending.insert(0, renamedPrefix);
    return static_cast<ssize_t>(m_pending.size());
}

/// Follows the lines as the library reads them: each ends with CRLF, and the head ends with the
/// first line after the request line that is exactly CRLF.
bool RequestStream::pass(char byte)
{
    // Counted before any check, so a line is refused at its first byte past the limit, byte 8193.
    ++m_lineLength;
    if (++m_headLength > maxHeadLength) {
        refuse(431, requestHeaderFieldsTooLarge, "The request head is too large");
        return false;
    }
    if (m_lineLength > maxLineLength) {
        if (m_requestLine) {
            refuse(414, "URI Too Long", "The request line is too long");
        } else {
            refuse(431, requestHeaderFieldsTooLarge, "A header line is too long");
        }
        return false;
    }
    const char previous = m_previous;
    m_previous = byte;
    // Both must hold: a CR is followed by LF, and an LF follows a CR; "a\rb" fails at "b", "a\nb"
    // at the LF.
    if ((previous == '\r') != (byte == '\n')) {
        refuse(400, badRequest, "Malformed request head: only CRLF ends a line");
        return false;
    }
    if (byte == '\n') {
        return passLineEnd();
    }
    return byte == '\r' || m_requestLine || m_nameEnded || passNameByte(byte);
}

bool RequestStream::passLineEnd()
{
    const bool requestLine = m_requestLine;
    const bool named = m_nameEnded;
    // Just CRLF, the line that ends the head.
    const bool empty = m_lineLength == 2;
    m_requestLine = false;
    m_nameEnded = false;
    m_lineLength = 0;
    if (requestLine) {
        return true;
    }
    if (empty) {
        m_inHead = false;
        // The head deadline no longer applies; body reads are bound only by the connection's own
        // time-outs.
        m_connection.setReadDeadline(std::chrono::steady_clock::time_point::max());
        return true;
    }
    if (!named) {
        refuse(400, badRequest, "Malformed header line");
        return false;
    }
    if (++m_headerLines > maxHeaderLines) {
        refuse(431, requestHeaderFieldsTooLarge, "Too many header lines");
        return false;
    }
    return true;
}

bool RequestStream::passNameByte(char byte)
{
    const bool blank = byte == ' ' || byte == '\t';
    // A colon as the first byte ends no name; it falls to the token check, which refuses it.
    if (byte == ':' && m_lineLength > 1) {
        m_nameEnded = true;
    } else if (blank && m_lineLength == 1) {
        refuse(400, badRequest, "Malformed header line: continuation lines are not accepted");
    } else if (blank) {
        refuse(400, badRequest, "Malformed header line: whitespace before the colon");
    } else if (!tokenCharacter(byte)) {
        refuse(400, badRequest, "Malformed header line");
    }
    return m_refusal.status == 0;
}

void RequestStream::refuse(int status, const char* statusText, const char* reason)
{
    // The first refusal is kept; later ones are ignored.
    if (m_refusal.status == 0) {
        m_refusal = {status, statusText, reason};
    }
}

void RequestStream::readFailed()
{
    // TimedOut and Stopped set a refusal; None and Broken leave it unset, so the read just fails.
    switch (m_connection.readFailure()) {
    case ConnectionStream::ReadFailure::TimedOut:
        refuse(408, requestTimeout,
               m_inHead ? "The request head arrived too slowly" : "The request body arrived too slowly");
        break;
    case ConnectionStream::ReadFailure::Stopped:
        refuse(503, "Service Unavailable", "The server is stopping");
        break;
    case ConnectionStream::ReadFailure::None:
    case ConnectionStream::ReadFailure::Broken:
        break;
    }
}

ssize_t RequestStream::write(const char* data, size_t size)
{
    if (m_refusal.status != 0) {
        // The server answers a refusal itself.
        return -1;
    }
    // Once a reply has started, its remaining writes, and any 1xx interim reply, go out unchanged.
    if (m_replyStarted || interim(data, size)) {
        return m_connection.write(data, size);
    }
    // The library writes a reply's status line and headers at once.
    m_replyStarted = true;
    // An accepted head with its body all read: a normal reply, left as it is.
    if (m_headAccepted && !m_connection.bodyUnread()) {
        return m_connection.write(data, size);
    }
    std::string head(data, size);
    const std::size_t headEnd = head.find("\r\n\r\n");
    const std::size_t line = head.find("\r\nKeep-Alive:");
    // Unchanged when this write lacks a complete head or has no Keep-Alive line within it.
    if (headEnd == std::string::npos || line == std::string::npos || line > headEnd) {
        return m_connection.write(data, size);
    }
    const std::size_t nameBegin = line + 2;
    // Replaces the whole line up to its CRLF, name and value, with "Connection: close".
    head.replace(nameBegin, head.find("\r\n", nameBegin) - nameBegin, "Connection: close");
    // The connection writes it whole or fails.
    return m_connection.write(head.data(), head.size()) < 0 ? -1 : static_cast<ssize_t>(size);
}

void RequestStream::get_remote_ip_and_port(std::string& ip, int& port) const
{
    m_connection.get_remote_ip_and_port(ip, port);
}

void RequestStream::get_local_ip_and_port(std::string& ip, int& port) const
{
    m_connection.get_local_ip_and_port(ip, port);
}

socket_t RequestStream::socket() const
{
    return m_connection.socket();
}

} // namespace http
