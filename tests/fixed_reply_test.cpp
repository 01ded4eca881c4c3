// A fixed reply sends the very bytes the connection's serialiser writes for
// the same reply, in every form: HTTP/1.0 and 1.1, closing and persistent,
// with a body and for HEAD, and with the Date given at send time.
#include <gtest/gtest.h>

#include <boost/beast/http/field.hpp>

#include "http/fixed_reply.hpp"

namespace relay {
namespace {

namespace http = boost::beast::http;

// What the connection writes for a built reply: the header, then the body
// unless a HEAD, as the serialiser writes them.
std::string writtenReply(Response response, const ReplyFraming& framing, std::string_view date) {
    finishReply(response, framing, date);
    return serialised(response, framing.headOnly);
}

// Joins the pieces in array order, so a piece out of place fails the comparison as wrong bytes do.
std::string joined(const std::array<boost::asio::const_buffer, 3>& pieces) {
    std::string bytes;
    for (const auto& piece : pieces) bytes.append(static_cast<const char*>(piece.data()), piece.size());
    return bytes;
}

Response withBody(http::status status, std::string body) {
    Response response;
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.set(http::field::access_control_allow_origin, "https://results.example.org");
    response.body() = std::move(body);
    return response;
}

TEST(FixedReply, SendsWhatTheSerialiserWritesInEveryForm) {
    Response noContent;
    noContent.result(http::status::no_content);
    Response notModified;
    notModified.result(http::status::not_modified);
    const Response replies[] = {withBody(http::status::ok, "OK"), withBody(http::status::bad_request, "Bad\n"),
                                noContent, notModified};
    for (const Response& reply : replies) {
        FixedReply fixed(reply);
        for (unsigned version : {10u, 11u})
            for (bool keepAlive : {false, true})
                for (bool headOnly : {false, true})
                    for (std::string_view date : {"Sun, 20 Dec 2026 15:22:09 GMT", "Mon, 01 Feb 2027 00:00:00 GMT"}) {
                        const ReplyFraming framing{.version = version, .keepAlive = keepAlive, .headOnly = headOnly};
                        EXPECT_EQ(joined(fixed.pieces(framing, date)), writtenReply(reply, framing, date))
                            << reply.result_int() << " HTTP/" << version / 10 << "." << version % 10
                            << (keepAlive ? " keep-alive" : " close") << (headOnly ? " HEAD" : "") << " " << date;
                    }
    }
}

}  // namespace
}  // namespace relay
