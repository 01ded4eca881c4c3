// libFuzzer target for the HTTP front as a whole.
//
// Each input is the raw byte stream a client sends on one connection: one
// request or several pipelined ones, possibly malformed. It goes through the
// real Connection (header bound, Beast parsing, body reads and skips,
// 100-continue, lingering close, streams) and the service's route table with
// its handlers, over a connected socket pair. The bytes are written in pieces
// cut at points derived from the input itself, so that a mutation also moves
// the cuts and the server sees requests arrive split at every place.
//
// On every input:
// - no crash, leak or undefined behaviour (the build adds the sanitizers);
// - no hang: the exchange ends within a few seconds of the client's
//   half-close, and the connection object is freed once it ends;
// - everything the server sent parses, with Beast's response parser, as a
//   sequence of complete HTTP/1.x responses; only an event stream may be cut
//   off, and nothing follows it or a response that closes the connection;
// - the broker is back to no registered client, and every log line is whole
//   (prefix, one line: no field from the client splits a line).
//
// The same file builds without libFuzzer, linked with replay_main.cpp, to
// replay the seed corpus and the regression cases as an ordinary test.
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sse/broker.hpp"
#include "http/connection.hpp"
#include "base/log.hpp"
#include "service/service_routes.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

constexpr auto asTuple = asio::as_tuple(asio::use_awaitable);
constexpr auto exchangeDeadline = std::chrono::seconds(10);
constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;
constexpr std::string_view greeting = "data: {\"type\":\"connected\"}\n\n";

[[noreturn]] void failCheck(const char* what, std::string_view detail = {}) {
    std::fprintf(stderr, "check failed: %s\n", what);
    if (!detail.empty()) {
        std::fprintf(stderr, "--- detail (%zu bytes, first 2000 shown) ---\n", detail.size());
        std::fwrite(detail.data(), 1, std::min<std::size_t>(detail.size(), 2000), stderr);
        std::fputc('\n', stderr);
    }
    std::abort();
}

void require(bool ok, const char* what, std::string_view detail = {}) {
    if (!ok) failCheck(what, detail);
}

// One service for the whole run, as in the process: one io_context, one
// broker, one route table. The log goes to an in-memory file that each input
// inspects and then empties.
struct Service {
    asio::io_context context{1};
    std::unique_ptr<relay::SseBroker> broker;
    relay::RouteTable routes;
    relay::Handler handler;
    int logFd = -1;

    Service() {
        logFd = ::memfd_create("http-fuzzer-log", 0);
        if (logFd < 0) failCheck("memfd_create");
        relay::setLogDescriptor(logFd);
        broker = relay::newSseBroker({&context}, std::chrono::seconds(30));
        routes = relay::serviceRoutes(*broker);
        handler = [this](relay::Exchange& exchange) { return routes.dispatch(exchange); };
    }

    std::string takeLog() {
        std::string text;
        char chunk[4096];
        for (off_t at = 0;;) {
            ssize_t n = ::pread(logFd, chunk, sizeof chunk, at);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
        if (::ftruncate(logFd, 0) != 0 || ::lseek(logFd, 0, SEEK_SET) != 0) failCheck("log reset");
        return text;
    }
};

Service& service() {
    static Service* instance = new Service;  // lives for the whole run, like the process's
    return *instance;
}

// A small deterministic generator seeded from the input (FNV-1a).
std::uint64_t inputHash(const std::uint8_t* data, std::size_t size) {
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 1099511628211ull;
    return hash;
}

struct Plan {
    std::vector<std::size_t> pieces;  // sizes, summing to the bytes sent
    std::vector<int> yields;          // scheduler turns after each piece
    bool cut = false;                 // close abruptly instead of half-closing
};

Plan makePlan(std::size_t size, std::uint64_t seed) {
    std::mt19937_64 random(seed);
    Plan plan;
    // One input in sixteen is cut off by a hard close somewhere in the middle.
    std::size_t sent = size;
    if (size > 0 && random() % 16 == 0) {
        plan.cut = true;
        sent = random() % size;
    }
    std::size_t at = 0;
    while (at < sent) {
        std::size_t piece;
        switch (random() % 4) {
            case 0: piece = 1 + random() % 4; break;
            case 1: piece = 1 + random() % 64; break;
            case 2: piece = 1 + random() % 1024; break;
            default: piece = sent - at; break;
        }
        piece = std::min(piece, sent - at);
        plan.pieces.push_back(piece);
        plan.yields.push_back(static_cast<int>(random() % 4));
        at += piece;
    }
    return plan;
}

// The methods of the requests in `bytes` as Beast parses them, in order, as
// far as they parse: a HEAD request's reply carries no body.
enum class Method { other, head, maybeHead };

// Finds the request lines in what the client sent: keeps each request's
// method and skips its body by counting.
class RequestScan : public http::basic_parser<true> {
public:
    http::verb verb = http::verb::unknown;

private:
    void on_request_impl(http::verb method, beast::string_view, beast::string_view, int, error_code&) override {
        verb = method;
    }
    void on_response_impl(int, beast::string_view, int, error_code&) override {}
    void on_field_impl(http::field, beast::string_view, beast::string_view, error_code&) override {}
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, error_code&) override { return body.size(); }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, error_code&) override {
        return body.size();
    }
    void on_finish_impl(error_code&) override {}
};

