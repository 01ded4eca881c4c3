// Resident memory of the service per idle open stream. The service's real
// route table, broker and HTTP server run in a child process on an ephemeral
// port (the tests' launcher, with a thread per core); this process opens N
// streams (from several loopback source addresses), waits for every greeting
// and reads the child's RSS before and after.
//
//   stream_memory [streams=5000]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>


#include "base/cpu_count.hpp"
#include "service_process.hpp"

namespace {

long residentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// Opens `count` streams and returns the sockets that got their greeting.
std::vector<int> openStreams(unsigned short port, int count) {
    std::vector<int> sockets;
    const char request[] = "GET /events HTTP/1.1\r\nHost: bench\r\n\r\n";
    for (int i = 0; i < count; ++i) {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in source{};
        source.sin_family = AF_INET;
        source.sin_addr.s_addr = htonl(0x7f000002 + static_cast<uint32_t>(i % 16));  // 127.0.0.2 and on
        ::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
            ::send(fd, request, sizeof request - 1, MSG_NOSIGNAL) <= 0) {
            if (fd >= 0) ::close(fd);
            continue;
        }
        sockets.push_back(fd);
    }
    std::vector<int> greeted;
    for (int fd : sockets) {
        std::string seen;
        char chunk[1024];
        while (seen.find("connected") == std::string::npos) {
            pollfd ready{fd, POLLIN, 0};
            if (::poll(&ready, 1, 5000) != 1) break;
            ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
            if (n <= 0) break;
            seen.append(chunk, static_cast<std::size_t>(n));
        }
        if (seen.find("connected") != std::string::npos) greeted.push_back(fd);
        else ::close(fd);
    }
    return greeted;
}

}  // namespace

int main(int argc, char** argv) {
    int streams = argc > 1 ? std::atoi(argv[1]) : 5000;
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);

    unsigned threads = relay::usableCpuCount();
    testing_support::ServiceProcess service(std::chrono::seconds(30), static_cast<int>(threads));
    if (!service.running()) return 1;
    const pid_t child = service.pid();
    const unsigned short port = service.port();

    // Warm up allocator caches and thread-local pools with a first round.
    for (int fd : openStreams(port, 500)) ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long before = residentKiB(child);
    auto open = openStreams(port, streams);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    long after = residentKiB(child);

    std::printf("streams greeted: %zu of %d\n", open.size(), streams);
    std::printf("service RSS: %ld KiB before, %ld KiB after\n", before, after);
    if (!open.empty())
        std::printf("resident memory per idle stream: %.0f bytes\n", (after - before) * 1024.0 / static_cast<double>(open.size()));
    for (int fd : open) ::close(fd);
    return open.empty() ? 1 : 0;
}
