#pragma once
// The block every event stream opens with, as the client receives it.
#include <string>

namespace testing_support {

inline const std::string streamGreeting = "data: {\"type\":\"connected\"}\n\n";

}  // namespace testing_support