std::deque<Method> headRequests(std::string_view bytes) {
    std::deque<Method> heads;
    while (!bytes.empty()) {
        RequestScan parser;
        parser.header_limit(std::numeric_limits<std::uint32_t>::max());
        parser.body_limit(boost::none);
        parser.eager(true);
        error_code ec;
        std::size_t used = parser.put(asio::buffer(bytes.data(), bytes.size()), ec);
        if (ec || !parser.is_header_done()) {
            // The server refuses a request it cannot parse; the refusal has
            // no body when the server got as far as a HEAD request line.
            heads.push_back(bytes.substr(0, 5) == "HEAD " ? Method::maybeHead : Method::other);
            break;
        }
        heads.push_back(parser.verb == http::verb::head ? Method::head : Method::other);
        bytes.remove_prefix(used);
        if (!parser.is_done()) break;
    }
    return heads;
}

// Everything the server sent must be a sequence of whole responses.
void checkReplies(std::string_view reply, std::string_view request) {
    std::deque<Method> heads = headRequests(request);
    std::size_t finals = 0;
    while (!reply.empty()) {
        Method method = finals < heads.size() ? heads[finals] : Method::other;
        auto parse = [&](http::response_parser<http::string_body>& parser, bool head, error_code& ec) {
            parser.header_limit(std::numeric_limits<std::uint32_t>::max());
            parser.body_limit(boost::none);
            parser.eager(true);
            if (head) parser.skip(true);
            return parser.put(asio::buffer(reply.data(), reply.size()), ec);
        };
        bool head = method == Method::head;
        std::optional<http::response_parser<http::string_body>> parsed;
        parsed.emplace();
        error_code ec;
        std::size_t used = parse(*parsed, head, ec);
        if (method == Method::maybeHead && (ec || !parsed->is_done() || used != reply.size())) {
            head = true;
            parsed.emplace();
            used = parse(*parsed, head, ec);
        }
        auto& parser = *parsed;
        require(!ec || ec == http::error::need_more, "reply does not parse as HTTP", reply);
        require(parser.is_header_done(), "reply ends inside a status line or header", reply);
        const auto& message = parser.get();
        unsigned status = message.result_int();
        require(status >= 100 && status <= 599, "status out of range", reply);
        require(message.version() == 10 || message.version() == 11, "reply version", reply);
        if (status < 200) {
            require(status == 100, "interim reply other than 100 Continue", reply);
            require(parser.is_done(), "100 Continue with a body", reply);
            reply.remove_prefix(used);
            continue;
        }
        ++finals;
        require(message.count(http::field::date) == 1, "reply without one Date header", reply);
        bool stream = message[http::field::content_type] == "text/event-stream";
        if (stream) {
            require(status == 200, "stream reply with status other than 200", reply);
            require(!message.has_content_length(), "stream with a declared length", reply);
            // The stream ends when the client has gone: the rest, chunked or
            // close-delimited, may stop anywhere, and nothing follows it.
            if (!head) {
                http::response_parser<http::string_body> rest;
                rest.header_limit(std::numeric_limits<std::uint32_t>::max());
                rest.body_limit(boost::none);
                rest.eager(true);
                error_code restEc;
                rest.put(asio::buffer(reply.data(), reply.size()), restEc);
                if (message.version() == 10) rest.put_eof(restEc);
                std::string_view body = rest.get().body();
                require(body.substr(0, greeting.size()) == greeting, "stream without its greeting", reply);
            }
            return;
        }
        if (!parser.is_done() && !head) {
            // Only an HTTP/1.0-style reply without length would end at close.
            require(false, "reply cut short or without a declared length", reply);
        }
        bool body_allowed = status != 204 && status != 304;
        require(body_allowed || message.body().empty(), "204/304 with a body", reply);
        require(body_allowed ? message.has_content_length() || head : !message.has_content_length(),
                "declared length missing or misplaced", reply);
        reply.remove_prefix(used);
        if (!message.keep_alive()) {
            require(reply.empty(), "bytes after a reply that closes the connection", reply);
            return;
        }
    }
}

