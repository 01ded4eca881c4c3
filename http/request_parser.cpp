#include "http/request_parser.hpp"

#include <limits>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>

namespace relay {

namespace http = boost::beast::http;

RequestParser::RequestParser() {
    // The connection bounds the header itself (an exact byte count) and each
    // handler bounds the body it reads, so Beast's own limits are lifted.
    header_limit(std::numeric_limits<std::uint32_t>::max());
    body_limit(boost::none);
}

void RequestParser::setBodySink(std::string* sink, std::size_t limit) {
    sink_ = sink;
    sinkLimit_ = limit;
}

void RequestParser::on_request_impl(http::verb method, boost::beast::string_view methodText, boost::beast::string_view target,
                                    int version, boost::beast::error_code&) {
    verb_ = method;
    method_.assign(methodText.data(), methodText.size());
    target_.assign(target.data(), target.size());
    version_ = static_cast<unsigned>(version);
}

void RequestParser::on_field_impl(http::field name, boost::beast::string_view, boost::beast::string_view value,
                                  boost::beast::error_code&) {
    if (name == http::field::expect && boost::beast::iequals(value, "100-continue")) expectsContinue_ = true;
}

std::size_t RequestParser::on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) {
    return takeBody(body, ec);
}

std::size_t RequestParser::on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) {
    return takeBody(body, ec);
}

std::size_t RequestParser::takeBody(boost::beast::string_view body, boost::beast::error_code& ec) {
    if (sink_ == nullptr) {
        dropped_ += body.size();
        return body.size();
    }
    if (body.size() > sinkLimit_ - sink_->size()) {
        ec = http::error::body_limit;
        return 0;
    }
    sink_->append(body.data(), body.size());
    return body.size();
}

}  // namespace relay
