/*
 * Holds the low-level pieces the load client is built on: clock, IPv4 addresses, sockets, line
 * messages over descriptors, stamped webhooks and process figures from /proc. A latency
 * measurement starts with a time from nowNs, which webhookRequest embeds in the posted body
 * through eventContent; findEventStamp recovers it from the data that comes back, to be compared
 * with a later nowNs. Failures are reported through return values, as an empty optional, -1 or
 * false, and nothing here throws on bad input by design of its own. The functions share no global
 * state; only LineReader keeps something between calls, its unfinished line.
 */
#include "support.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace loadclient {

// Monotonic time does not jump when the wall clock is set, and processes on one machine read the
// same clock, so a stamp taken in one can be subtracted in another. The value means nothing across
// machines.
std::uint64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint64_t>(ts.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(ts.tv_nsec);
}

sockaddr_in offsetAddress(const sockaddr_in& base, std::uint32_t offset) {
    sockaddr_in address = base;
    address.sin_addr.s_addr = htonl(ntohl(base.sin_addr.s_addr) + offset);
    return address;
}

// Accepts dotted IPv4 text only; a host name is not looked up and gives nullopt.
std::optional<sockaddr_in> parseAddress(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return std::nullopt;
    return address;
}

std::optional<std::vector<sockaddr_in>> parseAddressList(const std::string& hosts, std::uint16_t port) {
    std::vector<sockaddr_in> targets;
    std::size_t start = 0;
    for (;;) {
        std::size_t comma = hosts.find(',', start);
        // For the last entry comma is npos, and substr cuts the oversized length down to the end
        // of the text.
        auto address = parseAddress(hosts.substr(start, comma - start), port);
        if (!address) return std::nullopt;
        targets.push_back(*address);
        if (comma == std::string::npos) return targets;
        start = comma + 1;
    }
}

std::string hostHeader(const sockaddr_in& target) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &target.sin_addr, text, sizeof text);
    return std::string(text) + ":" + std::to_string(ntohs(target.sin_port));
}

// Returns a non-blocking socket whose connection may still be in progress. The caller has to wait
// until it is writable and then check the outcome; on -1, errno tells why and no descriptor is
// left open.
int startConnect(const sockaddr_in& source, const sockaddr_in& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Where available, IP_BIND_ADDRESS_NO_PORT delays the choice of a source port from bind to
    // connect. The kernel can then reuse a port towards a different target instead of reserving it
    // for the source address alone.
    int one = 1;
#ifdef IP_BIND_ADDRESS_NO_PORT
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
#endif
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&source), sizeof source) != 0 ||
        (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0 && errno != EINPROGRESS)) {
        // close may overwrite errno, so the reason for the failed bind or connect is kept across
        // it.
        int saved = errno;
        ::close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

int connectBlocking(const sockaddr_in& target) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, 1 /* TCP_NODELAY */, &one, sizeof one);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Appends the complete lines that have arrived and keeps an unfinished tail in pending_ for the
// next call. False means end of input or an error, but lines may have been added in the same call,
// so handle them before acting on the result.
bool LineReader::readLines(std::vector<std::string>& lines) {
    char buffer[65536];
    for (;;) {
        ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        // recv works only on sockets; for a pipe it fails with ENOTSOCK and plain read takes over,
        // where MSG_DONTWAIT has no counterpart.
        if (n < 0 && errno == ENOTSOCK) n = ::read(fd_, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno == EAGAIN || errno == EWOULDBLOCK;
        }
        if (n == 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t lf; (lf = pending_.find('\n', start)) != std::string::npos; start = lf + 1)
            lines.emplace_back(pending_, start, lf - start);
        // Removes all consumed lines at once, as erasing after each would shift the rest of the
        // buffer every time.
        pending_.erase(0, start);
        // A short read means the input was drained for now, which saves another call.
        if (static_cast<std::size_t>(n) < sizeof buffer) return true;
    }
}

// Continues after partial writes until the line is out. A full non-blocking descriptor is retried
// every 100 microseconds, so this can hold up the caller as long as the reader does not drain it.
bool writeLine(int fd, const std::string& line) {
    std::string text = line + "\n";
    std::string_view rest = text;
    while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN) {
                usleep(100);
                continue;
            }
            return false;
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string eventContent(std::uint32_t seq, std::uint64_t sentNs) {
    return "seq=" + std::to_string(seq) + " t=" + std::to_string(sentNs);
}

