#pragma once
// Where the /webhook handler hands a result event: the service puts the
// broker of this process, or the Redis backplane that reaches every
// instance, behind it (service/publishers.hpp).
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace relay {

class EventPublisher {
public:
    virtual ~EventPublisher() = default;

    // Hands `text` on for delivery to every stream; returns once it is
    // accepted (nullopt) or with the failure's description.
    virtual boost::asio::awaitable<std::optional<std::string>> publish(std::string text) = 0;
};

}  // namespace relay
