#pragma once
// A request parser on Beast's basic_parser that keeps only what the service
// looks at: method, target, version, whether the client expects
// "100 Continue", the Origin, Authorization, X-Hub-Signature-256 and
// Last-Event-ID fields (the last of each when repeated), every
// X-Forwarded-For field, joined, the Cookie fields (all of them, joined), and
// the fields that name a webhook's delivery (each with how often it came).
// Every other field
// is parsed and checked by Beast but not stored, so no header of any length
// can hit the 16-bit field size limit of beast::http::basic_fields, and
// headers cost no allocation. Body bytes go to
// a caller-supplied string up to a bound, or are counted and dropped.
//
// Framing is strict, so that no body can be read as a request: Beast refuses
// a Content-Length that is not a decimal, several that differ, and a space
// before a field's colon; this parser adds that a Transfer-Encoding must be
// one `chunked`, last and only once, and only under HTTP/1.1.
//
// The head is strict too, so that a proxy in front reads it as the service
// does: an HTTP/1.1 request has exactly one Host field, any request at most
// one (a failed parse, answered 400), and the connection refuses a field
// folded onto the next line (hasFoldedLine). A proof field that comes more
// than once is counted, for the webhook to refuse: a proxy that checks the
// first and a service that takes the last would disagree. Fields of a
// chunked body's trailer are parsed but not kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/beast/http/basic_parser.hpp>

#include "http/delivery_id_fields.hpp"

namespace relay {

class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    RequestParser();

    boost::beast::http::verb verb() const { return verb_; }
    const std::string& method() const { return method_; }
    const std::string& target() const { return target_; }
    unsigned version() const { return version_; }
    bool expectsContinue() const { return expectsContinue_; }
    const std::string& origin() const { return origin_; }
    const std::string& authorization() const { return authorization_; }
    const std::string& hubSignature() const { return hubSignature_; }
    const std::string& lastEventId() const { return lastEventId_; }
    // Every X-Forwarded-For field's value in order, joined with commas.
    const std::string& forwardedFor() const { return forwardedFor_; }
    // Every Cookie field, joined with "; " as one field would carry them (a
    // proxy from HTTP/2 may send one field per cookie).
    const std::string& cookie() const { return cookie_; }
    // How many Authorization and X-Hub-Signature-256 fields came.
    unsigned authorizationFields() const { return authorizationFields_; }
    unsigned hubSignatureFields() const { return hubSignatureFields_; }
    // Each of deliveryIdFieldNames, in that order.
    const DeliveryIdFields& deliveryIdFields() const { return deliveryIdFields_; }

    // Where body bytes go from now on: appended to `sink` until it would
    // hold more than `limit` bytes (then the parse fails with body_limit),
    // or, with a null sink, dropped and counted.
    void setBodySink(std::string* sink, std::size_t limit);
    std::uint64_t droppedBodyBytes() const { return dropped_; }

    // After a failed parse: whether the Transfer-Encoding was refused only for
    // naming a coding the service does not decode (say "gzip, chunked").
    bool unsupportedCoding() const { return framing_ == Framing::unsupportedCoding; }

private:
    void on_request_impl(boost::beast::http::verb method, boost::beast::string_view methodText,
                         boost::beast::string_view target, int version, boost::beast::error_code& ec) override;
    void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                       boost::beast::error_code& ec) override;
    void on_header_impl(boost::beast::error_code& ec) override;
    void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
    std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override;
    void on_finish_impl(boost::beast::error_code&) override {}

    std::size_t takeBody(boost::beast::string_view body, boost::beast::error_code& ec);
    void noteCodings(boost::beast::string_view list);

    enum class Framing : unsigned char { ok, malformed, unsupportedCoding };
    Framing transferFraming() const;

    boost::beast::http::verb verb_ = boost::beast::http::verb::unknown;
    std::string method_;
    std::string target_;
    unsigned version_ = 11;
    bool expectsContinue_ = false;
    std::string origin_;
    std::string authorization_;
    std::string hubSignature_;
    std::string lastEventId_;
    std::string forwardedFor_;
    std::string cookie_;
    unsigned authorizationFields_ = 0;
    unsigned hubSignatureFields_ = 0;
    DeliveryIdFields deliveryIdFields_;
    unsigned hostFields_ = 0;
    std::string* sink_ = nullptr;
    std::size_t sinkLimit_ = 0;
    std::uint64_t dropped_ = 0;

    // The transfer codings named by all Transfer-Encoding fields, in order.
    bool sawTransferEncoding_ = false;
    unsigned codings_ = 0;
    unsigned chunkedCodings_ = 0;
    bool lastIsChunked_ = false;
    Framing framing_ = Framing::ok;
};

// A request with both Transfer-Encoding and Content-Length is framed by the
// Transfer-Encoding alone. Beast refuses the pair, so the Content-Length
// fields of such a header are renamed in place (to a field nothing reads)
// before it is parsed. `header` is a whole header, request line to blank
// line, in which every line ends in CR LF as the parser demands. Returns
// whether it renamed any; such a connection closes after its reply, since a
// sender that framed it by its length disagrees on where the next request
// starts.
bool disregardLengthBesideTransferEncoding(char* header, std::size_t size);

// Whether a line of `header` (request line to blank line) after the first
// starts with a blank: a field value folded onto the next line (obs-fold),
// or a blank before the first field. Beast would join a fold to the value
// before it, where another reader may take it for a field of its own.
bool hasFoldedLine(std::string_view header);

}  // namespace relay
