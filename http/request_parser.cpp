#include "http/request_parser.hpp"

#include <cstring>
#include <limits>
#include <string_view>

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

void RequestParser::on_field_impl(http::field name, boost::beast::string_view nameText, boost::beast::string_view value,
                                  boost::beast::error_code&) {
    // The fields of a chunked body's trailer come here too, after the
    // header: none of them counts as one of the header's (a proxy in front
    // checks the header alone).
    if (is_header_done()) return;
    switch (name) {
        case http::field::expect:
            if (boost::beast::iequals(value, "100-continue")) expectsContinue_ = true;
            break;
        case http::field::transfer_encoding: noteCodings(value); break;
        case http::field::origin: origin_.assign(value.data(), value.size()); break;
        case http::field::host: ++hostFields_; break;
        case http::field::cookie:
            if (!cookie_.empty()) cookie_.append("; ");
            cookie_.append(value.data(), value.size());
            break;
        case http::field::authorization:
            ++authorizationFields_;
            authorization_.assign(value.data(), value.size());
            break;
        case http::field::unknown:
            if (boost::beast::iequals(nameText, "X-Hub-Signature-256")) {
                ++hubSignatureFields_;
                hubSignature_.assign(value.data(), value.size());
            }
            if (boost::beast::iequals(nameText, "Last-Event-ID")) lastEventId_.assign(value.data(), value.size());
            if (boost::beast::iequals(nameText, "X-Forwarded-For")) {
                if (!forwardedFor_.empty()) forwardedFor_ += ',';
                forwardedFor_.append(value.data(), value.size());
            }
            for (std::size_t i = 0; i < deliveryIdFieldNames.size(); ++i) {
                if (!boost::beast::iequals(nameText, deliveryIdFieldNames[i])) continue;
                ++deliveryIdFields_[i].count;
                deliveryIdFields_[i].value.assign(value.data(), value.size());
            }
            break;
        default: break;
    }
}

// A field's value is a comma-separated list of codings; empty elements and
// the blanks around each are not codings.
void RequestParser::noteCodings(boost::beast::string_view list) {
    sawTransferEncoding_ = true;
    for (;;) {
        std::size_t comma = list.find(',');
        boost::beast::string_view coding = list.substr(0, comma);
        while (!coding.empty() && (coding.front() == ' ' || coding.front() == '\t')) coding.remove_prefix(1);
        while (!coding.empty() && (coding.back() == ' ' || coding.back() == '\t')) coding.remove_suffix(1);
        if (!coding.empty()) {
            ++codings_;
            lastIsChunked_ = boost::beast::iequals(coding, "chunked");
            if (lastIsChunked_) ++chunkedCodings_;
        }
        if (comma == boost::beast::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
}

// Beast reads a body under any Transfer-Encoding that does not end in
// `chunked` as absent, which would leave the body to be parsed as the next
// request: such a request, or one under HTTP/1.0 (which has no transfer
// codings), is refused before its body is touched.
RequestParser::Framing RequestParser::transferFraming() const {
    if (!sawTransferEncoding_) return Framing::ok;
    if (version_ < 11) return Framing::malformed;
    // Beast's own reading must agree that the body is chunked.
    if (chunkedCodings_ != 1 || !lastIsChunked_ || !chunked()) return Framing::malformed;
    if (codings_ > 1) return Framing::unsupportedCoding;
    return Framing::ok;
}

void RequestParser::on_header_impl(boost::beast::error_code& ec) {
    // HTTP/1.0 had no Host; since 1.1 it names the authority, once.
    if (hostFields_ > 1 || (version_ >= 11 && hostFields_ == 0)) {
        ec = http::error::bad_field;
        return;
    }
    framing_ = transferFraming();
    if (framing_ != Framing::ok) ec = http::error::bad_transfer_encoding;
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

namespace {

// Whether the field at `line` (the start of a header line) has this name.
bool namesField(std::string_view line, std::string_view name) {
    return line.size() > name.size() && line[name.size()] == ':' && boost::beast::iequals(line.substr(0, name.size()), name);
}

}  // namespace

bool disregardLengthBesideTransferEncoding(char* header, std::size_t size) {
    constexpr std::string_view contentLength = "content-length";
    constexpr std::string_view renamed = "Ignored-Length";  // as long, and a field nothing reads
    static_assert(contentLength.size() == renamed.size());

    // Field lines follow the request line; a folded line starts with a blank
    // and so never names a field.
    const std::string_view text(header, size);
    auto forEachField = [&](std::string_view name, auto&& action) {
        for (std::size_t at = text.find('\n'); at != std::string_view::npos; at = text.find('\n', at + 1))
            if (namesField(text.substr(at + 1), name)) action(at + 1);
    };
    bool transferEncoding = false, length = false;
    forEachField("transfer-encoding", [&](std::size_t) { transferEncoding = true; });
    if (transferEncoding) forEachField(contentLength, [&](std::size_t) { length = true; });
    if (!length) return false;
    forEachField(contentLength, [&](std::size_t at) { std::memcpy(header + at, renamed.data(), renamed.size()); });
    return true;
}

bool hasFoldedLine(std::string_view header) {
    for (std::size_t at = header.find('\n'); at != std::string_view::npos; at = header.find('\n', at + 1))
        if (at + 1 < header.size() && (header[at + 1] == ' ' || header[at + 1] == '\t')) return true;
    return false;
}

}  // namespace relay
