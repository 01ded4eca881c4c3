#pragma once
// The service's event loops: one io_context per thread, each run by a thread
// of its own (the caller's for the first), so that whatever a loop runs
// stays on one thread without a strand or a lock.
#include <memory>
#include <thread>
#include <vector>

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

}  // namespace relay
