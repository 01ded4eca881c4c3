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
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/change_signal.hpp"
#include "base/result.hpp"
#include "http/deadline_queue.hpp"
#include "http/exchange.hpp"
#include "http/request_memory.hpp"

namespace relay {

class ConnectionGroup;

// What bounds a server's connections: the deadlines of what they wait for,
// and the process's budget for the bytes of requests in progress (none: no
// budget; it must outlive the server).
struct ConnectionLimits {
    RequestTimeouts timeouts;
    RequestMemory* memory;
};

// The connections a server closed, by reason, summed over its loops.
struct ConnectionCloses {
    std::uint64_t headerTimeout = 0;
    std::uint64_t bodyTimeout = 0;
    std::uint64_t idleTimeout = 0;
    std::uint64_t replyTimeout = 0;
    std::uint64_t memory = 0;
    ConnectionCloses& operator+=(const ConnectionCloses& other);
};

class HttpServer {
public:
    // Listens on the first context; connections go to all of them in turn.
    // An empty host means every local address, IPv6 and IPv4; otherwise an
    // address or a name, bound at its first address.
    HttpServer(std::vector<boost::asio::io_context*> contexts, std::string host, unsigned short port, Handler handler,
               const ConnectionLimits& limits);
    // Only once the loops no longer run.
    ~HttpServer();

    // Opens the listening socket; a failure's text is the log line naming
    // the listen address and the system's reason.
    Result<> listen();
    unsigned short port() const;
    // Once listening: the address bound, "[::]:8081", "127.0.0.1:9090".
    const std::string& boundAddress() const { return boundAddress_; }
    // From any thread: listening has succeeded and serving has not ended.
    bool listening() const { return listening_.load(std::memory_order_relaxed); }

    // Accepts connections until accepting fails for good (that failure) or
    // until stopAccepting() (success).
    boost::asio::awaitable<Result<>> serve();

    // Stopping, in steps, each callable from any thread; each loop does its
    // part on its own thread. First the listening socket closes; then every
    // connection ends after the reply in progress (saying "Connection:
    // close" on every reply written once windDownConnections() has
    // returned), and idle ones at once; cutConnections() closes what is left.
    void stopAccepting();
    void windDownConnections();
    void cutConnections();
    // Connections whose task still runs, on all loops (streams handed over
    // no longer count); read from any thread.
    std::size_t openConnections() const { return openConnections_.load(); }
    // Notified each time openConnections() falls to zero, from the loop the
    // connection ended on. Set before listen(); it outlives the server.
    void setIdleSignal(ChangeSignal* signal) { idle_ = signal; }
    // From any thread; each figure read whole, the set not at one instant.
    ConnectionCloses closes() const;

private:
    std::string requestedAddress() const;
    Result<boost::asio::ip::tcp::endpoint> bindEndpoint();
    // Runs `step` on every connection group, each on its own loop.
    template <class Step>
    void onEveryGroup(Step step);

    std::vector<boost::asio::io_context*> contexts_;
    std::vector<std::unique_ptr<ConnectionGroup>> groups_;  // one per context, in the same order
    std::atomic<std::size_t> openConnections_{0};
    ChangeSignal* idle_ = nullptr;
    bool stopping_ = false;  // on the first context only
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
