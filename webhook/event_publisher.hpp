#pragma once
// Where the /webhook handler hands a result event: the service puts the
// broker of this process, or the Redis backplane that reaches every
// instance, behind it (service/publishers.hpp).
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/result.hpp"

namespace relay {

class EventPublisher {
public:
    virtual ~EventPublisher() = default;

    // Hands `text` on for delivery to every stream; returns once it is
    // accepted, or with the reason it was not.
    virtual boost::asio::awaitable<Result<>> publish(std::string text) = 0;
};

}  // namespace relay
