#pragma once
// What a handler sees of one HTTP request: the request line, the reply it
// builds, its body on demand, and for long-lived replies the connection
// itself, handed over.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "base/result.hpp"
#include "http/forwarded_for.hpp"
#include "http/delivery_id_fields.hpp"

namespace relay {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

// A connection's socket, bound to the event loop (one thread) it runs on.
using Socket = boost::asio::basic_stream_socket<boost::asio::ip::tcp, boost::asio::io_context::executor_type>;

// How a stream's body travels: chunks under HTTP/1.1, raw bytes up to the
// close under HTTP/1.0, nothing at all under HEAD.
enum class BodyFraming : unsigned char { chunked, closeDelimited, none };

// A connection turned over to a long-lived stream: its socket, the head of
// the reply (status line and headers) still to be sent, and the framing of
// what follows.
struct DetachedStream {
    Socket socket;
    std::string head;
    BodyFraming framing;
};

class Connection;
class FixedReply;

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

    // The request fields handlers look at, as sent; empty when absent.
    const std::string& origin() const;
    const std::string& authorization() const;
    const std::string& hubSignature() const;  // X-Hub-Signature-256
    const std::string& lastEventId() const;   // Last-Event-ID
    const std::string& forwardedFor() const;  // every X-Forwarded-For, joined with commas
    const std::string& cookie() const;        // every Cookie field, joined with "; "
    // How many Authorization and X-Hub-Signature-256 fields came (the
    // values above are the last ones).
    unsigned authorizationFields() const;
    unsigned hubSignatureFields() const;
    // The fields that name a webhook's delivery, as RequestParser keeps them.
    const DeliveryIdFields& deliveryIdFields() const;

    // The caller's address and port for the log, "127.0.0.1:5000" or
    // "[::1]:5000" (asked of the socket only when wanted).
    std::string peer() const;
    // The caller for a log line: peer(), or, from a proxy in `trusted` that
    // names the sender (forwardedSender), the sender's address and the
    // connection it came by, "203.0.113.7 via 127.0.0.1:5000" (the port is
    // the proxy's, so it goes with the proxy).
    std::string caller(const TrustedProxies& trusted) const;

    // The reply; the connection sends it when the handler returns, adding
    // Date, the declared length and the connection's persistence.
    Response& response() { return response_; }

    // Answers with `reply` (which must outlive the exchange) in place of
    // response(), whatever that holds.
    void replyWith(const FixedReply& reply) { fixed_ = &reply; }

    // The status of the reply the handler gave, prepared or built.
    unsigned status() const;

    // Reads the whole request body, at most `limit` bytes, sending
    // "100 Continue" first when the client waits for it. On failure the
    // connection closes after the reply, since what is left of the body
    // cannot be trusted or skipped. The text is the connection's, valid
    // until the handler returns.
    boost::asio::awaitable<Result<std::string_view>> readBody(std::size_t limit);

    // Streaming: ends the exchange with the socket handed over. The head of
    // response() carries no declared length (chunked under HTTP/1.1,
    // close-delimited under 1.0, Date added); the caller sends it first and
    // owns the connection from then on. The connection's own task ends when
    // the handler returns. Nothing the client sent is handed over: bytes the
    // connection already read past this request's header (an unread body, a
    // pipelined request) end with it, and what the socket still holds or
    // receives later is the new owner's to read or drop.
    DetachedStream detachStream();

    // The connection was closed under the request (a deadline passed, or
    // the process ran short of request memory): no reply will be sent, and
    // the connection's loop has counted why, so a handler logs nothing of a
    // failure this caused.
    bool cutOff() const;

    // The connection closes once the reply has gone out, whatever the
    // request asked for.
    void closeAfterReply();

private:
    friend class Connection;

    Connection& connection_;
    Response response_;
    const FixedReply* fixed_ = nullptr;
    bool detached_ = false;
};

using Handler = std::function<boost::asio::awaitable<void>(Exchange&)>;

}  // namespace relay
