/*
 * Serialises a reply up front in four forms, then answers from slices of them. The constructor
 * puts each form through finishReply with a placeholder date and records where that date lies.
 * pieces() picks a form and returns views around the gap, so both the FixedReply and the caller's
 * date must outlive the write.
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

// HTTP/1.0 closing gives 0 and HTTP/1.1 persistent gives 2 + 1 = 3, the last slot.
std::size_t formIndex(unsigned version, bool keepAlive) { return (version >= 11 ? 2 : 0) + (keepAlive ? 1 : 0); }

}  // namespace

void finishReply(Response& response, unsigned version, bool keepAlive, std::string_view date) {
    response.version(version);
    response.keep_alive(keepAlive);
    response.set(http::field::date, date);
    // Comes before the erase below because it declares a length even for an empty body: a 204
    // would otherwise carry "Content-Length: 0".
    response.prepare_payload();
    if (response.result() == http::status::no_content || response.result() == http::status::not_modified)
        response.erase(http::field::content_length);
}

FixedReply::FixedReply(const Response& reply) : status_(reply.result_int()) {
    for (unsigned version : {10u, 11u})
        for (bool keepAlive : {false, true}) forms_[formIndex(version, keepAlive)] = serialise(reply, version, keepAlive);
}

FixedReply::Form FixedReply::serialise(Response reply, unsigned version, bool keepAlive) {
    finishReply(reply, version, keepAlive, placeholderDate);
    Form form;
    http::response_serializer<http::string_body> serializer(reply);
    boost::beast::error_code ec;
    while (!ec && !serializer.is_done()) {
        serializer.next(ec, [&](boost::beast::error_code&, const auto& buffers) {
            for (auto buffer : boost::beast::buffers_range_ref(buffers))
                form.bytes.append(static_cast<const char*>(buffer.data()), buffer.size());
            serializer.consume(boost::beast::buffer_bytes(buffers));
        });
    }
    // The 4 counts the blank line in, so without a body headEnd equals bytes.size().
    form.headEnd = form.bytes.find("\r\n\r\n") + 4;
    std::string_view head(form.bytes.data(), form.headEnd);
    form.dateAt = head.find(placeholderDate);
    form.dateEnd = form.dateAt + placeholderDate.size();
    return form;
}

std::array<boost::asio::const_buffer, 3> FixedReply::pieces(unsigned version, bool keepAlive, bool headOnly,
                                                            std::string_view date) const {
    const Form& form = forms_[formIndex(version, keepAlive)];
    const char* bytes = form.bytes.data();
    std::size_t end = headOnly ? form.headEnd : form.bytes.size();
    // With the 29-character date at offset 60, the last piece starts at byte 89; for HEAD it stops
    // at headEnd, yet the declared length still counts the body.
    return {boost::asio::buffer(bytes, form.dateAt), boost::asio::buffer(date.data(), date.size()),
            boost::asio::buffer(bytes + form.dateEnd, end - form.dateEnd)};
}

}  // namespace relay
