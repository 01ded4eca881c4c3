#pragma once
// The listening side: one socket on every local address (IPv4 and IPv6), one
// coroutine per accepted connection, each on a strand of its own.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/http_exchange.hpp"

namespace relay {

class HttpServer {
public:
    HttpServer(boost::asio::io_context& context, unsigned short port, Handler handler);

    // Opens the listening socket; on failure returns the log line naming the
    // listen address and the system's reason.
    std::optional<std::string> listen();
    unsigned short port() const;

    // Accepts connections until accepting fails for good; returns that failure.
    boost::asio::awaitable<std::string> serve();

private:
    std::string listenAddress() const;

    boost::asio::io_context& context_;
    unsigned short port_;
    Handler handler_;
    boost::asio::ip::tcp::acceptor acceptor_;
};

// "5ms", "640ms", "1s": how pauses appear in the log.
std::string formatPause(std::chrono::milliseconds pause);

}  // namespace relay
