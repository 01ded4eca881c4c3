#include "service/health.hpp"

#include <boost/beast/http/field.hpp>

namespace relay {

boost::asio::awaitable<void> healthHandler(Exchange& exchange) {
    Response& response = exchange.response();
    response.result(boost::beast::http::status::ok);
    response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "OK";
    co_return;
}

}  // namespace relay
