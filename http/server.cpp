/*
 * Opens a listening socket, accepts on it in one coroutine and deals the connections in turn over
 * a set of event loops. listen() has to succeed before serve() runs. serve() pairs the context and
 * the connection group at the same index, so a connection's socket, task and group share one loop.
 * The stop calls post their work to the loops and return without waiting for it, so the server
 * must outlive that work. The stop flag and the next index are plain members that belong to the
 * first loop.
 */
#include "http/server.hpp"

#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <netinet/tcp.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/asio_tuple.hpp"
#include "base/failure_text.hpp"
#include "base/retry_pauses.hpp"
#include "http/connection.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// Accept failures that pass once other connections end or memory frees up.
bool isTemporary(const error_code& ec) {
    // The cases below are errno numbers, which hold only in the system category; another category
    // may use the same number for something else.
    if (ec.category() != boost::system::system_category()) return false;
    switch (ec.value()) {
        case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED:
        case ECONNRESET: case EINTR: case EAGAIN: case ETIMEDOUT: case EPROTO: case EPERM:
            return true;
        default:
            return false;
    }
}

// TCP_NODELAY and keep-alive probes: 15 s idle, then every 15 s, 9 probes.
void tuneAccepted(Socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    // An idle peer that answers no probe is given up after about 15 + 9 * 15 = 150 s.
    int idle = 15, interval = 15, count = 9;
    int fd = socket.native_handle();
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

// A connection's coroutine ends by itself on every failure it knows of;
// anything thrown past that (allocation failure) ends only that connection.
void reportEscaped(std::exception_ptr failure) {
    if (failure) logPrintf(LogLevel::error, "http: connection ended: %s", describeFailure(failure).c_str());
}

// "[::]:8081", or "0.0.0.0:8081" where the host has no IPv6.
std::string describeAddress(const tcp::endpoint& endpoint) {
    const asio::ip::address address = endpoint.address();
    std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return host + ":" + std::to_string(endpoint.port());
}

}  // namespace

// `contexts` must hold at least one entry, since the first one carries the acceptor. contexts_ is
// declared before acceptor_ and so is filled first; the parameter has been moved from by then.
HttpServer::HttpServer(std::vector<asio::io_context*> contexts, std::string host, unsigned short port, Handler handler,
                       const ConnectionLimits& limits)
    : contexts_(std::move(contexts)),
      host_(std::move(host)),
      port_(port),
      handler_(std::move(handler)),
      acceptor_(*contexts_.front()) {
    for (asio::io_context* context : contexts_)
        groups_.push_back(std::make_unique<ConnectionGroup>(*context, limits.timeouts, limits.memory));
}

ConnectionCloses& ConnectionCloses::operator+=(const ConnectionCloses& other) {
    headerTimeout += other.headerTimeout;
    bodyTimeout += other.bodyTimeout;
    idleTimeout += other.idleTimeout;
    replyTimeout += other.replyTimeout;
    memory += other.memory;
    return *this;
}

ConnectionCloses HttpServer::closes() const {
    ConnectionCloses sum;
    for (const auto& group : groups_) {
        const CloseCounters& counted = group->closes();
        sum += {.headerTimeout = counted.headerTimeout.read(),
                .bodyTimeout = counted.bodyTimeout.read(),
                .idleTimeout = counted.idleTimeout.read(),
                .replyTimeout = counted.replyTimeout.read(),
                .memory = counted.memory.read()};
    }
    return sum;
}

// The address as asked for: ":8081" for every local one.
std::string HttpServer::requestedAddress() const {
    std::string port = ":" + std::to_string(port_);
    if (host_.empty()) return port;
    // A colon in the host means an IPv6 address, which needs brackets: "::1" gives "[::1]:8081",
    // "localhost" gives "localhost:8081".
    return host_.find(':') == std::string::npos ? host_ + port : "[" + host_ + "]" + port;
}

// Where to bind: every address (IPv6 and IPv4 on one socket) without a
// host, else the host's first address.
Result<tcp::endpoint> HttpServer::bindEndpoint() {
    if (host_.empty()) return tcp::endpoint(asio::ip::address_v6::any(), port_);
    tcp::resolver resolver(acceptor_.get_executor());
    error_code ec;
    // Blocks the calling thread until the lookup ends.
    auto found = resolver.resolve(host_, std::to_string(port_), tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || found.empty()) return fail("listen tcp " + requestedAddress() + ": lookup: " + reasonForLog(ec));
    return found.begin()->endpoint();
}

// Defined here because the header only declares ConnectionGroup, and destroying groups_ needs the
// full type.
HttpServer::~HttpServer() = default;

void HttpServer::stopAccepting() {
    asio::post(acceptor_.get_executor(), [this] {
        // Set before the close, on the loop that owns the acceptor: the pending accept then ends
        // with an error, and serve() finds the flag and reports success instead of that error.
        stopping_ = true;
        error_code ignored;
        acceptor_.close(ignored);
    });
}

