#include "service/publishers.hpp"

namespace relay {

boost::asio::awaitable<Result<>> LocalPublisher::publish(std::string text) {
    co_await broker_.broadcast(std::move(text));
    co_return Result<>();
}

boost::asio::awaitable<Result<>> BackplanePublisher::publish(std::string text) {
    Result<> published = co_await backplane_.publish(std::move(text));
    co_return published;
}

}  // namespace relay
