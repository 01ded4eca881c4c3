#pragma once
// The listening side: one socket on every local address (IPv4 and IPv6) or
// on the one address asked for, one coroutine per accepted connection.
//
// Connections are dealt round-robin over a set of io_contexts, each run by
// one thread: a connection's I/O and its handler then stay on the thread
// whose event loop saw the I/O, with no hand-over between threads and no
// strand.
#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "http/exchange.hpp"

namespace relay {

class HttpServer {
public:
    // Listens on the first context; connections go to all of them in turn.
    // An empty host means every local address, IPv6 and IPv4; otherwise an
    // address or a name, bound at its first address.
    HttpServer(std::vector<boost::asio::io_context*> contexts, std::string host, unsigned short port, Handler handler);

    // Opens the listening socket; a failure's text is the log line naming
    // the listen address and the system's reason.
    Result<> listen();
    unsigned short port() const;
    // Once listening: the address bound, "[::]:8081", "127.0.0.1:9090".
    const std::string& boundAddress() const { return boundAddress_; }
    // From any thread: listening has succeeded and serving has not ended.
    bool listening() const { return listening_.load(std::memory_order_relaxed); }

    // Accepts connections until accepting fails for good; returns that failure.
    boost::asio::awaitable<Failure> serve();

private:
    std::string requestedAddress() const;
    Result<boost::asio::ip::tcp::endpoint> bindEndpoint();

    std::vector<boost::asio::io_context*> contexts_;
    std::size_t nextContext_ = 0;
    std::string host_;
    unsigned short port_;
    std::atomic<bool> listening_{false};
    Handler handler_;
    boost::asio::ip::tcp::acceptor acceptor_;
    // What the socket is bound to, as the accept lines of the log name it.
    std::string boundAddress_;
};

}  // namespace relay
