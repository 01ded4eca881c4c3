#pragma once
// Where the /webhook handler hands a result event: the service puts the
// broker of this process, or the Redis backplane that reaches every
// instance, behind it (service/publishers.hpp).
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/publication.hpp"
#include "base/result.hpp"

namespace relay {

class EventPublisher {
public:
    virtual ~EventPublisher() = default;

    // Hands `text` on for delivery to every stream; returns once it is
    // accepted, or with the reason it was not. With a `deliveryId` (empty
    // for none), a text whose id was accepted within deliveryIdWindow
    // (webhook/delivery_id.hpp) is dropped and answered as a duplicate; a
    // text that was not accepted leaves its id free for the next attempt.
    virtual boost::asio::awaitable<Result<Publication>> publish(std::string text, std::string deliveryId) = 0;
};

}  // namespace relay
