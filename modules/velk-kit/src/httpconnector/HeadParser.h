#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

/// A request head as HeadParser took it from the bytes.
struct RequestHead
{
    std::string method;
    std::string target;
    std::string version; ///< "HTTP/1.1" or "HTTP/1.0"
    /// Every header line in order: its name as sent, its value without the blanks around it.
    std::vector<std::pair<std::string, std::string>> fields;
    /// Content-Length; 0 without one.
    std::uint64_t contentLength = 0;
    /// Whether the connection may carry another request after the reply: HTTP/1.1 unless a
    /// Connection token is "close", HTTP/1.0 only with a "keep-alive" token (tokens in any
    /// letter case, Connection headers read as comma-separated lists).
    bool keepAlive = false;
    /// "Expect: 100-continue", the value in any letter case.
    bool expectsContinue = false;
};

/// Whether text is lowerCase with its ASCII letters in any case: header names are tokens, and
/// the values compared (tokens, "identity", "100-continue") are ASCII words.
bool equalsIgnoringCase(std::string_view text, std::string_view lowerCase);

/// The server's one reader of request heads: it alone decides where a head ends and how long
/// the body behind it is, from the bytes as they arrived, before anything else reads them.
///   - Request line: method SP target SP version CRLF, single spaces, nothing before or after:
///     the method a token, the target visible ASCII (0x21-0x7e), the version HTTP/1.1 or
///     HTTP/1.0 (another HTTP/d.d: 505; anything else: 400).
///   - Header line: a token name, a colon right after it, the value between optional blanks
///     (SP, HTAB); the value holds no control character but HTAB (no NUL, CR, LF, 0x01-0x08,
///     0x0a-0x1f, 0x7f); bytes 0x80-0xff pass. A continuation line, whitespace before the colon,
///     an empty name, a line without a colon: 400.
///   - Only CRLF ends a line: a bare CR or a bare LF anywhere is 400.
///   - Content-Length: 1*DIGIT within 64 bits, every repeat identical byte for byte; otherwise,
///     or empty: 400. Transfer-Encoding: 411 (a body needs a Content-Length), or 400 when its
///     value is empty.
///   - Host: exactly once on HTTP/1.1 (its value may be empty), at most once on HTTP/1.0: 400.
///   - Sizes: a line (its CRLF included) of at most maxLineLength bytes, refused at its first byte
///     past that (414 for the request line, 431 for a header line); at most maxHeaderLines header
///     lines (431); at most maxHeadLength bytes in the whole head, its last CRLF included (431).
/// Nothing is stored beyond the bytes given to it; one head at a time, reset() between heads.
class HeadParser
{
public:
    /// With its CRLF.
    static constexpr std::size_t maxLineLength = 8192;
    /// Not counting the request line and the empty line that ends the head.
    static constexpr std::size_t maxHeaderLines = 100;
    static constexpr std::size_t maxHeadLength = 64 * 1024;

    /// The answer to a refused head.
    struct Refusal
    {
        int status = 0; ///< 0: none
        const char* statusText = ""; ///< "Bad Request", ...
        const char* reason = ""; ///< the reply's body, one sentence
    };

    enum class Result
    {
        Incomplete, ///< no rule broken yet; the head needs more bytes
        Complete,
        Refused,
    };

    /// received: the bytes of the connection from the head's first one, as far as they have
    /// arrived; each call gives the same start again, as long or longer (bytes past the head's
    /// end, a body or the next request, may follow). Only what is new since the last call is
    /// scanned. After Complete or Refused, further calls give the same result.
    Result parse(std::string_view received);

    /// The head's length in bytes, the empty line that ends it included; once Complete.
    std::size_t headLength() const;
    /// Once Complete.
    const RequestHead& head() const;
    /// Once Refused.
    const Refusal& refusal() const;

    /// Ready for the next head.
    void reset();

private:
    /// Where the next byte falls.
    enum class State
    {
        Method,
        Target,
        Version,
        /// After a CR, where only an LF may follow.
        LineFeed,
        /// The first byte of a header line or of the empty line.
        LineStart,
        Name,
        Value,
    };

    /// Takes the byte at m_scanned; sets m_result when it completes or breaks the head.
    void step(std::string_view received);
    void takeRequestLineByte(char byte);
    void takeHeaderByte(char byte);
    /// At the LF of a line.
    void endLine(std::string_view received);
    /// Checks what a header line says about the framing, the connection or the host.
    void checkField(std::string_view received, std::string_view name, std::string_view value);
    void checkContentLength(std::string_view received, std::string_view value);
    void checkConnection(std::string_view value);
    void endHead(std::string_view received);
    void refuse(int status, const char* statusText, const char* reason);
    /// The refusal for a byte that has no place in a line: an LF without its CR, or reason.
    void refuseByte(char byte, const char* reason);

    Result m_result = Result::Incomplete;
    Refusal m_refusal;
    /// Its strings are filled once the head is complete; its other members as the lines end.
    RequestHead m_head;
    State m_state = State::Method;
    /// Offsets from the head's first byte: the scan is resumed there, and the lines are read back
    /// from the buffer of the call that ends them.
    std::size_t m_scanned = 0;
    std::size_t m_lineBegin = 0;
    std::size_t m_methodEnd = 0;
    std::size_t m_targetEnd = 0;
    std::size_t m_headersBegin = 0;
    /// The current header line's colon.
    std::size_t m_colon = 0;
    std::size_t m_headerLines = 0;
    std::size_t m_hosts = 0;
    bool m_http11 = false;
    /// The first Content-Length value, which every repeat must match byte for byte.
    bool m_lengthSeen = false;
    std::size_t m_lengthBegin = 0;
    std::size_t m_lengthSize = 0;
    bool m_closeToken = false;
    bool m_keepAliveToken = false;
};

} // namespace http