// Inverse of eventContent: "seq=7 t=1500" gives 7 and 1500. The text may sit inside a larger
// payload, since the search takes the first "seq=" and the number parsing stops at the first
// non-digit, such as a closing quote.
std::optional<EventStamp> findEventStamp(std::string_view data) {
    std::size_t at = data.find("seq=");
    if (at == std::string_view::npos) return std::nullopt;
    const char* p = data.data() + at + 4;
    const char* end = data.data() + data.size();
    EventStamp stamp{};
    auto seqEnd = std::from_chars(p, end, stamp.seq);
    // The length is checked first, so the three-byte view cannot run past the data.
    if (seqEnd.ec != std::errc{} || end - seqEnd.ptr < 3 || std::string_view(seqEnd.ptr, 3) != " t=") return std::nullopt;
    auto timeEnd = std::from_chars(seqEnd.ptr + 3, end, stamp.sentNs);
    if (timeEnd.ec != std::errc{}) return std::nullopt;
    return stamp;
}

std::string webhookRequest(const std::string& hostHeader, std::uint32_t seq, std::uint64_t sentNs,
                           std::string_view target) {
    // The content goes in without JSON escaping, which holds only while eventContent produces
    // nothing but letters, digits, spaces and equals signs.
    std::string body = R"({"status":"success","took":"12ms","url":"https://ci.example.org/job/1","content":")" +
                       eventContent(seq, sentNs) + "\"}";
    std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: " + hostHeader +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n";
    return request + body;
}

namespace {

struct StatLine {
    int ppid = 0;
    double cpuSeconds = 0;
};

// Gives nullopt when the process is gone or its line is incomplete.
std::optional<StatLine> readStat(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The command name stands in parentheses and may itself contain spaces or parentheses, so
    // fields are counted from the last closing one.
    std::size_t close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(text.substr(close + 2));
    // Fields from the 3rd on: state ppid pgrp session tty tpgid flags minflt
    // cminflt majflt cmajflt utime stime.
    std::string state;
    StatLine stat;
    unsigned long skip = 0, utime = 0, stime = 0;
    fields >> state >> stat.ppid;
    // Skips pgrp to cmajflt. A tpgid of -1 wraps into the unsigned variable without failing the
    // stream.
    for (int i = 0; i < 9; ++i) fields >> skip;
    fields >> utime >> stime;
    if (!fields) return std::nullopt;
    stat.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    return stat;
}

// The second field of statm counts resident pages: 1,000 pages of 4,096 bytes give 4,096,000. An
// unreadable file gives 0.
std::uint64_t readRss(int pid) {
    std::ifstream file("/proc/" + std::to_string(pid) + "/statm");
    std::uint64_t size = 0, resident = 0;
    file >> size >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Finds direct children only, by reading the parent of every numeric entry in /proc; grandchildren
// are not followed.
std::vector<int> childrenOf(int parent) {
    std::vector<int> children;
    DIR* proc = opendir("/proc");
    if (!proc) return children;
    while (dirent* entry = readdir(proc)) {
        int pid = 0;
        auto [p, ec] = std::from_chars(entry->d_name, entry->d_name + std::strlen(entry->d_name), pid);
        if (ec != std::errc{} || *p != '\0') continue;
        if (auto stat = readStat(pid); stat && stat->ppid == parent) children.push_back(pid);
    }
    closedir(proc);
    return children;
}

}  // namespace

// Sums the process and its direct children at this moment. CPU time is cumulative, so usage over a
// period is the difference of two calls, and a child that exits in between drops out of the sum.
// Pages shared between processes count once for each.
ProcessUsage readProcessUsage(int pid) {
    ProcessUsage usage;
    if (pid <= 0) return usage;
    std::vector<int> pids = childrenOf(pid);
    pids.push_back(pid);
    for (int each : pids) {
        auto stat = readStat(each);
        if (!stat) continue;
        usage.cpuSeconds += stat->cpuSeconds;
        usage.rssBytes += readRss(each);
        ++usage.processes;
    }
    return usage;
}

// Covers the threads of the calling process but not its children, so a forked worker has to
// measure itself.
double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace loadclient
