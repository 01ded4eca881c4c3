/*
 * Both lookups parse the target afresh and compare `key`, case-sensitively, with decoded names, so
 * "%61=1" answers to "a".
 */
#include "http/query.hpp"

#include <boost/url/parse.hpp>

namespace relay {

Result<std::vector<std::string>> queryValues(std::string_view target, std::string_view key) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return fail("malformed request target");
    // Stays empty when no parameter matches, which is a success, unlike a target that does not
    // parse.
    std::vector<std::string> values;
    for (auto param : url->params()) {
        if (param.key != key) continue;
        values.push_back(param.has_value ? std::string(param.value) : std::string());
    }
    return values;
}

std::optional<std::string> firstQueryValue(std::string_view target, std::string_view key) {
    auto url = boost::urls::parse_origin_form(target);
    if (!url) return std::nullopt;
    auto params = url->params();
    // The search stops at the first match: "/x?a=1&a=2" gives "1" for "a".
    auto found = params.find(key);
    if (found == params.end()) return std::nullopt;
    return (*found).has_value ? std::string((*found).value) : std::string();
}

}  // namespace relay
