#pragma once
// How every part reports a failure: a Result holds either the value or a
// Failure, whose text is the description for the log. Nothing is thrown
// across the parts; a caller tests the Result and answers on the spot.
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/assert/source_location.hpp>
#include <boost/system/result.hpp>

namespace relay {

// A failure's description. Made only by fail(), so that a Result<std::string>
// can never take a failure's text for its value or the other way round.
class Failure {
public:
    Failure() = default;  // what Result::error() gives when there is none
    const std::string& text() const { return text_; }

private:
    explicit Failure(std::string text) : text_(std::move(text)) {}
    friend Failure fail(std::string text);

    std::string text_;
};

inline Failure fail(std::string text) { return Failure(std::move(text)); }

template <class T = void>
using Result = boost::system::result<T, Failure>;

// Only reached through Result::value() on a failure, which is a bug.
[[noreturn]] inline void throw_exception_from_error(const Failure& failure, const boost::source_location&) {
    throw std::logic_error(failure.text());
}

}  // namespace relay
