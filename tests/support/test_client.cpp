/*
 * Speaks HTTP over one blocking socket, with received bytes passing through fill() into pending_.
 * The readers take what they need from the front of that buffer and leave the rest, so bytes that
 * arrive beyond one reply or marker serve the next call. readReply() builds on readHead(), and
 * that on readUntil(). Once the peer closes or a receive fails, eof_ is set and only buffered
 * bytes can still be had. The chunk functions need no client and work on any text.
 */
#include "test_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <utility>
#include <cctype>
#include <cstring>

namespace testing_support {

using Clock = std::chrono::steady_clock;

TestClient::TestClient(unsigned short port, const char* address) {
    bool v6 = std::strchr(address, ':') != nullptr;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage peer{};
    socklen_t length;
    if (v6) {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        ::inet_pton(AF_INET6, address, &in6->sin6_addr);
        length = sizeof *in6;
    } else {
        auto* in4 = reinterpret_cast<sockaddr_in*>(&peer);
        in4->sin_family = AF_INET;
        in4->sin_port = htons(port);
        ::inet_pton(AF_INET, address, &in4->sin_addr);
        length = sizeof *in4;
    }
    // A failed connect drops the descriptor, which is what connected() reports on.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&peer), length) != 0) close();
}

TestClient::~TestClient() { close(); }

void TestClient::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

void TestClient::setReceiveBuffer(int bytes) { ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes); }

void TestClient::send(std::string_view bytes) {
    while (!bytes.empty() && fd_ >= 0) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        // The kernel may take only part of the bytes; the loop sends the rest.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Ends the sending side only, so a reply can still be read.
void TestClient::shutdownWrite() { ::shutdown(fd_, SHUT_WR); }

// Makes at most one receive, so callers loop. False means the deadline passed or the connection
// ended, and only the second sets eof_; waitForClose() depends on that difference.
bool TestClient::fill(Clock::time_point deadline) {
    if (fd_ < 0 || eof_) return false;
    // The cast drops fractions, so less than a whole millisecond left counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd waitFor{fd_, POLLIN, 0};
    if (::poll(&waitFor, 1, static_cast<int>(left)) <= 0) return false;
    char chunk[65536];
    ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
        eof_ = true;
        return false;
    }
    pending_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

std::optional<std::string> TestClient::readUntil(std::string_view marker, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    for (;;) {
        // The buffer is searched before any wait, so a marker that is already there is found even
        // after the peer has closed. On a timeout the bytes received so far stay buffered.
        if (auto at = pending_.find(marker); at != std::string::npos) {
            std::string taken = pending_.substr(0, at + marker.size());
            pending_.erase(0, at + marker.size());
            return taken;
        }
        if (!fill(deadline)) return std::nullopt;
    }
}

std::string TestClient::readFor(std::chrono::milliseconds window) {
    auto deadline = Clock::now() + window;
    while (fill(deadline)) {
    }
    // Includes bytes left over from earlier reads, and empties the buffer.
    return std::exchange(pending_, {});
}

bool TestClient::waitForClose(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) pending_.clear();
    return eof_;
}

std::optional<Reply> TestClient::readHead(std::chrono::milliseconds timeout) {
    auto head = readUntil("\r\n\r\n", timeout);
    if (!head) return std::nullopt;
    Reply reply;
    std::size_t lineEnd = head->find("\r\n");
    reply.statusLine = head->substr(0, lineEnd);
    // "HTTP/1.1 200" has 12 characters: the status code starts at index 9 and takes three.
    if (reply.statusLine.size() < 12) return std::nullopt;
    reply.status = std::atoi(reply.statusLine.c_str() + 9);
    std::size_t at = lineEnd + 2;
    // The head ends with two CRLFs, and size() - 2 is where the blank line starts, so the loop
    // stops there.
    while (at < head->size() - 2) {
        std::size_t end = head->find("\r\n", at);
        std::string line = head->substr(at, end - at);
        std::size_t colon = line.find(':');
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
        std::size_t valueStart = line.find_first_not_of(' ', colon + 1);
        // A header that is repeated keeps its last value.
        reply.headers[name] = valueStart == std::string::npos ? "" : line.substr(valueStart);
        at = end + 2;
    }
    return reply;
}

std::optional<Reply> TestClient::readReply(bool headOnly, std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    auto reply = readHead(timeout);
    // These statuses have no body by the rules of HTTP. After a 1xx reply, the final one is left
    // for the next call.
    if (!reply || headOnly || reply->status == 204 || reply->status == 304 || reply->status / 100 == 1) return reply;
    if (reply->header("transfer-encoding") == "chunked") {
        // Head and body share one deadline: if the head took 2 s of 5 s, the body has 3 s.
        auto raw = readUntil("0\r\n\r\n", std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
        if (!raw) return std::nullopt;
        auto body = dechunk(*raw);
        if (!body) return std::nullopt;
        reply->body = *body;
        return reply;
    }
    // Without Content-Length the body is taken as empty, not as running until the connection
    // closes.
    std::size_t length = static_cast<std::size_t>(std::stoul(reply->has("content-length") ? reply->header("content-length") : "0"));
    while (pending_.size() < length)
        if (!fill(deadline)) return std::nullopt;
    reply->body = pending_.substr(0, length);
    pending_.erase(0, length);
    return reply;
}

std::optional<Chunk> frontChunk(std::string_view raw) {
    std::size_t lineEnd = raw.find("\r\n");
    if (lineEnd == std::string_view::npos) return std::nullopt;
    // Sizes are hexadecimal. For "5\r\nhello\r\n" the data starts at 3, and the chunk is whole at
    // 3 + 5 + 2 = 10 bytes.
    std::size_t size = std::stoul(std::string(raw.substr(0, lineEnd)), nullptr, 16);
    std::size_t start = lineEnd + 2;
    if (raw.size() < start + size + 2) return std::nullopt;
    // The data is a view into `raw`, so it is valid only as long as the text behind that.
    return Chunk{raw.substr(start, size), start + size + 2, raw.substr(start + size, 2) == "\r\n"};
}

std::optional<std::string> dechunk(std::string_view raw) {
    std::string body;
    for (;;) {
        std::optional<Chunk> chunk = frontChunk(raw);
        if (!chunk || !chunk->wellFramed) return std::nullopt;
        // The chunk of size 0 ends the body; what follows it is ignored.
        if (chunk->data.empty()) return body;
        body.append(chunk->data);
        raw.remove_prefix(chunk->length);
    }
}

void letStreamsSettle() { std::this_thread::sleep_for(streamSettleTime); }

std::optional<Reply> requestOnce(unsigned short port, std::string_view request, bool headOnly) {
    TestClient client(port);
    if (!client.connected()) return std::nullopt;
    client.send(request);
    return client.readReply(headOnly);
}

}  // namespace testing_support