template <class Step>
void HttpServer::onEveryGroup(Step step) {
    // Each loop gets its own copy of `step`, and the loops run theirs in no order relative to each
    // other.
    for (std::size_t i = 0; i < contexts_.size(); ++i)
        asio::post(*contexts_[i], [group = groups_[i].get(), step] { step(*group); });
}

// Marked at once, so that every reply written from now on says "Connection:
// close", on whichever loop.
void HttpServer::windDownConnections() {
    for (auto& group : groups_) group->markWindingDown();
    onEveryGroup([](ConnectionGroup& group) { group.windDown(); });
}

void HttpServer::cutConnections() {
    onEveryGroup([](ConnectionGroup& group) { group.cut(); });
}

Result<> HttpServer::listen() {
    // `step` names the system call that failed. The close writes to an error_code of its own, so
    // the reason being reported stays intact.
    auto failure = [&](const char* step, const error_code& ec) {
        error_code ignored;
        acceptor_.close(ignored);
        return fail("listen tcp " + requestedAddress() + ": " + step + ": " + reasonForLog(ec));
    };
    Result<tcp::endpoint> bindTo = bindEndpoint();
    if (!bindTo) return bindTo.error();
    tcp::endpoint endpoint = *bindTo;
    error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    // Without IPv6, every local address is IPv4's.
    if (ec == asio::error::address_family_not_supported && host_.empty()) {
        endpoint = tcp::endpoint(asio::ip::address_v4::any(), port_);
        ec = {};
        acceptor_.open(endpoint.protocol(), ec);
    }
    if (ec) return failure("socket", ec);
    // Has to come before bind to take effect. After the fallback to IPv4 it is skipped, and `ec`
    // is still clear for the check below.
    if (endpoint.protocol() == tcp::v6() && host_.empty()) acceptor_.set_option(asio::ip::v6_only(false), ec);
    if (ec) return failure("setsockopt", ec);
    acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
    if (ec) return failure("setsockopt", ec);
    acceptor_.bind(endpoint, ec);
    if (ec) return failure("bind", ec);
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return failure("listen", ec);
    // With port 0 the system picks the port at bind, so the real one is read back and replaces
    // port_.
    endpoint = acceptor_.local_endpoint(ec);
    if (ec) return failure("getsockname", ec);
    port_ = endpoint.port();
    boundAddress_ = describeAddress(endpoint);
    listening_.store(true, std::memory_order_relaxed);
    return {};
}

unsigned short HttpServer::port() const { return port_; }

asio::awaitable<Result<>> HttpServer::serve() {
    RetryBackoff backoff(defaultRetryPauses);
    for (;;) {
        if (stopping_) co_return Result<>{};
        asio::io_context& home = *contexts_[nextContext_];
        // Accepting with the executor of `home` ties the new socket to that loop, while this
        // coroutine stays on its own.
        auto [ec, accepted] = co_await acceptor_.async_accept(home.get_executor(), asTuple);
        // Checked before `ec`, because closing the acceptor also shows up here as a failed accept.
        if (stopping_) co_return Result<>{};
        if (ec) {
            std::string failure = "accept tcp " + boundAddress_ + ": accept4: " + reasonForLog(ec);
            if (!isTemporary(ec)) {
                listening_.store(false, std::memory_order_relaxed);
                co_return fail(std::move(failure));
            }
            // Without a pause, a lasting shortage such as no free descriptors would make this loop
            // spin. Stopping does not cut the pause short: the check at the top of the loop sees
            // the flag once the timer ends. The next try uses the same context, as nextContext_
            // has not moved.
            auto pause = backoff.next();
            logPrintf(LogLevel::error, "http: Accept error: %s; retrying in %s", failure.c_str(), formatPause(pause).c_str());
            asio::steady_timer timer(acceptor_.get_executor(), pause);
            co_await timer.async_wait(asTuple);
            continue;
        }
        backoff.reset();
        Socket socket(std::move(accepted));
        tuneAccepted(socket);
        auto connection = std::make_shared<Connection>(std::move(socket), handler_, *groups_[nextContext_]);
        // With three contexts the order is 0, 1, 2, 0. `home` was bound before this step, so the
        // task below still starts on the loop its socket and group belong to.
        nextContext_ = (nextContext_ + 1) % contexts_.size();
        // Counted before the task starts: a task that ended at once on another thread would
        // otherwise take the unsigned count below zero.
        openConnections_.fetch_add(1);
        // Its task is the connection's one owner, so that it always ends on
        // its own loop, in whose group it is listed: a reference kept here
        // would be the last one whenever the task ended first.
        Connection& started = *connection;
        asio::co_spawn(home, started.run(std::move(connection)), [this](std::exception_ptr failure) {
            // fetch_sub returns the count before the subtraction, so 1 means this was the last
            // open connection.
            if (openConnections_.fetch_sub(1) == 1 && idle_) idle_->notify();
            reportEscaped(failure);
        });
    }
}

}  // namespace relay
