// Heap allocations per request on the service's request path, counted by a
// replaced global operator new. The service (one event loop, the real route
// table, broker and HTTP server) runs in this process on an ephemeral
// loopback port; this thread sends requests one at a time over one
// keep-alive connection, with no stream open, and reads each reply whole.
// The client side allocates nothing while it counts, so every allocation
// counted is the service's.
//
//   request_allocations [requests per case=20000]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>
#include <thread>

#include "base/log.hpp"
#include "base/retry_pauses.hpp"
#include "service/serve_until_stopped.hpp"
#include "service/service.hpp"
#include "counting_new.hpp"

using bench_support::allocations;

namespace {

struct Case {
    const char* name;
    std::string_view request;
    std::string_view status;  // the status line's code, checked on every reply
};

constexpr std::string_view webhookPost =
    "POST /webhook HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 90\r\n\r\n"
    R"({"status":"success","took":"12ms","url":"https://ci.example.org/job/1","content":"intake"})";
static_assert(webhookPost.size() - webhookPost.find("\r\n\r\n") - 4 == 90);

constexpr std::string_view badJsonPost =
    "POST /webhook HTTP/1.1\r\nHost: bench\r\nContent-Type: application/json\r\nContent-Length: 9\r\n\r\n"
    "{\"status\"";

constexpr Case cases[] = {
    {"POST /webhook (200)", webhookPost, "200"},
    {"GET /health (200)", "GET /health HTTP/1.1\r\nHost: bench\r\n\r\n", "200"},
    {"GET /webhook (405)", "GET /webhook HTTP/1.1\r\nHost: bench\r\n\r\n", "405"},
    {"POST /webhook bad JSON (400)", badJsonPost, "400"},
    {"GET /nowhere (404)", "GET /nowhere HTTP/1.1\r\nHost: bench\r\n\r\n", "404"},
};

int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        std::perror("connect");
        std::exit(1);
    }
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

// Sends one request and reads its reply (header, then the declared length);
// false on a failure or an unexpected status.
bool exchange(int fd, const Case& one) {
    if (::send(fd, one.request.data(), one.request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(one.request.size()))
        return false;
    char reply[4096];
    std::size_t have = 0;
    for (;;) {
        ssize_t n = ::recv(fd, reply + have, sizeof reply - have, 0);
        if (n <= 0) return false;
        have += static_cast<std::size_t>(n);
        std::string_view text(reply, have);
        std::size_t headEnd = text.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            if (have == sizeof reply) return false;
            continue;
        }
        if (text.substr(9, 3) != one.status) return false;
        std::size_t at = text.find("Content-Length: ");
        if (at == std::string_view::npos || at > headEnd) return false;
        std::size_t length = std::strtoul(reply + at + 16, nullptr, 10);
        if (have >= headEnd + 4 + length) return have == headEnd + 4 + length;  // nothing beyond one reply
    }
}

}  // namespace

int main(int argc, char** argv) {
    const long requests = argc > 1 ? std::atol(argv[1]) : 20000;
    int devNull = ::open("/dev/null", O_WRONLY);
    relay::setLogDescriptor(devNull);  // one line per webhook; not what is measured

    relay::Service service({.host = "",
                            .port = 0,
                            .keepAlivePeriod = std::chrono::seconds(30),
                            .loopCount = 1,
                            .backplane = std::nullopt,
                            .backplaneTls = nullptr,
                            .backplanePauses = relay::defaultRetryPauses,
                            .access = relay::builtInAccess(),
                            .admin = std::nullopt,
                            .retainedEvents = 0,
                            .streamLimits = {},
                            .timeouts = relay::RequestTimeouts{},
                            .requestMemory = relay::defaultRequestMemory,

                            .stallLimit = relay::brokerStallLimit,
                            .replayBounds = {}});
    if (relay::Result<> listening = service.listen(); !listening) {
        std::fprintf(stderr, "%s\n", listening.error().text().c_str());
        return 1;
    }
    std::thread([&service] { relay::serveUntilStopped(service); }).detach();

    std::printf("| request | allocations per request | requests |\n|---|---|---|\n");
    for (const Case& one : cases) {
        int fd = connectTo(service.port());
        for (int i = 0; i < 200; ++i) {  // buffers grown, date cached, route found once
            if (!exchange(fd, one)) {
                std::fprintf(stderr, "%s: bad reply\n", one.name);
                std::_Exit(1);
            }
        }
        unsigned long long before = allocations.load();
        for (long i = 0; i < requests; ++i) {
            if (!exchange(fd, one)) {
                std::fprintf(stderr, "%s: bad reply\n", one.name);
                std::_Exit(1);
            }
        }
        unsigned long long counted = allocations.load() - before;
        ::close(fd);
        std::printf("| %s | %.2f | %ld |\n", one.name, static_cast<double>(counted) / requests, requests);
    }
    std::fflush(stdout);
    std::_Exit(0);  // the service's loops never return
}
