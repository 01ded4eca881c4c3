#pragma once
// One HTTP/1.x connection: reads requests one after another (pipelined ones
// wait in the buffer), hands each to the handler and writes its reply, until
// the client or the protocol ends the connection.
//
// Whatever it waits for from its client has a deadline (deadline_queue.hpp):
// the first byte and the rest of a head, a body, the next request, room for
// a reply. A deadline that passes closes the connection, with no reply and no
// log line (each loop counts them). The bytes it holds for a request in
// progress count against the process's budget (request_memory.hpp); past it,
// the largest holders are answered 503 and closed.
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/intrusive/list.hpp>

#include "base/loop_counters.hpp"
#include "base/loop_pool.hpp"
#include "http/deadline_queue.hpp"
#include "http/exchange.hpp"
#include "http/fixed_reply.hpp"
#include "http/request_memory.hpp"
#include "http/request_parser.hpp"

namespace relay {

// Request headers are bounded like this, request line included.
inline constexpr std::size_t maxHeaderBytes = 1'048'576 + 4'096;

class ConnectionGroup;

using ConnectionHook = boost::intrusive::list_base_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

class Connection : public std::enable_shared_from_this<Connection>, public ConnectionHook, public Deadlined {
public:
    // A member of `group` (its loop's connections) while its task runs.
    Connection(Socket socket, const Handler& handler, ConnectionGroup& group);
    ~Connection();

    // Serves the connection to its end, or until a handler takes it over as
    // a stream; `self` (this connection) keeps it alive for as long as the
    // coroutine runs, on the socket's event loop.
    boost::asio::awaitable<void> run(std::shared_ptr<Connection> self);

private:
    friend class Exchange;
    friend class ConnectionGroup;
    enum class HeaderResult { ready, closed, tooLarge, malformed, unsupportedCoding, shed };
    // How the service ended the connection under its task: closed (a
    // deadline passed, or memory ran short while nothing was asked), or shed
    // (memory ran short during a request, which is answered 503).
    enum class Cut : unsigned char { none, closed, shed };

    boost::asio::awaitable<HeaderResult> readHeader();
    boost::asio::awaitable<boost::beast::error_code> skipBody();
    boost::asio::awaitable<void> refuse(boost::beast::http::status status, std::string_view text);
    // The framing of the reply to the request just read: its version and
    // verb, and whether the connection stays open after it.
    ReplyFraming replyFraming(bool keepAlive) const;
    boost::asio::awaitable<bool> writeReply(Response& response, bool keepAlive);
    boost::asio::awaitable<bool> writeFixedReply(const FixedReply& reply, bool keepAlive);
    boost::asio::awaitable<boost::beast::error_code> pumpBody(std::uint64_t maxDropped, Wait wait);
    boost::asio::awaitable<void> lingeringClose();
    bool bodyPending() const;

    void deadlinePassed(Wait wait) override;
    void shed(std::optional<Wait> wait);
    void cut(Cut how);
    // What the buffers hold now, told to the group when it changed, while
    // the connection waits for `during`.
    void trackHolding(std::optional<Wait> during);
    void letBuffersGo();
    void releaseHolding();

    boost::asio::awaitable<Result<std::string_view>> readBody(std::size_t limit);
    DetachedStream detachStream(Response& response);

    Socket socket_;
    const Handler& handler_;
    boost::beast::flat_buffer buffer_;
    std::optional<RequestParser> parser_;

    ConnectionGroup& group_;
    // Waiting for the first byte of a request: nothing is in progress.
    bool idle_ = false;
    // A request has been answered: the next wait for a byte is for the next request.
    bool answeredOne_ = false;
    Cut cut_ = Cut::none;
    // Bytes of the buffers counted as held by the group.
    std::uint64_t held_ = 0;

    // Per request.
    bool continueSent_ = false;
    bool closeAfterReply_ = false;
    // The body last read, its buffer kept for the next request.
    std::string body_;
};

// What one loop counts of the connections the service closed, by reason;
// written by the loop's thread alone.
struct alignas(counterBlockAlignment) CloseCounters {
    LoopCounter headerTimeout;  // no head within its time (the first byte included)
    LoopCounter bodyTimeout;    // a body, read or skipped, not in within its time
    LoopCounter idleTimeout;    // no next request on a persistent connection
    LoopCounter replyTimeout;   // a reply the client did not take
    LoopCounter memory;         // shed to keep the request memory within its budget
};

// The connections of one event loop, touched by that loop's thread only: how
// a server that stops lets them finish, their deadlines and what they hold.
class ConnectionGroup : public MemoryHolders {
public:
    // No deadlines and no budget: for harnesses that drive one connection.
    ConnectionGroup() = default;
    // The connections of `loop`, with deadlines and, given one, within the
    // process's request memory budget.
    ConnectionGroup(boost::asio::io_context& loop, const RequestTimeouts& timeouts, RequestMemory* memory);
    ConnectionGroup(const ConnectionGroup&) = delete;
    ConnectionGroup& operator=(const ConnectionGroup&) = delete;
    // Only once the loop no longer runs: a connection freed later no longer
    // reaches its group.
    ~ConnectionGroup();

    // From any thread: from now on every connection ends after its reply
    // in progress, which says "Connection: close".
    void markWindingDown() { windingDown_.store(true); }
    // On the loop: marks it, and a connection waiting for a request ends.
    void windDown();
    bool windingDown() const { return windingDown_.load(); }
    // Closes every connection still open, whatever it is doing.
    void cut();

    // From any thread.
    const CloseCounters& closes() const { return closes_; }

private:
    friend class Connection;
    using Members = boost::intrusive::list<Connection, boost::intrusive::base_hook<ConnectionHook>,
                                           boost::intrusive::constant_time_size<false>>;

    boost::asio::io_context& loop() const override { return deadlines_->loop(); }
    // Aborts, naming the caller, off the loop's thread; a harness's group
    // (no deadlines) has no loop to check.
    void assertOwnLoop(boost::source_location where = BOOST_CURRENT_LOCATION) {
        if (deadlines_) assertOnLoop(deadlines_->loop(), where);
    }
    std::vector<std::uint64_t> largest(std::uint64_t enough) override;
    void shed(std::size_t count) override;
    void sortShedding();
    void await(Connection& connection, Wait wait);
    void stopWaiting(Connection& connection);
    bool hold(std::int64_t delta);
    void countDeadline(Wait wait);

    Members members_;
    std::atomic<bool> windingDown_{false};
    std::optional<DeadlineQueue> deadlines_;
    RequestMemory* memory_ = nullptr;
    CloseCounters closes_;
    std::vector<Connection*> shedding_;  // reused from one shed to the next
};

}  // namespace relay
