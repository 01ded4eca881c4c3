/*
 * Spawns the built service with its standard error and standard output sent to two log files, then
 * follows it by polling waitpid and reading the captured log. Readiness is judged from the process
 * state, the log text and a trial connection together. Once waitForExit() has collected the child
 * it clears pid_, so that the destructor does not signal a PID the system may have reused.
 */
#include "service_binary.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "test_client.hpp"

#ifndef SERVICE_BINARY
#error "SERVICE_BINARY must name the built service"
#endif

namespace testing_support {

ServiceBinary::ServiceBinary(const std::vector<std::string>& environment, const std::vector<std::string>& arguments) {
    // The first entry of a name wins: given ones go first.
    std::vector<char*> envp;
    // Only pointers are stored, so the strings must stay in place until the spawn call returns.
    for (const std::string& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    for (char** entry = environ; *entry; ++entry) envp.push_back(*entry);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, log_.descriptor(), STDERR_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output_.descriptor(), STDOUT_FILENO);
    std::vector<char*> argv = {const_cast<char*>(SERVICE_BINARY)};
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    // A failed spawn leaves the PID unspecified, so it is set to the value that means no child.
    if (::posix_spawn(&pid_, SERVICE_BINARY, &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
}

ServiceBinary::~ServiceBinary() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

bool ServiceBinary::waitUntilServing(std::chrono::milliseconds timeout, const char* address) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        // Serving means this process has logged its start and still runs:
        // anything else answering on the port does not count.
        if (pid_ <= 0 || ::waitpid(pid_, nullptr, WNOHANG) != 0) return false;
        if (log().find("starting on") != std::string::npos && TestClient(servicePort, address).connected()) {
            // The connection may have reached another process that holds the port. The pause gives
            // this one time to fail its own listen, which then shows as an exit or a "listen tcp"
            // line.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            return ::waitpid(pid_, nullptr, WNOHANG) == 0 && log().find("listen tcp") == std::string::npos;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

std::optional<int> ServiceBinary::waitForExit(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // A signal's end is told apart from an ordinary status: SIGKILL gives 128 + 9 = 137.
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace testing_support
