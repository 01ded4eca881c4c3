// floor_server: the least a relay can do, for bench/run alone.
//
// Why it is hand-written: it is the physical limit to compare our service
// with. It does only what the relay must do on the wire and nothing else
// (no JSON, no log, no timers, no keep-alive comments, no framework), so
// that its figures are what the kernel and the machine cost: whatever our
// service spends beyond them is ours to explain. It is never shipped and
// shares no code with the service.
//
// What it does:
//   - one process; one thread with its own epoll per CPU it may use
//     (sched_getaffinity), each with its own SO_REUSEPORT listener on the
//     given port; TCP_NODELAY on every connection;
//   - GET /events: SSE headers (chunked), then the greeting
//     `data: {"type":"connected"}\n\n` as one chunk, then the stream is held;
//   - POST /webhook (Content-Length body, keep-alive): the raw body (line
//     breaks turned into spaces, so that it stays one SSE data line) is
//     fanned out as one chunk `<hex>\r\ndata: <body>\n\n\r\n` to every held
//     stream of every thread, then answered 200 "OK";
//   - GET /health: 200 "OK"; anything else 404.
//
// Fan-out across threads: the posting thread builds the event once (shared,
// refcounted) and pushes it into every thread's inbox (mutex-guarded vector;
// an eventfd wakes the thread when its inbox turns non-empty; a thread
// holding no stream is not woken). A thread
// writes whatever its inbox holds to each of its streams with ONE writev
// per stream. A partial write keeps the rest of that writev and finishes it
// on EPOLLOUT; events arriving meanwhile skip that stream (at most once,
// never torn).
//
// usage: floor_server [--port N] [--host A]      (default 127.0.0.1:8084)
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

using Event = std::shared_ptr<const std::string>;

constexpr std::string_view greeting = "data: {\"type\":\"connected\"}\n\n";
static_assert(greeting.size() == 0x1c);
constexpr std::string_view streamHead =
    "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
    "Connection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"
    "1c\r\ndata: {\"type\":\"connected\"}\n\n\r\n";  // the greeting as one chunk
constexpr std::string_view okReply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nOK";
constexpr std::string_view okCloseReply =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\nConnection: close\r\n\r\nOK";
constexpr std::string_view notFoundReply =
    "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n\r\nnot found";
constexpr std::string_view badReply =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
constexpr std::size_t maxRequestBytes = 1 << 20;
constexpr int maxIov = 64;  // beyond this many queued events, one joined buffer

struct Conn {
    int fd = -1;
    bool stream = false;      // answered GET /events: held until the peer closes
    bool closing = false;     // close once `out` is written
    bool closed = false;      // fd closed; freed at the end of the epoll batch
    bool wantOut = false;     // EPOLLOUT registered
    std::size_t slot = 0;     // index in Worker::streams_ when `stream`
    std::string in;           // unparsed request bytes
    std::string out;          // rest of a partial write
};

class Worker;
std::vector<Worker*> workers;

