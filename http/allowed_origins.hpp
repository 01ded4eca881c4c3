#pragma once
// Which browser origins may read a reply across origins, and the
// Access-Control-Allow-Origin value that says so for one request.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/exchange.hpp"

namespace relay {

class AllowedOrigins {
public:
    // One origin named on every reply, whatever the request's Origin: the
    // service's built-in behaviour. Caches need no Vary for it.
    static AllowedOrigins fixed(std::string origin);
    // Any origin: "*" on every reply.
    static AllowedOrigins any();
    // The request's Origin echoed when it is one of `origins` (compared
    // exactly), nothing otherwise; the reply then varies by Origin.
    static AllowedOrigins listed(std::vector<std::string> origins);

    // The Access-Control-Allow-Origin value for a request whose Origin
    // header is `requestOrigin` (empty when it has none); nullopt: none.
    std::optional<std::string_view> allowFor(std::string_view requestOrigin) const;
    bool variesByOrigin() const { return kind_ == Kind::listed; }
    // Whether the request names an Origin that a list leaves out: the one
    // case where a browser refuses the page the reply. The built-in fixed
    // origin judges nothing (it is named whatever comes), nor does any().
    bool refuses(std::string_view requestOrigin) const;

    const std::vector<std::string>& origins() const { return origins_; }  // empty for any()
    bool operator==(const AllowedOrigins&) const = default;

private:
    enum class Kind : unsigned char { fixed, any, listed };
    AllowedOrigins(Kind kind, std::vector<std::string> origins) : kind_(kind), origins_(std::move(origins)) {}

    Kind kind_;
    std::vector<std::string> origins_;
};

// Sets Access-Control-Allow-Origin on `response` for `requestOrigin` (or
// removes it when the origin is not allowed), and Vary: Origin when the
// answer depends on it.
void applyAllowedOrigin(Response& response, const AllowedOrigins& allowed, std::string_view requestOrigin);

}  // namespace relay
