#pragma once
// What a handler sees of one HTTP request: the request line, the reply it
// builds, its body on demand, and for long-lived replies a stream of writes
// with a cancellation raised when the client goes away.
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace relay {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

class Connection;

class Exchange {
public:
    explicit Exchange(Connection& connection) : connection_(connection) {}
    Exchange(const Exchange&) = delete;
    Exchange& operator=(const Exchange&) = delete;

    // The method exactly as sent (case-sensitive) and its parsed form.
    const std::string& method() const;
    boost::beast::http::verb verb() const;
    const std::string& target() const;
    unsigned version() const;  // 10 or 11

    // The reply; the connection sends it when the handler returns, adding
    // Date, the declared length and the connection's persistence.
    Response& response() { return response_; }

    // Reads the whole request body, at most `limit` bytes, sending
    // "100 Continue" first when the client waits for it. On failure returns
    // nullopt with a description in `error`; the connection then closes after
    // the reply, since what is left of the body cannot be trusted or skipped.
    boost::asio::awaitable<std::optional<std::string>> readBody(std::size_t limit, std::string& error);

    // Streaming: the status and headers of response() go out at once with no
    // declared length (chunked under HTTP/1.1, close-delimited under 1.0),
    // then every writeStream sends its parts immediately. Under HEAD nothing
    // but the headers is sent. Once the handler has started a stream, the
    // connection ends with it.
    boost::asio::awaitable<void> startStream();
    boost::asio::awaitable<void> writeStream(std::span<const boost::asio::const_buffer> parts);

    // `cancel` is called once, on the connection's executor, when the client
    // closes the connection or a stream write fails.
    void onCancel(std::function<void()> cancel);

    boost::asio::any_io_executor executor() const;

private:
    friend class Connection;

    Connection& connection_;
    Response response_;
    bool streaming_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

}  // namespace relay
