// The bytes to Redis over plain TCP and over TLS, against a real
// redis-server with a TLS port and a certificate made here by openssl: the
// certificate is checked against the CA given, and must name the host.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>

#include "backplane/redis_transport.hpp"
#include "redis_server.hpp"
#include "tls_certificate.hpp"

namespace {

namespace asio = boost::asio;
using relay::RedisTransport;

class RedisTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(certificate.made());
        ASSERT_TRUE(redis.running());
    }

    // Runs `body` as a coroutine on the loop until it ends (bounded).
    void run(std::function<asio::awaitable<void>()> body) {
        bool ended = false;
        context.restart();
        asio::co_spawn(context, [&]() -> asio::awaitable<void> {
            co_await body();
            ended = true;
        }, asio::detached);
        context.run_for(std::chrono::seconds(10));
        ASSERT_TRUE(ended) << "the exchange with Redis did not end";
    }

    // Sends `command` (wire format) and returns the first reply bytes.
    static asio::awaitable<std::string> ask(RedisTransport& transport, std::string command) {
        auto [writeError, written] = co_await transport.writeAll(asio::buffer(command));
        if (writeError) co_return "write failed: " + writeError.message();
        std::string reply(256, '\0');
        auto [readError, n] = co_await transport.readSome(asio::buffer(reply));
        if (readError) co_return "read failed: " + readError.message();
        reply.resize(n);
        co_return reply;
    }

    relay::RedisEndpoint tlsEndpoint() const { return {"127.0.0.1", tlsPort}; }

    testing_support::TlsCertificate certificate;
    unsigned short tlsPort = testing_support::freeLoopbackPort();
    // The default user stays open on the plain port, which the launcher
    // probes; the user the tests authenticate as has a password.
    testing_support::RedisServer redis{{"--tls-port", std::to_string(tlsPort), "--tls-cert-file", certificate.cert(),
                                        "--tls-key-file", certificate.key(), "--tls-auth-clients", "no", "--user",
                                        "relay", "on", ">s3cret", "~*", "&*", "+@all"}};
    asio::io_context context;
    RedisTransport::Executor loop = context.get_executor();
};

TEST_F(RedisTransportTest, TalksToRedisOverTlsVerifiedByTheGivenCa) {
    auto tls = relay::makeRedisTlsContext(certificate.cert());
    ASSERT_TRUE(tls) << tls.error().text();
    RedisTransport transport(loop, *tls);
    run([&]() -> asio::awaitable<void> {
        relay::Result<> connected = co_await transport.connect(tlsEndpoint());
        EXPECT_TRUE(connected) << connected.error().text();
        if (!connected) co_return;
        std::string auth = co_await ask(transport, "*3\r\n$4\r\nAUTH\r\n$5\r\nrelay\r\n$6\r\ns3cret\r\n");
        std::string pong = co_await ask(transport, "*1\r\n$4\r\nPING\r\n");
        std::string selected = co_await ask(transport, "*2\r\n$6\r\nSELECT\r\n$1\r\n3\r\n");
        EXPECT_EQ(auth, "+OK\r\n");
        EXPECT_EQ(pong, "+PONG\r\n");
        EXPECT_EQ(selected, "+OK\r\n");
    });
    // A read waiting on the quiet connection ends when cancelled, and the
    // connection still answers afterwards.
    run([&]() -> asio::awaitable<void> {
        asio::steady_timer timer(context, std::chrono::milliseconds(50));
        timer.async_wait([&](boost::system::error_code) { transport.cancel(); });
        std::string buffer(16, '\0');
        auto [readError, n] = co_await transport.readSome(asio::buffer(buffer));
        EXPECT_EQ(readError, asio::error::operation_aborted) << readError.message();
    });
    // The same transport connects again after a close, with a new session.
    transport.close();
    run([&]() -> asio::awaitable<void> {
        relay::Result<> again = co_await transport.connect(tlsEndpoint());
        EXPECT_TRUE(again) << again.error().text();
        if (!again) co_return;
        std::string pong = co_await ask(transport, "*1\r\n$4\r\nPING\r\n");
        EXPECT_EQ(pong, "+PONG\r\n");
    });
}

TEST_F(RedisTransportTest, PlainTcpWithoutTls) {
    RedisTransport transport(loop, nullptr);
    run([&]() -> asio::awaitable<void> {
        relay::RedisEndpoint plain{"127.0.0.1", redis.port()};
        relay::Result<> connected = co_await transport.connect(plain);
        EXPECT_TRUE(connected) << connected.error().text();
        if (!connected) co_return;
        std::string pong = co_await ask(transport, "*1\r\n$4\r\nPING\r\n");
        EXPECT_EQ(pong, "+PONG\r\n");
    });
}

TEST_F(RedisTransportTest, RefusesACertificateItCannotTrustOrThatNamesAnotherHost) {
    auto systemCas = relay::makeRedisTlsContext(std::nullopt);
    ASSERT_TRUE(systemCas) << systemCas.error().text();
    auto givenCa = relay::makeRedisTlsContext(certificate.cert());
    ASSERT_TRUE(givenCa);
    struct Case {
        std::shared_ptr<asio::ssl::context> tls;
        std::string host;
        std::string failure;
    };
    const Case cases[] = {
        {*systemCas, "127.0.0.1", "TLS handshake: certificate verify failed (self-signed certificate)"},
        {*givenCa, "localhost", "TLS handshake: certificate verify failed (hostname mismatch)"},
    };
    for (const auto& c : cases) {
        RedisTransport transport(loop, c.tls);
        run([&]() -> asio::awaitable<void> {
            relay::RedisEndpoint endpoint{c.host, tlsPort};
            relay::Result<> connected = co_await transport.connect(endpoint);
            EXPECT_FALSE(connected) << c.host;
            if (connected) co_return;
            EXPECT_EQ(connected.error().text(), c.failure);
        });
    }
}

TEST(RedisTlsContext, AnUnreadableCaFileIsAFailure) {
    auto missing = relay::makeRedisTlsContext("no-such-ca.pem");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text().rfind("cannot load the CA file \"no-such-ca.pem\": ", 0), 0u)
        << missing.error().text();
}

}  // namespace
