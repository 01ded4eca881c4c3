#include "service/publishers.hpp"

namespace relay {

boost::asio::awaitable<std::optional<std::string>> LocalPublisher::publish(std::string text) {
    co_await broker_.broadcast(std::move(text));
    co_return std::nullopt;
}

}  // namespace relay
