/*
 * Turns a response, perhaps half built, into a plain-text error in place, leaving the length for
 * finishReply to declare from the final body.
 */
#include "http/error_reply.hpp"

namespace relay {

namespace http = boost::beast::http;

void writeErrorReply(Response& response, http::status status, std::string_view text) {
    response.erase(http::field::content_length);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set("X-Content-Type-Options", "nosniff");
    response.result(status);
    std::string& body = response.body();
    body.assign(text);
    body.push_back('\n');
}

}  // namespace relay
