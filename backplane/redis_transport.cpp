/*
 * Carries bytes over one of two sockets: the plain one, or the one inside a TLS stream that exists
 * only while a TLS connection does. connect() closes what was there, resolves, creates the stream
 * if there is a TLS context, connects, and then sets the expected server name before the
 * handshake. Reads, writes, cancel() and close() pick their socket by whether that stream exists.
 * Failures come back as results or error codes, not exceptions.
 */
#include "backplane/redis_transport.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>

#include "base/asio_tuple.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

// OpenSSL's own words for its errors: Asio's text adds the library's name
// in brackets.
std::string reasonOf(const error_code& ec) {
    // OpenSSL returns null for a code it has no text for, and the general wording is used then.
    const char* reason = ec.category() == asio::error::get_ssl_category()
                             ? ERR_reason_error_string(static_cast<unsigned long>(ec.value()))
                             : nullptr;
    return reason ? reason : reasonForLog(ec);
}

// Why the handshake failed, certificate checks included ("certificate
// verify failed (self-signed certificate)").
std::string describeTlsFailure(const error_code& ec, SSL* ssl) {
    std::string text = reasonOf(ec);
    // OpenSSL keeps the certificate verdict apart from the handshake error, which alone would not
    // say what was wrong with the certificate.
    long verdict = ssl ? SSL_get_verify_result(ssl) : X509_V_OK;
    if (verdict != X509_V_OK) text += std::string(" (") + X509_verify_cert_error_string(verdict) + ")";
    return "TLS handshake: " + text;
}

}  // namespace

Result<std::shared_ptr<ssl::context>> makeRedisTlsContext(const std::optional<std::string>& caFile) {
    auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    // Without verify_peer a TLS client would go on with a certificate that fails its checks.
    context->set_verify_mode(ssl::verify_peer, ec);
    // The next call overwrites ec, so it runs only if the first one succeeded.
    if (!ec) {
        if (caFile)
            context->load_verify_file(*caFile, ec);
        else
            context->set_default_verify_paths(ec);
    }
    if (ec) {
        std::string what = caFile ? "cannot load the CA file \"" + escapeForLog(*caFile) + "\"" : "cannot load the system's CAs";
        return fail(what + ": " + reasonOf(ec));
    }
    return context;
}

RedisTransport::RedisTransport(const Executor& executor, std::shared_ptr<ssl::context> tls)
    : executor_(executor), tls_(std::move(tls)), resolver_(executor), socket_(executor) {}

asio::awaitable<Result<>> RedisTransport::connect(const RedisEndpoint& endpoint) {
    close();
    auto [resolveError, found] = co_await resolver_.async_resolve(endpoint.host, std::to_string(endpoint.port), asTuple);
    if (resolveError) co_return fail(reasonForLog(resolveError));
    // Must come before the connect: from here on socket() means the stream's inner socket, the one
    // the handshake will use.
    if (tls_) tlsStream_.emplace(executor_, *tls_);
    auto [ec, connected] = co_await asio::async_connect(socket(), found, asTuple);
    if (ec) co_return fail(reasonForLog(ec));
    error_code ignored;
    // Small commands go out without waiting to be merged; a failure to set either option does not
    // fail the connection.
    socket().set_option(tcp::no_delay(true), ignored);
    socket().set_option(asio::socket_base::keep_alive(true), ignored);
    if (!tlsStream_) co_return Result<>();

    if (Result<> expected = expectServer(endpoint.host); !expected) co_return expected;
    auto [handshakeError] = co_await tlsStream_->async_handshake(ssl::stream_base::client, asTuple);
    if (handshakeError) co_return fail(describeTlsFailure(handshakeError, tlsStream_->native_handle()));
    co_return Result<>();
}

// The certificate must name `host`: as an IP address when it is one, as a
// DNS name otherwise (which also goes out as the server name, SNI).
Result<> RedisTransport::expectServer(const std::string& host) {
    SSL* ssl = tlsStream_->native_handle();
    error_code ec;
    asio::ip::make_address(host, ec);
    bool set = false;
    if (!ec) {
        set = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        set = SSL_set1_host(ssl, host.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
    }
    if (!set) return fail("TLS: cannot expect the certificate of \"" + escapeForLog(host) + "\"");
    return {};
}

asio::awaitable<RedisTransport::IoResult> RedisTransport::writeAll(asio::const_buffer bytes) {
    if (tlsStream_) co_return co_await asio::async_write(*tlsStream_, bytes, asTuple);
    co_return co_await asio::async_write(socket_, bytes, asTuple);
}

asio::awaitable<RedisTransport::IoResult> RedisTransport::readSome(asio::mutable_buffer bytes) {
    // May bring fewer bytes than the buffer holds, unlike writeAll(), which goes on until all are
    // written or an error ends it.
    if (tlsStream_) co_return co_await tlsStream_->async_read_some(bytes, asTuple);
    co_return co_await socket_.async_read_some(bytes, asTuple);
}

void RedisTransport::cancel() {
    error_code ignored;
    // Either the lookup or the socket may be what waits, so both are cancelled.
    socket().cancel(ignored);
    resolver_.cancel();
}

void RedisTransport::close() {
    error_code ignored;
    // Closed while socket() still finds the TLS stream's socket; after the reset it means the
    // plain one again.
    socket().close(ignored);
    // A TLS session is not reused: the next connection gets a fresh one.
    tlsStream_.reset();
}

}  // namespace relay
