#include "redis_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_client.hpp"
#include "tls_certificate.hpp"

namespace testing_support {

namespace {

constexpr const char* redisServerBinary = "/usr/bin/redis-server";

// Lengths count bytes, so an argument may hold spaces or line ends: {"PING"} becomes
// "*1\r\n$4\r\nPING\r\n".
std::string encode(const std::vector<std::string>& args) {
    std::string wire = "*" + std::to_string(args.size()) + "\r\n";
    for (const std::string& arg : args) wire += "$" + std::to_string(arg.size()) + "\r\n" + arg + "\r\n";
    return wire;
}

// One whole reply from `client`: a line, or a bulk string with its line.
std::optional<std::string> readReply(TestClient& client) {
    auto line = client.readUntil("\r\n");
    // "$-1" is the null bulk string, with no data after it. An array reply yields just its count
    // line.
    if (!line || (*line)[0] != '$' || *line == "$-1\r\n") return line;
    std::size_t length = std::stoul(line->substr(1));
    std::string reply = *line;
    // The data may hold CRLF itself, so the length decides: "$5\r\nhello\r\n" is whole at 4 + 5 +
    // 2 = 11 bytes.
    while (reply.size() < line->size() + length + 2) {
        auto more = client.readUntil("\r\n");
        if (!more) return std::nullopt;
        reply += *more;
    }
    return reply;
}

}  // namespace

RedisServer::RedisServer(std::vector<std::string> extraArguments) : extraArguments_(std::move(extraArguments)) {
    // Another process may take the picked port first: then try another.
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
        port_ = freeLoopbackPort();
        // A start that timed out leaves a live child; stop() kills it and resets pid_, which the
        // loop condition needs for another attempt.
        if (!start()) stop();
    }
}

RedisServer::~RedisServer() { stop(); }

bool RedisServer::start() {
    std::vector<std::string> args = {redisServerBinary, "--port", std::to_string(port_), "--bind", "127.0.0.1",
                                     "--save", "", "--appendonly", "no"};
    args.insert(args.end(), extraArguments_.begin(), extraArguments_.end());
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    // A group of its own, whose parent (the test) is outside it: a server the
    // test freezes (SIGSTOP) is then never in a group left orphaned when some
    // other process of the test's group exits, which the kernel answers with
    // SIGHUP and SIGCONT, thawing it behind the test's back.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    bool spawned = ::posix_spawn(&pid_, redisServerBinary, &actions, &attributes, argv.data(), environ) == 0;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (!spawned) {
        pid_ = -1;
        return false;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) != 0) {
            pid_ = -1;
            return false;
        }
        // With requirepass set, NOAUTH is the answer of a server that is up.
        std::optional<std::string> reply = command({"PING"});
        if (reply == "+PONG\r\n" || (reply && reply->starts_with("-NOAUTH"))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void RedisServer::stop() {
    // SIGKILL ends a frozen process too, and the blocking wait makes sure it is gone before
    // restart() binds the port again.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

void RedisServer::freeze() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void RedisServer::thaw() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

bool RedisServer::restart() {
    stop();
    return start();
}

std::optional<std::string> RedisServer::command(const std::vector<std::string>& args) const {
    TestClient client(port_);
    if (!client.connected()) return std::nullopt;
    client.send(encode(args));
    return readReply(client);
}

long RedisServer::publish(std::string_view channel, std::string_view text) const {
    auto reply = command({"PUBLISH", std::string(channel), std::string(text)});
    // An integer reply such as ":2\r\n" gives 2; an error reply or none gives -1.
    if (!reply || (*reply)[0] != ':') return -1;
    return std::stol(reply->substr(1));
}

}  // namespace testing_support
