#pragma once
// The service's event loops: one io_context per thread, each run by a thread
// of its own (the caller's for the first), so that whatever a loop runs
// stays on one thread without a strand or a lock.
#include <cstddef>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include <boost/assert/source_location.hpp>
#include <boost/asio/io_context.hpp>

namespace relay {

class LoopPool {
public:
    // `count` loops, at least one, each with its event queue open at once.
    explicit LoopPool(unsigned count);
    // Stops the loops and waits for the threads it started.
    ~LoopPool();
    LoopPool(const LoopPool&) = delete;
    LoopPool& operator=(const LoopPool&) = delete;

    const std::vector<boost::asio::io_context*>& loops() const { return loops_; }
    boost::asio::io_context& first() const { return *loops_.front(); }

    // Runs the first loop on this thread and every other one on a thread of
    // its own; returns once all of them have been stopped.
    void run();
    // Runs every loop on a thread of its own and returns at once; for a
    // caller that goes on with its own thread, such as a test.
    void start();
    // Stops every loop and waits for the threads that ran them.
    void stop();
    // Has every loop stop once the handlers posted to it so far have run
    // (a few posted later may run too); returns at once.
    // Callable from any thread, a loop's own included (run() then returns
    // once all have stopped).
    void stopAfterQueued();

private:
    void startThreads(std::size_t from);

    std::vector<std::unique_ptr<boost::asio::io_context>> contexts_;
    std::vector<boost::asio::io_context*> loops_;
    std::vector<std::thread> threads_;
};

// Runs `loop` on this thread until it is stopped, waiting for work while it
// has none. Handlers report their failures as values; should one throw all
// the same (memory exhausted, say), the loop logs it and goes on.
void runLoop(boost::asio::io_context& loop);

// The loop a thread runs: its number in its pool (the index into the pool's
// loops(), which every part's per-loop array follows) and its io_context.
struct LoopPlace {
    std::size_t index = 0;
    boost::asio::io_context* context = nullptr;
};

namespace detail {
inline constinit thread_local LoopPlace threadLoop;
[[noreturn, gnu::cold]] void loopCheckFailed(const boost::source_location& where);
}  // namespace detail

// The loop this thread runs, with no context off a loop. A pool's threads
// are numbered as they start; a thread that runs an io_context by hand (a
// test's) is numbered only through a LoopIdentity.
inline const LoopPlace& currentLoop() { return detail::threadLoop; }

// Numbers the running thread as the one that runs `loop`, for as long as it
// lives; the thread's earlier number comes back after it.
class LoopIdentity {
public:
    LoopIdentity(boost::asio::io_context& loop, std::size_t index)
        : before_(std::exchange(detail::threadLoop, LoopPlace{index, &loop})) {}
    ~LoopIdentity() { detail::threadLoop = before_; }
    LoopIdentity(const LoopIdentity&) = delete;
    LoopIdentity& operator=(const LoopIdentity&) = delete;

private:
    LoopPlace before_;
};

// For a function that only `loop`'s own thread may call: aborts with the
// caller's name and file:line (one line on stderr) when another thread
// calls it, in every build. A thread-local load and compare; a loop that no
// pool or LoopIdentity numbered is asked whether it runs on this thread.
inline void assertOnLoop(boost::asio::io_context& loop, boost::source_location where = BOOST_CURRENT_LOCATION) {
    if (detail::threadLoop.context == &loop) [[likely]] return;
    if (loop.get_executor().running_in_this_thread()) return;
    detail::loopCheckFailed(where);
}

// The entry of `entries` (one per loop, in the pool's order) that serves
// `loop`: taken at once by the running thread's number when this thread
// runs `loop`, searched for otherwise (called from elsewhere, or a loop no
// pool numbered). Null when no entry serves it.
template <class Entries, class ContextOf>
auto* entryForLoop(Entries& entries, const boost::asio::execution_context& loop, ContextOf contextOf) {
    const LoopPlace& here = currentLoop();
    if (here.context == &loop && here.index < entries.size() && contextOf(entries[here.index]) == &loop)
        return &entries[here.index];
    for (auto& entry : entries)
        if (contextOf(entry) == &loop) return &entry;
    return static_cast<decltype(&entries[0])>(nullptr);
}

}  // namespace relay
