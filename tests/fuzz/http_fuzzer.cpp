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
// - the server answers no more requests than a reference model of framing
//   (below) finds in the input, and acts on none that the model finds inside
//   a body or behind a refusal;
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

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "sse/broker.hpp"
#include "http/connection.hpp"
#include "base/asio_tuple.hpp"
#include "base/failure_text.hpp"
#include "base/log.hpp"
#include "service/publishers.hpp"
#include "service/service_routes.hpp"
#include "stream_greeting.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using asio::ip::tcp;
using boost::system::error_code;

using relay::asTuple;
constexpr auto exchangeDeadline = std::chrono::seconds(10);
constexpr std::size_t maxReplyBytes = 16 * 1024 * 1024;
using testing_support::streamGreeting;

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
    std::unique_ptr<relay::LocalPublisher> publisher;
    relay::RouteAccess access = relay::builtInAccess();
    relay::ServiceCounters counters{{&context}};
    relay::RouteTable routes;
    relay::Handler handler;
    relay::ConnectionGroup connections;
    int logFd = -1;

    Service() {
        logFd = ::memfd_create("http-fuzzer-log", 0);
        if (logFd < 0) failCheck("memfd_create");
        relay::setLogDescriptor(logFd);
        broker = relay::newSseBroker({&context}, std::chrono::seconds(30));
        publisher = std::make_unique<relay::LocalPublisher>(*broker, counters);
        routes = relay::serviceRoutes(*broker, *publisher, access, counters);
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

// ---- A reference model of request framing, sharing no code with the
// server: where each request in the client's bytes ends, and which ones the
// server must refuse without running a handler. It is looser than the
// server wherever looseness only lets it find more requests (it checks no
// request line, no field name beyond its blanks and no keep-alive), and
// exact on framing: a header ends at its first blank line; a body is
// chunked under `Transfer-Encoding: chunked` (alone; with a Content-Length
// too, the connection ends after it), else as long as the Content-Length;
// any other Transfer-Encoding, one on HTTP/1.0, a Content-Length that is not
// one decimal, a blank before a field's colon, a line that starts with a
// blank (a folded field), an HTTP/1.1 request without Host and a request
// with several are refused, and nothing after a refusal is a request.
struct ModelRequest {
    std::string_view method;  // the request line's first word
    bool refused = false;     // answered, if at all, with no handler run
};

constexpr std::string_view blanks = " \t";

std::string_view trimmed(std::string_view text) {
    std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

bool sameWord(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// The elements of a comma-separated list, empty ones left out.
std::vector<std::string_view> listElements(std::string_view list) {
    std::vector<std::string_view> elements;
    for (;;) {
        std::size_t comma = list.find(',');
        if (auto element = trimmed(list.substr(0, comma)); !element.empty()) elements.push_back(element);
        if (comma == std::string_view::npos) return elements;
        list.remove_prefix(comma + 1);
    }
}

// Digits only, and no more than 64 bits hold.
std::optional<std::uint64_t> decimal(std::string_view digits) {
    std::uint64_t value = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size())
        return std::nullopt;
    return value;
}

// Offset just past the blank line that ends a header (the server ends it at
// LF LF too, then refuses the bare LF).
std::optional<std::size_t> headerEnd(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (bytes.substr(at + 1, 1) == "\n") return at + 2;
        if (bytes.substr(at + 1, 2) == "\r\n") return at + 3;
    }
    return std::nullopt;
}

// What the model takes from one header.
struct ModelHeader {
    std::string_view method;
    bool http10 = false;
    bool refused = false;               // a bare LF, a blank before a colon or starting a line, Host not once
    bool transferEncoding = false;
    std::vector<std::string> codings;   // of every Transfer-Encoding field, in order
    bool contentLength = false;
    std::vector<std::string> lengths;   // every element of every Content-Length field
    bool emptyLength = false;           // a Content-Length with an empty element
};

void addField(ModelHeader& model, std::string_view name, const std::string& value) {
    if (sameWord(name, "transfer-encoding")) {
        model.transferEncoding = true;
        for (auto coding : listElements(value)) model.codings.emplace_back(coding);
    }
    if (sameWord(name, "content-length")) {
        model.contentLength = true;
        auto elements = listElements(value);
        if (elements.size() != static_cast<std::size_t>(std::count(value.begin(), value.end(), ',')) + 1)
            model.emptyLength = true;
        for (auto element : elements) model.lengths.emplace_back(element);
    }
}

// `header` runs from the request line through the blank line.
ModelHeader readModelHeader(std::string_view header) {
    ModelHeader model;
    std::vector<std::string_view> lines;
    for (std::size_t end; (end = header.find('\n')) != std::string_view::npos; header.remove_prefix(end + 1)) {
        std::string_view line = header.substr(0, end);
        if (!line.ends_with('\r')) {
            model.refused = true;
            continue;
        }
        line.remove_suffix(1);
        if (!line.empty()) lines.push_back(line);
    }
    if (lines.empty()) return model;
    model.method = lines[0].substr(0, lines[0].find(' '));
    model.http10 = lines[0].ends_with(" HTTP/1.0");
    bool http11 = lines[0].ends_with(" HTTP/1.1");
    std::size_t hosts = 0;
    for (std::size_t i = 1; i < lines.size(); ++i) {
        // A folded line continues no field: it is refused.
        if (lines[i].front() == ' ' || lines[i].front() == '\t') {
            model.refused = true;
            continue;
        }
        std::size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;  // the server refuses it; the model need not
        std::string_view name = lines[i].substr(0, colon);
        if (name.find_first_of(blanks) != std::string_view::npos) model.refused = true;
        if (sameWord(name, "host")) ++hosts;
        addField(model, name, std::string(trimmed(lines[i].substr(colon + 1))));
    }
    if (hosts > 1 || (http11 && hosts == 0)) model.refused = true;
    return model;
}

// The length of a chunked body at the start of `bytes`, trailer included,
// or nullopt if it is not whole there.
std::optional<std::size_t> chunkedLength(std::string_view bytes) {
    std::size_t at = 0;
    for (;;) {
        std::size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        std::string_view line = bytes.substr(at, lineEnd - at);
        std::string_view hex = line.substr(0, line.find_first_not_of("0123456789abcdefABCDEF"));
        std::string_view significant = hex.substr(std::min(hex.find_first_not_of('0'), hex.size()));
        if (hex.empty() || significant.size() > 16) return std::nullopt;  // the server's size overflows too
        std::uint64_t size = significant.empty() ? 0 : std::stoull(std::string(significant), nullptr, 16);
        at = lineEnd + 2;
        if (size == 0) break;
        if (size > bytes.size() - at || bytes.size() - at - size < 2 || bytes.substr(at + size, 2) != "\r\n")
            return std::nullopt;
        at += size + 2;
    }
    // Trailer fields up to a blank line.
    for (;;) {
        std::size_t lineEnd = bytes.find("\r\n", at);
        if (lineEnd == std::string_view::npos) return std::nullopt;
        bool blank = lineEnd == at;
        at = lineEnd + 2;
        if (blank) return at;
    }
}

// Where each request in `bytes` ends, as far as the model can tell.
std::vector<ModelRequest> modelRequests(std::string_view bytes) {
    std::vector<ModelRequest> requests;
    while (!bytes.empty()) {
        auto end = headerEnd(bytes);
        if (!end) {
            // At the close an unfinished header gets no reply, a too long one 431.
            if (bytes.size() >= relay::maxHeaderBytes) requests.push_back({bytes.substr(0, bytes.find(' ')), true});
            break;
        }
        ModelHeader header = readModelHeader(bytes.substr(0, *end));
        bytes.remove_prefix(*end);
        ModelRequest& request = requests.emplace_back(ModelRequest{header.method});
        bool closesAfter = false;
        std::optional<std::size_t> bodyLength = 0;
        if (header.transferEncoding) {
            bool onlyChunked = header.codings.size() == 1 && sameWord(header.codings[0], "chunked");
            request.refused = header.refused || header.http10 || !onlyChunked;
            closesAfter = header.contentLength;
            bodyLength = chunkedLength(bytes);
        } else if (header.contentLength) {
            auto first = header.lengths.empty() ? std::nullopt : decimal(header.lengths[0]);
            bool agree = first && !header.emptyLength &&
                         std::all_of(header.lengths.begin(), header.lengths.end(),
                                     [&](const std::string& length) { return decimal(length) == first; });
            request.refused = header.refused || !agree;
            if (agree) bodyLength = *first <= bytes.size() ? std::optional<std::size_t>(*first) : std::nullopt;
        } else {
            request.refused = header.refused;
        }
        // After a refusal, a body that is not whole, or both framings,
        // nothing more is a request.
        if (request.refused || closesAfter || !bodyLength) break;
        bytes.remove_prefix(*bodyLength);
    }
    return requests;
}

// Everything the server sent must be a sequence of whole responses, no more
// of them than the model finds requests.
void checkReplies(std::string_view reply, const std::vector<ModelRequest>& requests) {
    std::size_t finals = 0;
    while (!reply.empty()) {
        // A HEAD request's reply has no body, unless it is a refusal sent
        // before the server parsed the request line.
        bool maybeHead = finals < requests.size() && requests[finals].method == "HEAD";
        auto parse = [&](http::response_parser<http::string_body>& parser, bool head, error_code& ec) {
            parser.header_limit(std::numeric_limits<std::uint32_t>::max());
            parser.body_limit(boost::none);
            parser.eager(true);
            if (head) parser.skip(true);
            return parser.put(asio::buffer(reply.data(), reply.size()), ec);
        };
        bool head = false;
        std::optional<http::response_parser<http::string_body>> parsed;
        parsed.emplace();
        error_code ec;
        std::size_t used = parse(*parsed, head, ec);
        if (maybeHead && (ec || !parsed->is_done() || used != reply.size())) {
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
        require(finals <= requests.size(), "more replies than requests in the input", reply);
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
                require(body.substr(0, streamGreeting.size()) == streamGreeting, "stream without its greeting", reply);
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

// The log's lines are whole, every stream was removed, and no request was
// acted on that the model does not find outside every body: no more webhooks
// taken than unrefused POSTs, no more streams than unrefused requests.
void checkLog(std::string_view log, const std::vector<ModelRequest>& requests) {
    auto handled = [&](bool onlyPosts) {
        return std::count_if(requests.begin(), requests.end(), [&](const ModelRequest& request) {
            return !request.refused && (!onlyPosts || request.method == "POST");
        });
    };
    // "YYYY/MM/DD HH:MM:SS " before every line.
    std::string_view lastTotal;
    std::ptrdiff_t webhooks = 0, streams = 0;
    while (!log.empty()) {
        std::size_t end = log.find('\n');
        require(end != std::string_view::npos, "log ends without a line feed", log);
        std::string_view line = log.substr(0, end);
        log.remove_prefix(end + 1);
        bool prefixed = line.size() > 20 && line[4] == '/' && line[7] == '/' && line[10] == ' ' && line[13] == ':' &&
                        line[16] == ':' && line[19] == ' ';
        require(prefixed, "log line without its date prefix", line);
        std::string_view message = line.substr(20);
        if (auto total = clientTotal(message); !total.empty()) lastTotal = total;
        if (message.starts_with("Received webhook: ")) ++webhooks;
        if (message.starts_with("New SSE client connected. Total: ")) ++streams;
    }
    require(lastTotal.empty() || lastTotal == "0", "a stream client left registered", lastTotal);
    require(webhooks <= handled(true), "a webhook taken that the input does not hold outside a body");
    require(streams <= handled(false), "a stream opened that the input does not hold outside a body");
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
        auto connection = std::make_shared<relay::Connection>(std::move(serverSide), svc.handler, svc.connections);
        alive = connection;
        asio::co_spawn(svc.context, connection->run(connection), [&served](std::exception_ptr failure) {
            if (failure) failCheck("exception escaped the connection", relay::describeFailure(failure));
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

    std::vector<ModelRequest> requests = modelRequests(bytes);
    if (!plan.cut) checkReplies(reply, requests);
    checkLog(svc.takeLog(), requests);
    return 0;
}
