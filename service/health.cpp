/*
 * Answers the health route with a fixed 200 reply, without looking at the request.
 */
#include "service/health.hpp"

#include <boost/beast/http/field.hpp>

#include "http/fixed_reply.hpp"

namespace relay {

namespace {

Response healthReply() {
    Response response;
    response.result(boost::beast::http::status::ok);
    response.set(boost::beast::http::field::content_type, "text/plain; charset=utf-8");
    response.body() = "OK";
    return response;
}

}  // namespace

boost::asio::awaitable<void> healthHandler(Exchange& exchange) {
    // Built once, on the first call; later calls on any thread share it.
    static const FixedReply ok(healthReply());
    exchange.replyWith(ok);
    co_return;
}

}  // namespace relay
