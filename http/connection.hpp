#pragma once
// One HTTP/1.x connection: reads requests one after another (pipelined ones
// wait in the buffer), hands each to the handler and writes its reply, until
// the client or the protocol ends the connection.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "http/exchange.hpp"
#include "http/fixed_reply.hpp"
#include "http/request_parser.hpp"

namespace relay {

// Request headers are bounded like this, request line included.
inline constexpr std::size_t maxHeaderBytes = 1'048'576 + 4'096;

class Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Socket socket, const Handler& handler);

    // Serves the connection to its end, or until a handler takes it over as
    // a stream; `self` (this connection) keeps it alive for as long as the
    // coroutine runs, on the socket's event loop.
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

private:
    friend class Exchange;
    enum class HeaderResult { ready, closed, tooLarge, malformed, unsupportedCoding };

    boost::asio::awaitable<HeaderResult> readHeader();
    boost::asio::awaitable<boost::beast::error_code> skipBody();
    boost::asio::awaitable<void> refuse(boost::beast::http::status status, std::string_view text);
    boost::asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    boost::asio::awaitable<bool> writeFixedReply(const FixedReply& reply, bool keepAlive);
    boost::asio::awaitable<boost::beast::error_code> pumpBody(std::uint64_t maxDropped);
    boost::asio::awaitable<void> lingeringClose();
    bool bodyPending() const;

    boost::asio::awaitable<Result<std::string>> readBody(std::size_t limit);
    DetachedStream detachStream(Response& response);

    Socket socket_;
    const Handler& handler_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;

    // Per request.
    bool continueSent_ = false;
    bool closeAfterReply_ = false;
};

}  // namespace relay
