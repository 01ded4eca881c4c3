#pragma once
// The route table: exact paths, compared segment by segment after each
// segment is percent-decoded (an encoded slash stays inside its segment).
// A path that is not in clean form as sent is redirected to its clean form.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace relay {

// The parts of an origin-form (or absolute-form) request target, still
// percent-encoded.
struct RequestTarget {
    std::string_view path;
    std::optional<std::string_view> query;
};
std::optional<RequestTarget> splitTarget(std::string_view target);

// Clean form: no empty segment (two slashes in a row) and no "." or ".."
// segment; a slash at the end is kept.
bool isCleanPath(std::string_view path);
std::string cleanPath(std::string_view path);

// The decoded segments of an absolute path, or nullopt when a percent escape
// is malformed.
std::optional<std::vector<std::string>> decodeSegments(std::string_view path);

class RouteTable {
public:
    void add(std::string path, Handler handler);
    boost::asio::awaitable<void> dispatch(Exchange& exchange) const;

private:
    struct Route {
        std::vector<std::string> segments;
        Handler handler;
    };
    const Route* find(const std::vector<std::string>& segments) const;
    const Route* findAsSent(std::string_view path) const;  // a path without escapes

    std::vector<Route> routes_;
};

}  // namespace relay