class Worker {
public:
    Worker(const sockaddr_in& address, std::size_t index) : index_(index) {
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int one = 1;
        setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        setsockopt(listener_, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
        if (epoll_ < 0 || wake_ < 0 || listener_ < 0 ||
            bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
            listen(listener_, 4096) != 0) {
            std::perror("floor_server: listen");
            std::exit(1);
        }
        add(listener_, EPOLLIN, &listener_);
        add(wake_, EPOLLIN, &wake_);
    }

    // Called from any thread: queue one event for this thread's streams. A
    // thread without streams is left asleep: a stream counts before its
    // greeting is written, so an event posted after a client saw its
    // greeting finds the stream counted.
    void enqueue(const Event& event, bool fromSelf) {
        if (streamCount_.load() == 0) return;
        bool wasEmpty;
        {
            std::lock_guard lock(inboxMutex_);
            wasEmpty = inbox_.empty();
            inbox_.push_back(event);
        }
        if (fromSelf) {
            selfPosted_ = true;  // drained at the end of this epoll batch
        } else if (wasEmpty) {
            std::uint64_t one = 1;
            [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        }
    }

    void run() {
        epoll_event events[512];
        for (;;) {
            int n = epoll_wait(epoll_, events, 512, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                std::perror("floor_server: epoll_wait");
                std::exit(1);
            }
            for (int i = 0; i < n; ++i) {
                void* tag = events[i].data.ptr;
                if (tag == &listener_) {
                    acceptAll();
                } else if (tag == &wake_) {
                    std::uint64_t count;
                    [[maybe_unused]] ssize_t r = ::read(wake_, &count, sizeof count);
                    drainInbox();
                } else {
                    Conn* conn = static_cast<Conn*>(tag);
                    if (conn->closed) continue;
                    if (events[i].events & EPOLLOUT) flush(*conn);
                    if (!conn->closed && (events[i].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                        onReadable(*conn);
                }
            }
            if (selfPosted_) {
                selfPosted_ = false;
                drainInbox();
            }
            for (Conn* dead : graveyard_) delete dead;
            graveyard_.clear();
        }
    }

private:
    void add(int fd, std::uint32_t events, void* tag) {
        epoll_event event{};
        event.events = events;
        event.data.ptr = tag;
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void watchOut(Conn& conn, bool on) {
        if (conn.wantOut == on) return;
        conn.wantOut = on;
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
        event.data.ptr = &conn;
        epoll_ctl(epoll_, EPOLL_CTL_MOD, conn.fd, &event);
    }

    void acceptAll() {
        for (int i = 0; i < 256; ++i) {
            int fd = accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) return;  // EAGAIN, or out of descriptors: the listener stays ready
            int one = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            Conn* conn = new Conn;
            conn->fd = fd;
            add(fd, EPOLLIN | EPOLLRDHUP, conn);
        }
    }

    void close(Conn& conn) {
        if (conn.closed) return;
        if (conn.stream) {
            Conn* last = streams_.back();
            streams_[conn.slot] = last;
            last->slot = conn.slot;
            streams_.pop_back();
            streamCount_.store(streams_.size());
        }
        ::close(conn.fd);
        conn.closed = true;
        graveyard_.push_back(&conn);
    }

    void onReadable(Conn& conn) {
        static thread_local char buffer[1 << 16];
        for (;;) {
            ssize_t n = ::read(conn.fd, buffer, sizeof buffer);
            if (n > 0) {
                if (conn.stream) continue;  // a stream's client has nothing more to say
                conn.in.append(buffer, static_cast<std::size_t>(n));
                if (static_cast<std::size_t>(n) == sizeof buffer) continue;
                break;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno == EAGAIN) break;
            close(conn);  // end of stream or error
            return;
        }
        if (!conn.stream) serveRequests(conn);
    }

    // Answers every complete request in `in` (pipelined ones too), in order.
    void serveRequests(Conn& conn) {
        std::string replies;
        std::size_t at = 0;
        while (!conn.closing && !conn.stream) {
            std::string_view rest = std::string_view(conn.in).substr(at);
            std::size_t headEnd = rest.find("\r\n\r\n");
            if (headEnd == std::string_view::npos) {
                if (rest.size() > maxRequestBytes) {
                    replies += badReply;
                    conn.closing = true;
                }
                break;
            }
            std::string_view head = rest.substr(0, headEnd + 2);
            std::size_t length = 0;
            bool closeAfter = false, http10 = false;
            std::size_t lineEnd = head.find("\r\n");
            std::string_view requestLine = head.substr(0, lineEnd);
            http10 = requestLine.ends_with("HTTP/1.0");
            for (std::size_t p = lineEnd + 2; p < head.size();) {
                std::size_t e = head.find("\r\n", p);
                std::string_view line = head.substr(p, e - p);
                p = e + 2;
                std::size_t colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
                while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
                if (equalsNoCase(name, "content-length")) {
                    length = std::strtoul(std::string(value).c_str(), nullptr, 10);
                } else if (equalsNoCase(name, "connection")) {
                    closeAfter = equalsNoCase(value, "close");
                    if (equalsNoCase(value, "keep-alive")) http10 = false;
                }
            }
            closeAfter = closeAfter || http10;
            if (length > maxRequestBytes) {
                replies += badReply;
                conn.closing = true;
                break;
            }
            if (rest.size() < headEnd + 4 + length) break;  // body not all here yet
            std::string_view body = rest.substr(headEnd + 4, length);
            at += headEnd + 4 + length;

            std::size_t space = requestLine.find(' ');
            std::string_view method = requestLine.substr(0, space);
            std::string_view target = requestLine.substr(space + 1);
            target = target.substr(0, target.find(' '));
            target = target.substr(0, target.find('?'));
            if (method == "GET" && target == "/events") {
                conn.stream = true;
                conn.slot = streams_.size();
                streams_.push_back(&conn);
                streamCount_.store(streams_.size());
                replies += streamHead;
            } else if (method == "POST" && target == "/webhook") {
                publish(body);
                replies += closeAfter ? okCloseReply : okReply;
            } else if ((method == "GET" || method == "HEAD") && target == "/health") {
                replies += closeAfter ? okCloseReply : okReply;
            } else {
                replies += notFoundReply;
            }
            if (closeAfter) conn.closing = true;
        }
        conn.in.erase(0, at);
        if (conn.stream) std::string().swap(conn.in);
        if (!replies.empty()) send(conn, replies);
        else if (conn.closing && conn.out.empty()) close(conn);
    }

    static bool equalsNoCase(std::string_view a, std::string_view b) {
        return a.size() == b.size() &&
               std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return (x | 0x20) == (y | 0x20); });
    }

    // Builds the event once and queues it for every thread; this thread's
    // share goes out at the end of its epoll batch.
    void publish(std::string_view body) {
        std::size_t dataBytes = 6 + body.size() + 2;  // "data: " body "\n\n"
        char hex[20];
        int hexBytes = std::snprintf(hex, sizeof hex, "%zx\r\n", dataBytes);
        auto event = std::make_shared<std::string>();
        event->reserve(static_cast<std::size_t>(hexBytes) + dataBytes + 2);
        event->append(hex, static_cast<std::size_t>(hexBytes));
        event->append("data: ");
        std::size_t start = event->size();
        event->append(body);
        std::replace(event->begin() + static_cast<std::ptrdiff_t>(start), event->end(), '\n', ' ');
        std::replace(event->begin() + static_cast<std::ptrdiff_t>(start), event->end(), '\r', ' ');
        event->append("\n\n\r\n");
        Event shared = std::move(event);
        for (Worker* worker : workers) worker->enqueue(shared, worker == this);
    }

    // Writes what the inbox holds to every stream of this thread, one writev
    // per stream.
    void drainInbox() {
        {
            std::lock_guard lock(inboxMutex_);
            batch_.swap(inbox_);
        }
        if (batch_.empty()) return;
        iovec iov[maxIov];
        int count = 0;
        std::string joined;
        if (batch_.size() <= static_cast<std::size_t>(maxIov)) {
            for (const Event& event : batch_)
                iov[count++] = iovec{const_cast<char*>(event->data()), event->size()};
        } else {
            for (const Event& event : batch_) joined += *event;
            iov[count++] = iovec{joined.data(), joined.size()};
        }
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += iov[i].iov_len;
        // Backwards, so that a stream closed here (its slot taken by the
        // last one, already visited) does not disturb the walk.
        for (std::size_t i = streams_.size(); i-- > 0;) {
            Conn& conn = *streams_[i];
            if (!conn.out.empty()) continue;  // still finishing an earlier write: skip
            ssize_t n = ::writev(conn.fd, iov, count);
            if (n == static_cast<ssize_t>(total)) continue;
            if (n < 0 && errno != EAGAIN && errno != EINTR) {
                close(conn);
                continue;
            }
            keepRest(conn, iov, count, n < 0 ? 0 : static_cast<std::size_t>(n));
        }
        batch_.clear();
    }

    void keepRest(Conn& conn, const iovec* iov, int count, std::size_t written) {
        for (int i = 0; i < count; ++i) {
            if (written >= iov[i].iov_len) {
                written -= iov[i].iov_len;
                continue;
            }
            conn.out.append(static_cast<const char*>(iov[i].iov_base) + written, iov[i].iov_len - written);
            written = 0;
        }
        watchOut(conn, true);
    }

    void send(Conn& conn, std::string_view bytes) {
        if (!conn.out.empty()) {
            conn.out += bytes;
            return;
        }
        ssize_t n = ::write(conn.fd, bytes.data(), bytes.size());
        if (n < 0 && errno != EAGAIN && errno != EINTR) {
            close(conn);
            return;
        }
        std::size_t written = n < 0 ? 0 : static_cast<std::size_t>(n);
        if (written < bytes.size()) {
            conn.out.assign(bytes.substr(written));
            watchOut(conn, true);
        } else if (conn.closing) {
            close(conn);
        }
    }

    void flush(Conn& conn) {
        while (!conn.out.empty()) {
            ssize_t n = ::write(conn.fd, conn.out.data(), conn.out.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN) return;
                close(conn);
                return;
            }
            conn.out.erase(0, static_cast<std::size_t>(n));
        }
        std::string().swap(conn.out);
        watchOut(conn, false);
        if (conn.closing) close(conn);
    }

    std::size_t index_;
    int epoll_ = -1, wake_ = -1, listener_ = -1;
    std::mutex inboxMutex_;
    std::vector<Event> inbox_;
    std::vector<Event> batch_;
    bool selfPosted_ = false;
    std::vector<Conn*> streams_;
    std::atomic<std::size_t> streamCount_{0};  // streams_.size(), read by posting threads
    std::vector<Conn*> graveyard_;
};

}  // namespace

int main(int argc, char** argv) {
    const char* host = "127.0.0.1";
    int port = 8084;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--host") == 0) host = argv[i + 1];
        else {
            std::fprintf(stderr, "usage: floor_server [--port N] [--host A]\n");
            return 2;
        }
    }
    std::signal(SIGPIPE, SIG_IGN);
    rlimit files{};
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (inet_pton(AF_INET, host, &address.sin_addr) != 1) {
        std::fprintf(stderr, "floor_server: bad address %s\n", host);
        return 2;
    }
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    int threads = sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? CPU_COUNT(&cpus) : 1;
    threads = std::max(1, threads);
    // Every listener and inbox exists before any thread runs.
    std::vector<std::unique_ptr<Worker>> owned;
    for (int i = 0; i < threads; ++i) {
        owned.push_back(std::make_unique<Worker>(address, static_cast<std::size_t>(i)));
        workers.push_back(owned.back().get());
    }
    std::fprintf(stderr, "floor_server: %d threads on %s:%d\n", threads, host, port);
    std::vector<std::thread> running;
    for (int i = 1; i < threads; ++i) running.emplace_back([w = workers[i]] { w->run(); });
    workers[0]->run();
    return 1;
}
