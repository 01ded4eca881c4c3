/*
 * Renders a reply to bytes ahead of time, once per HTTP version and keep-alive choice, so that
 * sending it only splices in the current date. The constructor passes copies through finishReply
 * and serialised with a placeholder date and notes where the date and the head end; pieces then
 * returns buffers around the caller's date. These point into the FixedReply and the date, so both
 * must outlive the write.
 */
#include "http/fixed_reply.hpp"

#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/serializer.hpp>

namespace relay {

namespace http = boost::beast::http;

namespace {

// Same length as any Date the service writes; it is only searched for.
constexpr std::string_view placeholderDate = "Thu, 01 Jan 1970 00:00:00 GMT";

// 1.0 closing is 0, 1.0 kept open 1, 1.1 closing 2, 1.1 kept open 3.
std::size_t formIndex(unsigned version, bool keepAlive) { return (version >= 11 ? 2 : 0) + (keepAlive ? 1 : 0); }

}  // namespace

void finishReply(Response& response, const ReplyFraming& framing, std::string_view date) {
    // The version goes first, since keep_alive chooses the Connection header by it.
    response.version(framing.version);
    response.keep_alive(framing.keepAlive);
    response.set(http::field::date, date);
    response.prepare_payload();
    // For an empty body prepare_payload declares a length of 0, which a 204 must not carry and
    // which in a 304 would misstate the size of the resource.
    if (response.result() == http::status::no_content || response.result() == http::status::not_modified)
        response.erase(http::field::content_length);
}

FixedReply::FixedReply(const Response& reply) : status_(reply.result_int()) {
    for (unsigned version : {10u, 11u})
        for (bool keepAlive : {false, true}) forms_[formIndex(version, keepAlive)] = serialise(reply, version, keepAlive);
}

std::string serialised(Response& finished, bool headOnly) {
    http::response_serializer<http::string_body> serializer(finished);
    // When split, the header comes out on its own, so the loop can stop before any body byte.
    serializer.split(headOnly);
    std::string bytes;
    boost::beast::error_code ec;
    while (!ec && !(headOnly ? serializer.is_header_done() : serializer.is_done())) {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            for (auto buffer : boost::beast::buffers_range_ref(buffers))
                bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
            // Without this, next would offer the same bytes again.
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    return bytes;
}

FixedReply::Form FixedReply::serialise(Response reply, unsigned version, bool keepAlive) {
    // The whole reply; a HEAD is sent its header alone, cut at headEnd.
    finishReply(reply, {.version = version, .keepAlive = keepAlive, .headOnly = false}, placeholderDate);
    Form form;
    form.bytes = serialised(reply, false);
    // The first blank line ends the head, even if the body holds another; found at 120, it gives
    // 124.
    form.headEnd = form.bytes.find("\r\n\r\n") + 4;
    std::string_view head(form.bytes.data(), form.headEnd);
    // Searched in the head alone, so the same text in a body is never taken for the date.
    form.dateAt = head.find(placeholderDate);
    form.dateEnd = form.dateAt + placeholderDate.size();
    return form;
}

std::array<boost::asio::const_buffer, 3> FixedReply::pieces(const ReplyFraming& framing, std::string_view date) const {
    const Form& form = forms_[formIndex(framing.version, framing.keepAlive)];
    const char* bytes = form.bytes.data();
    // With dateEnd 69, headEnd 124 and 130 bytes in all, the last piece is 55 bytes for a HEAD and
    // 61 otherwise.
    std::size_t end = framing.headOnly ? form.headEnd : form.bytes.size();
    return {boost::asio::buffer(bytes, form.dateAt), boost::asio::buffer(date.data(), date.size()),
            boost::asio::buffer(bytes + form.dateEnd, end - form.dateEnd)};
}

}  // namespace relay
