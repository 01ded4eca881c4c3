#pragma once
// Waiting for a condition another thread or process makes true: the
// predicate is asked again after each short pause until it holds or the
// timeout passes. The answer is whether it came true, for the test to
// assert with whatever detail it has at hand.

#include <chrono>
#include <thread>

namespace testing_support {

template <class Predicate>
bool eventually(Predicate holds, std::chrono::milliseconds timeout,
                std::chrono::milliseconds pause = std::chrono::milliseconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!holds()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pause);
    }
    return true;
}

}  // namespace testing_support
