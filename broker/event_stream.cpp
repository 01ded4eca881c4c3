// The /events endpoint: one Server-Sent Events stream per request, from
// registration to the client's departure.
#include <array>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/field.hpp>

#include "broker/sse_broker.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::string_view greeting = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view keepAliveComment = ": keep-alive\n\n";
constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view eventEnd = "\n\n";

// A stream's mailbox together with its keep-alive ticker, which rings on a
// fixed grid counted from the greeting. A tick that falls due while the
// handler is busy is held (one at most) and taken at its next wait.
class StreamClient : public Mailbox, public std::enable_shared_from_this<StreamClient> {
public:
    StreamClient(const asio::any_io_executor& executor, Clock::duration period)
        : Mailbox(executor), ticker_(executor), period_(period) {}

    void startTicker() {
        start_ = Clock::now();
        next_ = start_ + period_;
        armTicker();
    }

    void stopTicker() {
        stopped_ = true;
        ticker_.cancel();
    }

private:
    void armTicker() {
        ticker_.expires_at(next_);
        ticker_.async_wait([self = shared_from_this()](boost::system::error_code ec) {
            if (ec || self->stopped_) return;
            self->raiseTick();
            self->advanceGrid();
            self->armTicker();
        });
    }

    // The next grid point after now; points missed while the strand was busy
    // are skipped, never made up.
    void advanceGrid() {
        next_ += period_;
        auto now = Clock::now();
        if (next_ <= now) next_ = start_ + ((now - start_) / period_ + 1) * period_;
    }

    asio::steady_timer ticker_;
    Clock::duration period_;
    Clock::time_point start_;
    Clock::time_point next_;
    bool stopped_ = false;
};

asio::awaitable<void> writeText(Exchange& exchange, std::string_view text) {
    std::array<asio::const_buffer, 1> parts{asio::buffer(text)};
    co_await exchange.writeStream(parts);
}

}  // namespace

asio::awaitable<void> SSEBroker::ServeHTTP(Exchange& exchange) {
    Response& response = exchange.response();
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::connection, "keep-alive");
    response.set(http::field::access_control_allow_origin, eventsAllowedOrigin);
    // Every response of this server can be flushed, so there is no
    // "Streaming not supported" case to answer.

    auto messageChan = std::make_shared<StreamClient>(exchange.executor(), keepAlivePeriod_);
    exchange.onCancel([client = messageChan] { client->raiseCancel(); });
    co_await registerClient(messageChan);

    co_await exchange.startStream();
    co_await writeText(exchange, greeting);
    messageChan->startTicker();

    for (;;) {
        Mailbox::Delivery delivery = co_await messageChan->wait();
        if (delivery.kind == Mailbox::Delivery::Kind::cancelled) break;
        if (delivery.kind == Mailbox::Delivery::Kind::tick) {
            co_await writeText(exchange, keepAliveComment);
            continue;
        }
        std::array<asio::const_buffer, 3> parts{asio::buffer(dataPrefix), asio::buffer(*delivery.text),
                                                asio::buffer(eventEnd)};
        co_await exchange.writeStream(parts);
    }

    co_await removeClient(messageChan);
    messageChan->stopTicker();
}

}  // namespace relay
