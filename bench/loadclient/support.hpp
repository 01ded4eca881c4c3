#pragma once
// Small pieces shared by the coordinator and its stream workers: the clock,
// socket set-up, the line protocol on the pipes between them, the event text
// that carries a sequence number and a send time, and the server's resource
// use read from /proc.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <netinet/in.h>

namespace loadclient {

// CLOCK_MONOTONIC is one clock for every process of the machine, so a time
// taken by the poster can be compared with a receipt time in another process.
std::uint64_t nowNs();

// `base` + `offset` in the last octets: from base 127.0.0.2, sources
// 127.0.0.2, 127.0.0.3, ...
sockaddr_in offsetAddress(const sockaddr_in& base, std::uint32_t offset);
std::optional<sockaddr_in> parseAddress(const std::string& host, std::uint16_t port);
// "A" or "A,B,C": one or more IPv4 targets on one port; nullopt if any of
// them is not an address (or the list is empty).
std::optional<std::vector<sockaddr_in>> parseAddressList(const std::string& hosts, std::uint16_t port);
// "host:port" for the Host header of requests to `target`.
std::string hostHeader(const sockaddr_in& target);

// A non-blocking TCP socket bound to `source` (port chosen at connect time,
// so that each source address has its own ephemeral port range towards the
// target) with a connect under way. Returns -1 with errno set on failure.
int startConnect(const sockaddr_in& source, const sockaddr_in& target);

// A blocking, connected socket from the default source; -1 on failure.
int connectBlocking(const sockaddr_in& target);

// Reads whole lines from a pipe or socket without blocking past what is there.
class LineReader {
public:
    explicit LineReader(int fd) : fd_(fd) {}
    // Appends complete lines to `lines`; false once the other end closed.
    bool readLines(std::vector<std::string>& lines);
    int fd() const { return fd_; }

private:
    int fd_;
    std::string pending_;
};

bool writeLine(int fd, const std::string& line);

// Content text of a posted event: "seq=<n> t=<monotonic ns>". Digits, '='
// and spaces pass unchanged through every JSON encoder on the way.
std::string eventContent(std::uint32_t seq, std::uint64_t sentNs);
struct EventStamp {
    std::uint32_t seq;
    std::uint64_t sentNs;
};
// Finds the stamp anywhere in an event's data.
std::optional<EventStamp> findEventStamp(std::string_view data);

// The webhook request for one event, HTTP/1.1 keep-alive.
std::string webhookRequest(const std::string& hostHeader, std::uint32_t seq, std::uint64_t sentNs,
                           std::string_view target = "/webhook");

// Resident memory and CPU time of a server process together with its direct
// children (nginx's workers), read from /proc.
struct ProcessUsage {
    std::uint64_t rssBytes = 0;
    double cpuSeconds = 0;
    int processes = 0;
};
ProcessUsage readProcessUsage(int pid);

double processCpuSeconds();  // this process, user + system

}  // namespace loadclient
