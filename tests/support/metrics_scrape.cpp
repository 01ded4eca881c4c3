/*
 * Fetches the admin port's metrics over a raw client connection and turns the text into a map, and
 * separately runs promtool over such text. A scrape goes from adminGet through a status check to
 * parseSamples, and a failed request ends as an empty map. promtoolCheck looks promtool up in PATH
 * itself, hands it the text in one in-memory file and reads what it printed from another.
 */
#include "metrics_scrape.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string_view>

#include "test_client.hpp"

namespace testing_support {

std::map<std::string, double> parseSamples(const std::string& exposition) {
    std::map<std::string, double> samples;
    std::istringstream lines(exposition);
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        // The last space splits, since label values may hold spaces: `a{b="c d"} 3` gives the key
        // `a{b="c d"}` and the value 3.
        std::size_t space = line.rfind(' ');
        if (space == std::string::npos) continue;
        // A series that appears twice keeps its last value, and a value that is no number reads as
        // 0.
        samples[line.substr(0, space)] = std::strtod(line.c_str() + space + 1, nullptr);
    }
    return samples;
}

std::optional<Reply> adminGet(unsigned short port, const std::string& path, const char* address) {
    TestClient client(port, address);
    if (!client.connected()) return std::nullopt;
    client.send("GET " + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    return client.readReply();
}

std::map<std::string, double> scrape(unsigned short port) {
    std::optional<Reply> reply = adminGet(port, "/metrics");
    if (!reply || reply->status != 200) return {};
    return parseSamples(reply->body);
}

namespace {

std::optional<std::string> findInPath(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::istringstream directories(path ? path : "");
    for (std::string directory; std::getline(directories, directory, ':');) {
        std::string candidate = directory + "/" + std::string(name);
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
}

std::string readAll(int fd) {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        // The child wrote through a duplicate of this descriptor, which shares its file offset, so
        // a plain read would start at the end and find nothing. Reading at explicit positions
        // starts from byte 0.
        ssize_t n = ::pread(fd, chunk, sizeof chunk, at);
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace

bool promtoolFound() { return findInPath("promtool").has_value(); }

bool underCi() {
    const char* ci = std::getenv("CI");
    return ci && std::string_view(ci) != "" && std::string_view(ci) != "false";
}

relay::Result<> promtoolCheck(const std::string& exposition) {
    std::optional<std::string> promtool = findInPath("promtool");
    if (!promtool) return relay::fail("promtool not found");
    // The exposition goes in on standard input and the verdict comes out
    // in memory, so that no file is left behind.
    int input = ::memfd_create("exposition", MFD_CLOEXEC);
    int output = ::memfd_create("promtool-output", MFD_CLOEXEC);
    // pwrite leaves the offset at 0, where promtool starts reading through its duplicate.
    if (input < 0 || output < 0 ||
        ::pwrite(input, exposition.data(), exposition.size(), 0) != static_cast<ssize_t>(exposition.size()))
        return relay::fail("memfd for promtool");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
    char* argv[] = {promtool->data(), const_cast<char*>("check"), const_cast<char*>("metrics"), nullptr};
    pid_t pid = -1;
    int spawned = ::posix_spawn(&pid, promtool->c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The output sits in memory, not in a pipe, so promtool cannot block on a full one while this
    // waits for it to end.
    if (spawned == 0) ::waitpid(pid, &status, 0);
    std::string said = readAll(output);
    ::close(input);
    ::close(output);
    if (spawned != 0) return relay::fail("promtool could not be started");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return relay::fail("promtool: " + said);
    return {};
}

}  // namespace testing_support
