/*
 * Picks the Access-Control-Allow-Origin value under one of three policies and writes it into a
 * reply; allowFor makes the choice, and both refuses and applyAllowedOrigin build on it.
 */
#include "http/allowed_origins.hpp"

#include <algorithm>

#include <boost/beast/http/field.hpp>

namespace relay {

namespace http = boost::beast::http;

AllowedOrigins AllowedOrigins::fixed(std::string origin) { return AllowedOrigins(Kind::fixed, {std::move(origin)}); }

AllowedOrigins AllowedOrigins::any() { return AllowedOrigins(Kind::any, {}); }

AllowedOrigins AllowedOrigins::listed(std::vector<std::string> origins) {
    return AllowedOrigins(Kind::listed, std::move(origins));
}

// The view points into `origins_` or a literal, not into `requestOrigin`, so a listed or fixed
// result lasts only as long as this object's strings.
std::optional<std::string_view> AllowedOrigins::allowFor(std::string_view requestOrigin) const {
    switch (kind_) {
        case Kind::fixed: return origins_.front();
        case Kind::any: return "*";
        case Kind::listed: break;
    }
    if (requestOrigin.empty()) return std::nullopt;
    auto found = std::find(origins_.begin(), origins_.end(), requestOrigin);
    if (found == origins_.end()) return std::nullopt;
    return *found;
}

bool AllowedOrigins::refuses(std::string_view requestOrigin) const {
    // Without an Origin, allowFor gives a list's nullopt too, so emptiness is tested separately.
    return kind_ == Kind::listed && !requestOrigin.empty() && !allowFor(requestOrigin);
}

void applyAllowedOrigin(Response& response, const AllowedOrigins& allowed, std::string_view requestOrigin) {
    if (std::optional<std::string_view> origin = allowed.allowFor(requestOrigin))
        response.set(http::field::access_control_allow_origin, *origin);
    else
        response.erase(http::field::access_control_allow_origin);
    // Needed even when nothing was allowed: a cache could otherwise replay that bare reply to a
    // listed origin.
    if (allowed.variesByOrigin()) response.set(http::field::vary, "Origin");
}

}  // namespace relay
