#pragma once
// What an exception that escaped a task says of itself, for the one log line
// that reports it: the coroutines here fail by value, so whatever is thrown
// past them (allocation failure, a bug) is only described and logged.
#include <exception>
#include <string>

namespace relay {

// The exception's what(), or "unknown error" for one that is not a
// std::exception. `failure` must hold an exception.
inline std::string describeFailure(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& error) {
        return error.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace relay
