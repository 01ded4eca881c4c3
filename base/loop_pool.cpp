#include "base/loop_pool.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/failure_text.hpp"
#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;

LoopPool::LoopPool(unsigned count) {
    for (unsigned i = 0; i < std::max(1u, count); ++i) {
        contexts_.push_back(std::make_unique<asio::io_context>(1));
        loops_.push_back(contexts_.back().get());
        // Opens the loop's event queue (epoll and its wake-up descriptors)
        // now rather than at its first connection, so that the process's
        // descriptor count is settled from the start.
        asio::steady_timer opensTheEventQueue(*loops_.back());
    }
}

LoopPool::~LoopPool() { stop(); }

void LoopPool::run() {
    startThreads(1);
    LoopIdentity identity(first(), 0);
    runLoop(first());
    stop();
}

void LoopPool::start() { startThreads(0); }

// The first loop stops last, once every other one has: run() stops the
// others at once when the first returns, queued handlers or not. The others
// are told only from a handler on the first loop, behind what was queued on
// it: a handler posted from a loop's own thread may be overtaken by one
// posted from another thread meanwhile.
void LoopPool::stopAfterQueued() {
    asio::io_context* first = loops_.front();
    std::vector<asio::io_context*> others(loops_.begin() + 1, loops_.end());
    asio::post(*first, [first, others] {
        if (others.empty()) return first->stop();
        auto othersLeft = std::make_shared<std::atomic<std::size_t>>(others.size());
        for (asio::io_context* loop : others) {
            asio::post(*loop, [first, loop, othersLeft] {
                loop->stop();
                if (othersLeft->fetch_sub(1) == 1) asio::post(*first, [first] { first->stop(); });
            });
        }
    });
}

void LoopPool::stop() {
    for (asio::io_context* loop : loops_) loop->stop();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
}

void LoopPool::startThreads(std::size_t from) {
    for (std::size_t i = from; i < loops_.size(); ++i)
        threads_.emplace_back([loop = loops_[i], i] {
            LoopIdentity identity(*loop, i);
            runLoop(*loop);
        });
}

void runLoop(asio::io_context& loop) {
    // A loop with no connection yet must wait for one, not return.
    auto keepRunning = asio::make_work_guard(loop);
    LogGathering lines(loop);
    for (;;) {
        try {
            loop.run();
            return;
        } catch (...) {
            logPrintf(LogLevel::error, "internal error: %s", describeFailure(std::current_exception()).c_str());
        }
    }
}

// Written straight to stderr in one write, not through the log: the process
// ends at once, before the log's writer could take the line.
void detail::loopCheckFailed(const boost::source_location& where) {
    char line[512];
    int length = std::snprintf(line, sizeof line, "%s:%u: %s called off its event loop\n", where.file_name(),
                               static_cast<unsigned>(where.line()), where.function_name());
    if (length > 0) {
        std::size_t size = std::min(static_cast<std::size_t>(length), sizeof line - 1);
        line[size - 1] = '\n';
        [[maybe_unused]] ssize_t written = ::write(2, line, size);
    }
    std::abort();
}

}  // namespace relay
