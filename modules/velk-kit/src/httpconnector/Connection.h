#pragma once

#include "AddressShares.h"
#include "HeadParser.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace http {

class GuardedServer;

/// One accepted connection as the event loop holds it, from accept to close. The loop owns it
/// and is the only one to touch it, except while its request is with a worker (phase Queued or
/// Handling): the worker then reads the request and writes the reply, and the loop leaves it
/// alone until the worker hands it back.
struct Connection
{
    using Clock = std::chrono::steady_clock;

    enum class Phase
    {
        Idle, ///< waiting for the first byte of a request
        Head, ///< a head is arriving
        Body, ///< its body is arriving
        Handling, ///< with a worker (queued or running)
        Writing, ///< the loop writes what the worker's reply left
        Lingering, ///< shut for writing; what the peer still sends is read and dropped
    };

    /// What one request holds while it is served: its shares of the server's budgets, given back
    /// once its reply has been written or the connection ends.
    struct Exchange
    {
        GuardedServer* server = nullptr;
        AddressShares::Address address{};
        std::uint64_t bodyShare = 0; ///< of the large-body budget
        std::uint64_t replyShare = 0; ///< of the reply budget
        /// When the request was whole and went to wait for a worker.
        Clock::time_point arrival{};
    };

    Connection(int socket, const AddressShares::Address& address, GuardedServer& server)
        : socket(socket)
    {
        exchange.server = &server;
        exchange.address = address;
    }

    int socket;
    Phase phase = Phase::Idle;
    /// Requests this connection may still carry, this one included.
    std::size_t requestsLeft = 0;
    bool keepAlive = false;
    /// Whether a reply (or a refusal) was written on it: a connection ended at stop before any is
    /// owed a 503.
    bool answered = false;

    /// Bytes received and not yet taken: the head arriving, and what followed it beyond the body
    /// (the next request). Never more than a head's maximum.
    std::string input;
    HeadParser parser;
    RequestHead head;
    /// The body, exactly Content-Length bytes once whole; received straight into it.
    std::unique_ptr<char[]> body;
    std::uint64_t bodyLength = 0;
    std::uint64_t bodyReceived = 0;

    /// What is still to be written, from outputSent on.
    std::string output;
    std::size_t outputSent = 0;
    /// The reply being written: its first byte's time, when the reader last took bytes, and what
    /// it has taken.
    Clock::time_point replyStart{};
    Clock::time_point lastProgress{};
    std::uint64_t replySent = 0; ///< written to the socket
    std::uint64_t replyDelivered = 0; ///< of that, gone from the socket's queue
    std::uint64_t replyLength = 0;
    /// Whether the connection closes once output is written, and whether it lingers first (a
    /// refusal, whose request may still be arriving).
    bool closeAfterWrite = false;
    bool lingers = false;

    /// When the phase began: the head's first byte, the body's start (the end of the head), the
    /// wait for a request (the end of the last reply), the linger's start.
    Clock::time_point phaseStart{};

    Exchange exchange;
    /// What the connection holds of the loop's budget for requests still arriving.
    std::size_t arriving = 0;
    /// The position in the loop's list of connections.
    std::size_t index = 0;
};

} // namespace http
