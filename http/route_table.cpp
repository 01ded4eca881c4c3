#include "http/route_table.hpp"

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>

#include "http/error_reply.hpp"

namespace relay {

namespace asio = boost::asio;
namespace http = boost::beast::http;

namespace {

// Hands each segment of an absolute path to `step` in order ("/a/b": "a",
// "b"; "/a/": "a", ""), with whether it is the last, until `step` returns
// false; returns whether every step did. No allocation.
template <class Step>
bool everySegment(std::string_view path, Step step) {
    if (path.empty() || path.front() != '/') return true;
    path.remove_prefix(1);
    for (;;) {
        std::size_t slash = path.find('/');
        bool last = slash == std::string_view::npos;
        if (!step(path.substr(0, slash), last)) return false;
        if (last) return true;
        path.remove_prefix(slash + 1);
    }
}

// Splits "/a/b" into {"a", "b"} and "/a/" into {"a", ""}.
std::vector<std::string_view> rawSegments(std::string_view path) {
    std::vector<std::string_view> segments;
    everySegment(path, [&](std::string_view segment, bool) {
        segments.push_back(segment);
        return true;
    });
    return segments;
}

void writeRedirect(Response& response, const std::string& location, bool withBody) {
    response.result(http::status::moved_permanently);
    response.set(http::field::location, location);
    if (!withBody) return;
    // The same short note as browsers show for any redirect; the location is
    // already percent-encoded, so only markup characters need care.
    std::string escaped;
    for (char c : location) {
        switch (c) {
            case '<': escaped += "&lt;"; break;
            case '>': escaped += "&gt;"; break;
            case '&': escaped += "&amp;"; break;
            case '"': escaped += "&#34;"; break;
            case '\'': escaped += "&#39;"; break;
            default: escaped.push_back(c);
        }
    }
    response.set(http::field::content_type, "text/html; charset=utf-8");
    response.body() = "<a href=\"" + escaped + "\">Moved Permanently</a>.\n\n";
}

// The reply is already in the response.
asio::awaitable<void> replied() { co_return; }

}  // namespace

std::optional<RequestTarget> splitTarget(std::string_view target) {
    if (target.empty()) return std::nullopt;
    if (target.front() == '/') {
        std::size_t question = target.find('?');
        if (question == std::string_view::npos) return RequestTarget{target, std::nullopt};
        return RequestTarget{target.substr(0, question), target.substr(question + 1)};
    }
    // Absolute form, as a proxy would send it: only its path and query count.
    auto uri = boost::urls::parse_absolute_uri(target);
    if (!uri) return std::nullopt;
    std::string_view path = uri->encoded_path();
    if (path.empty()) path = "/";
    std::optional<std::string_view> query;
    if (uri->has_query()) query = uri->encoded_query();
    return RequestTarget{path, query};
}

bool isCleanPath(std::string_view path) {
    return everySegment(path, [](std::string_view segment, bool last) {
        return !(segment.empty() && !last) && segment != "." && segment != "..";
    });
}

std::string cleanPath(std::string_view path) {
    auto segments = rawSegments(path);
    std::vector<std::string_view> kept;
    for (auto segment : segments) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(segment);
    }
    std::string cleaned;
    for (auto segment : kept) {
        cleaned.push_back('/');
        cleaned.append(segment);
    }
    // A slash at the end of the path as sent stays; so does the root.
    if (cleaned.empty() || (path.size() > 1 && path.back() == '/')) cleaned.push_back('/');
    return cleaned;
}

std::optional<std::vector<std::string>> decodeSegments(std::string_view path) {
    std::vector<std::string> decoded;
    for (auto segment : rawSegments(path)) {
        auto checked = boost::urls::make_pct_string_view(segment);
        if (!checked) return std::nullopt;
        decoded.push_back(checked->decode());
    }
    return decoded;
}

void RouteTable::add(std::string path, Handler handler) {
    std::vector<std::string> segments;
    for (auto segment : rawSegments(path)) segments.emplace_back(segment);
    routes_.push_back(Route{std::move(segments), std::move(handler)});
}

const RouteTable::Route* RouteTable::find(const std::vector<std::string>& segments) const {
    for (const auto& route : routes_)
        if (route.segments == segments) return &route;
    return nullptr;
}

const RouteTable::Route* RouteTable::findAsSent(std::string_view path) const {
    for (const auto& route : routes_) {
        std::size_t matched = 0;
        bool same = everySegment(path, [&](std::string_view segment, bool) {
            return matched < route.segments.size() && route.segments[matched++] == segment;
        });
        if (same && matched == route.segments.size()) return &route;
    }
    return nullptr;
}

// Not a coroutine itself: a matched handler's coroutine is returned as it
// is, so a long-lived handler (a stream) carries no frame of the router.
asio::awaitable<void> RouteTable::dispatch(Exchange& exchange) const {
    Response& response = exchange.response();
    auto target = splitTarget(exchange.target());
    // A path with no percent escape is its own decoded form: matched as
    // sent, with nothing built for it.
    const bool encoded = target && target->path.find('%') != std::string_view::npos;
    std::optional<std::vector<std::string>> segments;
    if (encoded) segments = decodeSegments(target->path);
    if (!target || (encoded && !segments)) {
        writeErrorReply(response, http::status::bad_request, "400 Bad Request");
        return replied();
    }
    if (!isCleanPath(target->path)) {
        std::string location = cleanPath(target->path);
        if (target->query) location.append("?").append(*target->query);
        writeRedirect(response, location, exchange.verb() == http::verb::get);
        return replied();
    }
    if (const Route* route = encoded ? find(*segments) : findAsSent(target->path)) return route->handler(exchange);
    writeErrorReply(response, http::status::not_found, "404 page not found");
    return replied();
}

}  // namespace relay
