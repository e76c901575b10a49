#include "RequestStream.h"

#include <cctype>

namespace http {

namespace {

/// A header line that starts so, in any letter case, is the Range header.
constexpr char rangeName[] = "range:";
constexpr std::size_t rangeNameLength = sizeof(rangeName) - 1;
constexpr char renamedPrefix[] = "Ignored-";

} // namespace

RequestStream::RequestStream(httplib::Stream& connection, const bool& headAccepted)
    : m_connection(connection)
    , m_headAccepted(headAccepted)
{
}

bool RequestStream::is_readable() const
{
    return m_pendingBegin < m_pending.size() || m_connection.is_readable();
}

bool RequestStream::is_writable() const
{
    return m_connection.is_writable();
}

ssize_t RequestStream::read(char* data, size_t size)
{
    if (!m_inHead) {
        return m_connection.read(data, size);
    }
    if (size == 0) {
        return 0;
    }
    if (m_pendingBegin == m_pending.size()) {
        m_pending.clear();
        m_pendingBegin = 0;
        const ssize_t count = !m_requestLine && m_lineLength == 0 ? readLineStart() : m_connection.read(data, 1);
        if (count <= 0) {
            return count;
        }
        if (m_pending.empty()) {
            pass(*data);
            return 1;
        }
    }
    *data = m_pending[m_pendingBegin++];
    pass(*data);
    return 1;
}

ssize_t RequestStream::readLineStart()
{
    // Never reads past the line's end: a '\n' matches no byte of the name.
    for (std::size_t i = 0; i < rangeNameLength; ++i) {
        char byte = 0;
        const ssize_t count = m_connection.read(&byte, 1);
        if (count <= 0) {
            // What was read goes to the library first; the next read fails again.
            return m_pending.empty() ? count : static_cast<ssize_t>(m_pending.size());
        }
        m_pending += byte;
        if (std::tolower(static_cast<unsigned char>(byte)) != rangeName[i]) {
            return static_cast<ssize_t>(m_pending.size());
        }
    }
    m_pending.insert(0, renamedPrefix);
    return static_cast<ssize_t>(m_pending.size());
}

/// Follows the lines as the library reads them: each ends with '\n', and the head ends with
/// the first line after the request line that is exactly "\r\n".
void RequestStream::pass(char byte)
{
    if (byte == '\n') {
        if (!m_requestLine && m_lineLength == 1 && m_previous == '\r') {
            m_inHead = false;
        }
        m_requestLine = false;
        m_lineLength = 0;
    } else {
        ++m_lineLength;
    }
    m_previous = byte;
}

ssize_t RequestStream::write(const char* data, size_t size)
{
    if (m_headAccepted || m_replyStarted) {
        return m_connection.write(data, size);
    }
    // The library writes a reply's status line and headers at once.
    m_replyStarted = true;
    std::string head(data, size);
    const std::size_t headEnd = head.find("\r\n\r\n");
    const std::size_t line = head.find("\r\nKeep-Alive:");
    if (headEnd == std::string::npos || line == std::string::npos || line > headEnd) {
        return m_connection.write(data, size);
    }
    const std::size_t nameBegin = line + 2;
    head.replace(nameBegin, head.find("\r\n", nameBegin) - nameBegin, "Connection: close");
    return writeAll(head.data(), head.size()) ? static_cast<ssize_t>(size) : -1;
}

bool RequestStream::writeAll(const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t count = m_connection.write(data, size);
        if (count <= 0) {
            return false;
        }
        data += count;
        size -= static_cast<std::size_t>(count);
    }
    return true;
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
