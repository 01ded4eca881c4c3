#pragma once
// A blocking raw-socket HTTP client for tests: sends exact bytes and parses
// what comes back by hand, so that the server's framing is checked by code
// that shares nothing with it.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace testing_support {

using namespace std::chrono_literals;

// A stream client has an event (or its greeting) as soon as the bytes arrive,
// a moment before its handler waits again, and an event fanned out in that
// moment is lost for it by the rules of delivery. Tests that need every event
// to arrive space their posts by this much; sanitized builds run slower.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr auto streamSettleTime = 150ms;
#else
inline constexpr auto streamSettleTime = 20ms;
#endif
void letStreamsSettle();

struct Reply {
    int status = 0;
    std::string statusLine;
    std::map<std::string, std::string> headers;  // names in lower case
    std::string body;
    bool has(const std::string& name) const { return headers.count(name) != 0; }
    std::string header(const std::string& name) const {
        auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

class TestClient {
public:
    explicit TestClient(unsigned short port, const char* address = "127.0.0.1");
    ~TestClient();
    TestClient(const TestClient&) = delete;
    TestClient& operator=(const TestClient&) = delete;

    bool connected() const { return fd_ >= 0; }
    void send(std::string_view bytes);
    void shutdownWrite();
    void close();
    void setReceiveBuffer(int bytes);

    // One whole reply (Content-Length or chunked body; none with `headOnly`).
    std::optional<Reply> readReply(bool headOnly = false, std::chrono::milliseconds timeout = 5s);
    // Only the status line and headers, e.g. of a stream.
    std::optional<Reply> readHead(std::chrono::milliseconds timeout = 5s);
    // Raw bytes until `marker` has arrived; returns them (through the marker),
    // or nullopt on timeout or close.
    std::optional<std::string> readUntil(std::string_view marker, std::chrono::milliseconds timeout = 5s);
    // Everything that arrives within `window` (for "nothing more came").
    std::string readFor(std::chrono::milliseconds window);
    // True when the server closes the connection within `timeout`.
    bool waitForClose(std::chrono::milliseconds timeout = 5s);
    // The server has closed (or reset) the connection, as a read found.
    bool closedByServer() const { return eof_; }
    int descriptor() const { return fd_; }

private:
    bool fill(std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    std::string pending_;
    bool eof_ = false;
};

// One request, one reply, on a fresh connection.
std::optional<Reply> requestOnce(unsigned short port, std::string_view request, bool headOnly = false);

// The chunk at the start of `raw`, once it is there whole: its data and the
// bytes it takes with its framing; `wellFramed` is false when the data is not
// followed by CRLF. Nullopt while the chunk is incomplete.
struct Chunk {
    std::string_view data;
    std::size_t length;
    bool wellFramed;
};
std::optional<Chunk> frontChunk(std::string_view raw);

// Decodes a chunked body that is complete in `raw` (through the last chunk).
std::optional<std::string> dechunk(std::string_view raw);

}  // namespace testing_support
