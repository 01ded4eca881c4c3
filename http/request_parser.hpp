#pragma once
// A request parser on Beast's basic_parser that keeps only what the service
// looks at: method, target, version and whether the client expects
// "100 Continue". Every other field is parsed and checked by Beast but not
// stored, so no header of any length can hit the 16-bit field size limit of
// beast::http::basic_fields, and headers cost no allocation. Body bytes go to
// a caller-supplied string up to a bound, or are counted and dropped.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

namespace relay {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    boost::beast::http::verb verb() const { return verb_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    unsigned version() const { return version_; }
    bool expectsContinue() const { return expectsContinue_; }

    // Where body bytes go from now on: appended to `sink` until it would
    // hold more than `limit` bytes (then the parse fails with body_limit),
    // or, with a null sink, dropped and counted.
    void setBodySink(std::string* sink, std::size_t limit);
    std::uint64_t droppedBodyBytes() const { return dropped_; }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    std::size_t takeBody(boost::beast::string_view body, boost::beast::error_code& ec);

    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    std::string method_;
    std::string target_;
    unsigned version_ = 11;
    bool expectsContinue_ = false;
    std::string* sink_ = nullptr;
    std::size_t sinkLimit_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace relay
