#pragma once
// What this binary is: the CMake project's version (the one place it is
// set) and how it was built, for --version and /metrics.
#include <string_view>

namespace relay {

struct BuildInfo {
    std::string_view version;    // as 0.1.0
    std::string_view compiler;   // as GNU 12.2.0
    std::string_view buildType;  // as Release
};

BuildInfo buildInfo();

}  // namespace relay