// The count in a line whose whole message is one of the broker's count lines,
// else empty: a client's field may hold the same words anywhere in its line.
std::string_view clientTotal(std::string_view message) {
    for (std::string_view head : {"New SSE client connected. Total: ", "SSE client disconnected. Total: "}) {
        if (!message.starts_with(head)) continue;
        std::string_view count = message.substr(head.size());
        bool digits = !count.empty() && count.find_first_not_of("0123456789") == std::string_view::npos;
        return digits ? count : std::string_view();
    }
    return {};
}

void checkLog(std::string_view log) {
    // "YYYY/MM/DD HH:MM:SS " before every line.
    std::string_view lastTotal;
    while (!log.empty()) {
        std::size_t end = log.find('\n');
        require(end != std::string_view::npos, "log ends without a line feed", log);
        std::string_view line = log.substr(0, end);
        log.remove_prefix(end + 1);
        bool prefixed = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                        line[16] == ':' && line[19] == ' ';
        require(prefixed, "log line without its date prefix", line);
        if (auto total = clientTotal(line.substr(20)); !total.empty()) lastTotal = total;
    }
    require(lastTotal.empty() || lastTotal == "0", "a stream client left registered", lastTotal);
}

asio::awaitable<void> sendPieces(tcp::socket& socket, std::string_view bytes, const Plan& plan, bool& done) {
    auto executor = co_await asio::this_coro::executor;
    std::size_t at = 0;
    for (std::size_t i = 0; i < plan.pieces.size(); ++i) {
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes.data() + at, plan.pieces[i]), asTuple);
        if (ec) break;  // the server closed first: what is left goes nowhere
        at += plan.pieces[i];
        for (int turn = 0; turn < plan.yields[i]; ++turn) co_await asio::post(executor, asio::use_awaitable);
    }
    error_code ignored;
    if (plan.cut) {
        socket.set_option(asio::socket_base::linger(true, 0), ignored);
        socket.close(ignored);
    } else {
        socket.shutdown(tcp::socket::shutdown_send, ignored);
    }
    done = true;
}

asio::awaitable<void> readAll(tcp::socket& socket, std::string& reply, bool& done) {
    char chunk[16384];
    for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), asTuple);
        if (ec) break;
        reply.append(chunk, n);
        require(reply.size() <= maxReplyBytes, "reply grows without bound");
    }
    done = true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Service& svc = service();
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    Plan plan = makePlan(size, inputHash(data, size));

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) failCheck("socketpair");
    // The connection only reads, writes, waits and shuts down: a stream
    // socket pair serves it like an accepted TCP socket.
    relay::Socket serverSide(svc.context.get_executor());
    serverSide.assign(tcp::v6(), fds[0]);
    tcp::socket clientSide(svc.context);
    clientSide.assign(tcp::v6(), fds[1]);

    bool served = false, sent = false, received = false;
    std::weak_ptr<relay::Connection> alive;
    // Spawned from a task on the io_context, the way the accept loop does it.
    asio::post(svc.context, [&] {
        auto connection = std::make_shared<relay::Connection>(std::move(serverSide), svc.handler);
        alive = connection;
        asio::co_spawn(svc.context, connection->run(connection), [&served](std::exception_ptr failure) {
            if (failure) {
                try {
                    std::rethrow_exception(failure);
                } catch (const std::exception& error) {
                    failCheck("exception escaped the connection", error.what());
                }
            }
            served = true;
        });
    });
    std::string reply;
    asio::co_spawn(svc.context, sendPieces(clientSide, bytes, plan, sent), asio::detached);
    asio::co_spawn(svc.context, readAll(clientSide, reply, received), asio::detached);

    auto deadline = std::chrono::steady_clock::now() + exchangeDeadline;
    // A stream outlives its connection's task: it ends once its client has
    // gone and the broker has removed it.
    while (!(served && sent && received && alive.expired() && svc.broker->openStreams() == 0)) {
        svc.context.run_one_for(std::chrono::milliseconds(50));
        require(std::chrono::steady_clock::now() < deadline, "exchange did not end: hang", bytes);
    }
    // Let cancelled timers and waits deliver their completions, so that what
    // they hold is freed before the leak check.
    svc.context.poll();
    error_code ignored;
    clientSide.close(ignored);

    if (!plan.cut) checkReplies(reply, bytes);
    checkLog(svc.takeLog());
    return 0;
}
