#pragma once
// The decoded parameters of a request target's query, read with Boost.URL:
// the one place where handlers look up what a client put after the '?'.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace relay {

// The decoded values of every `key` parameter of an origin-form target, in
// order; a key without '=' counts as an empty value. Fails for a target that
// is no origin form.
Result<std::vector<std::string>> queryValues(std::string_view target, std::string_view key);

// The decoded value of the first `key` parameter ("" for a key without '=');
// none when the target has none or is no origin form.
std::optional<std::string> firstQueryValue(std::string_view target, std::string_view key);

}  // namespace relay
