#pragma once
// The reading connection on the stream. At the start of the process it reads
// the last entries the stream keeps (the history), then reads on with
// XREAD BLOCK from the last id it had, one reply at a time: an entry is
// delivered, and the next read sent, only once the one before is delivered,
// so that a full broker holds the reading back. After a lost connection it
// reads on from that same id, so that nothing Redis still keeps is missed
// nor delivered twice. A read that neither brings entries nor ends within
// its block time and the reply bound means the connection is lost.
#include <chrono>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "backplane/redis_backplane.hpp"
#include "backplane/redis_session.hpp"
#include "base/event_id.hpp"

namespace relay {

// How many entries one read brings at most, and one page of the history.
inline constexpr std::size_t streamReadCount = 100;
inline constexpr std::size_t historyPage = 50'000;

class StreamReader : public std::enable_shared_from_this<StreamReader> {
public:
    using Deliver = RedisBackplane::DeliverEntry;

    // `history`: how many of the newest entries are read at the start.
    StreamReader(boost::asio::io_context& loop, const RedisEndpoint& endpoint, OutageLog outage, std::size_t history,
                 Deliver deliver, RetryPauses pauses, RedisTimeouts timeouts,
                 std::shared_ptr<boost::asio::ssl::context> tls);

    void start();
    // From any thread: connected, the history delivered, and reading.
    bool reading() const { return session_.up(); }

    // On its loop: closes the connection for good.
    boost::asio::awaitable<void> stop();

    // Completes once the entry `through` (or a later one) has been
    // delivered; at once while not reading, and at the loss of the
    // connection.
    boost::asio::awaitable<void> catchUp(EventId through);

private:
    struct CatchUp {
        EventId through;
        boost::asio::any_io_executor executor;
        boost::asio::any_completion_handler<void()> done;
    };

    boost::asio::awaitable<SessionEnd> session();
    boost::asio::awaitable<Result<ReplyPtr>> ask(std::string command);
    boost::asio::awaitable<Result<ReplyPtr>> askWithin(std::string command, std::string_view commandName,
                                                       std::chrono::milliseconds bound);
    boost::asio::awaitable<Result<>> readHistory();
    boost::asio::awaitable<Result<ReplyPtr>> readHistoryPage(const std::string& end, std::size_t count);
    boost::asio::awaitable<Result<>> readOn();
    boost::asio::awaitable<Result<>> deliverEntries(const redisReply& entries, bool history);
    void announce();
    void answerCatchUps(bool all);

    RedisSession session_;  // up: the history delivered, and reading
    std::size_t history_;
    Deliver deliver_;
    // The id of the last entry delivered; none until the history is read.
    std::optional<EventId> lastId_;
    std::deque<CatchUp> catchUps_;  // in the order they came
};

}  // namespace relay
