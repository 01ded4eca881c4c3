#pragma once
// The bytes to and from one Redis server: plain TCP for redis://, TLS over
// TCP for rediss://, the server's certificate verified against the system's
// CAs or a CA file and matched to the host the URL names.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <tuple>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "backplane/redis_url.hpp"
#include "base/result.hpp"

namespace relay {

// What every TLS connection to Redis is verified with: the CA file when
// one is given, the system's CAs otherwise. Fails when the file cannot be
// read as PEM certificates.
Result<std::shared_ptr<boost::asio::ssl::context>> makeRedisTlsContext(const std::optional<std::string>& caFile);

class RedisTransport {
public:
    // The event loop the connection belongs to; one thread runs it.
    using Executor = boost::asio::io_context::executor_type;
    using IoResult = std::tuple<boost::system::error_code, std::size_t>;

    // Plain TCP without `tls`; TLS with it (shared by every connection).
    RedisTransport(const Executor& executor, std::shared_ptr<boost::asio::ssl::context> tls);

    // Resolves, connects and, over TLS, completes the handshake; anything
    // open before is closed first.
    boost::asio::awaitable<Result<>> connect(const RedisEndpoint& endpoint);

    boost::asio::awaitable<IoResult> writeAll(boost::asio::const_buffer bytes);
    boost::asio::awaitable<IoResult> readSome(boost::asio::mutable_buffer bytes);

    // Ends whatever waits (the lookup, the connect, the handshake, a read or
    // a write) with operation_aborted; an open connection stays open.
    void cancel();
    void close();

private:
    using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

    boost::asio::ip::tcp::socket& socket() { return tlsStream_ ? tlsStream_->next_layer() : socket_; }
    Result<> expectServer(const std::string& host);

    Executor executor_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::resolver resolver_;
    boost::asio::ip::tcp::socket socket_;   // the connection under redis://
    std::optional<TlsStream> tlsStream_;    // under rediss://, made anew for each connection
};

}  // namespace relay
