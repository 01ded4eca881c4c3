#pragma once
// Where the /webhook handler hands a result event when it is not broadcast
// in this process alone.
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
