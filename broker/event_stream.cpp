// The /events endpoint: one Server-Sent Events stream per request, from
// registration to the client's departure.
#include <array>
#include <chrono>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/field.hpp>

#include "broker/sse_broker.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

constexpr std::string_view greeting = "data: {\"type\":\"connected\"}\n\n";
constexpr std::string_view keepAliveComment = ": keep-alive\n\n";
constexpr std::string_view dataPrefix = "data: ";
constexpr std::string_view eventEnd = "\n\n";

asio::awaitable<void> writeText(Exchange& exchange, std::string_view text) {
    std::array<asio::const_buffer, 1> parts{asio::buffer(text)};
    co_await exchange.writeStream(parts);
}

}  // namespace

asio::awaitable<void> SseBroker::serveHttp(Exchange& exchange) {
    Response& response = exchange.response();
    response.set(http::field::content_type, "text/event-stream");
    response.set(http::field::cache_control, "no-cache");
    response.set(http::field::connection, "keep-alive");
    response.set(http::field::access_control_allow_origin, eventsAllowedOrigin);
    // Every response of this server can be flushed, so there is no
    // "Streaming not supported" case to answer.

    auto messageChannel = std::make_shared<Mailbox>(exchange.executor(), keepAlivePeriod_);
    exchange.onCancel([client = messageChannel] { client->raiseCancel(); });
    co_await registerClient(messageChannel);

    co_await exchange.startStream();
    co_await writeText(exchange, greeting);
    messageChannel->startTicks();

    for (;;) {
        // The wait of Mailbox::wait(), awaited in this frame: an idle stream
        // then holds no frame beyond the connection's and this one.
        std::optional<Mailbox::Delivery> ready = messageChannel->takeOrStartWaiting();
        if (!ready) {
            co_await messageChannel->sleep();
            continue;
        }
        Mailbox::Delivery& delivery = *ready;
        if (delivery.kind == Mailbox::Delivery::Kind::cancelled) break;
        if (delivery.kind == Mailbox::Delivery::Kind::tick) {
            co_await writeText(exchange, keepAliveComment);
            continue;
        }
        std::array<asio::const_buffer, 3> parts{asio::buffer(dataPrefix), asio::buffer(*delivery.text),
                                                asio::buffer(eventEnd)};
        co_await exchange.writeStream(parts);
    }

    co_await removeClient(messageChannel);
}

}  // namespace relay
