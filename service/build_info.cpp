#include "service/build_info.hpp"

// Defined for this file alone by service/CMakeLists.txt, so that a new
// version rebuilds one file; a build without CMake still compiles.
#ifndef WEBHOOK_SSE_VERSION
#define WEBHOOK_SSE_VERSION "unknown"
#endif
#ifndef WEBHOOK_SSE_COMPILER
#define WEBHOOK_SSE_COMPILER "unknown"
#endif
#ifndef WEBHOOK_SSE_BUILD_TYPE
#define WEBHOOK_SSE_BUILD_TYPE "unknown"
#endif

namespace relay {

BuildInfo buildInfo() { return {WEBHOOK_SSE_VERSION, WEBHOOK_SSE_COMPILER, WEBHOOK_SSE_BUILD_TYPE}; }

}  // namespace relay
