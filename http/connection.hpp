#pragma once
// One HTTP/1.x connection: reads requests one after another (pipelined ones
// wait in the buffer), hands each to the handler and writes its reply, until
// the client or the protocol ends the connection.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "http/exchange.hpp"
#include "http/fixed_reply.hpp"
#include "http/request_parser.hpp"

namespace relay {

// Request headers are bounded like this, request line included.
inline constexpr std::size_t maxHeaderBytes = 1'048'576 + 4'096;

class ConnectionGroup;

using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionHook {
public:
    // A member of `group` (its loop's connections) while its task runs.
    Connection(Socket socket, const Handler& handler, ConnectionGroup& group);

    // Serves the connection to its end, or until a handler takes it over as
    // a stream; `self` (this connection) keeps it alive for as long as the
    // coroutine runs, on the socket's event loop.
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

private:
    friend class Exchange;
    friend class ConnectionGroup;
    enum class HeaderResult { ready, closed, tooLarge, malformed, unsupportedCoding };

    boost::asio::awaitable<HeaderResult> readHeader();
    boost::asio::awaitable<boost::beast::error_code> skipBody();
    boost::asio::awaitable<void> refuse(boost::beast::http::status status, std::string_view text);
    boost::asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    boost::asio::awaitable<bool> writeFixedReply(const FixedReply& reply, bool keepAlive);
    boost::asio::awaitable<boost::beast::error_code> pumpBody(std::uint64_t maxDropped);
    boost::asio::awaitable<void> lingeringClose();
    bool bodyPending() const;

    boost::asio::awaitable<Result<std::string_view>> readBody(std::size_t limit);
    DetachedStream detachStream(Response& response);

    Socket socket_;
    const Handler& handler_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;

    ConnectionGroup& group_;
    // Waiting for the first byte of a request: nothing is in progress.
    bool idle_ = false;

    // Per request.
    bool continueSent_ = false;
    bool closeAfterReply_ = false;
    // The body last read, its buffer kept for the next request.
    std::string body_;
};

// The connections of one event loop, touched by that loop's thread only: how
// a server that stops lets them finish.
class ConnectionGroup {
public:
    ConnectionGroup() = default;
    ConnectionGroup(const ConnectionGroup&) = delete;
    ConnectionGroup& operator=(const ConnectionGroup&) = delete;
    ~ConnectionGroup() { members_.clear(); }

    // From any thread: from now on every connection ends after its reply
    // in progress, which says "Connection: close".
    void markWindingDown() { windingDown_.store(true); }
    // On the loop: marks it, and a connection waiting for a request ends.
    void windDown();
    bool windingDown() const { return windingDown_.load(); }
    // Closes every connection still open, whatever it is doing.
    void cut();

private:
    friend class Connection;
    using Members = boost::intrusive::list<Connection, boost::intrusive::constant_time_size<false>>;

    Members members_;
    std::atomic<bool> windingDown_{false};
};

}  // namespace relay
