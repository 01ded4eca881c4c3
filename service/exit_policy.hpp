#pragma once
// How the service ends: never by itself while it can serve. A failure of a
// listening socket (the public one or the admin port's) is logged and ends
// the process at once with status 1; there is no orderly shutdown to run
// (the streams and connections end with the process, and a supervisor
// starts it again).
#include "service/service.hpp"

namespace relay {

// Serves on every loop, this thread running the first. Never returns.
[[noreturn]] void serveUntilListeningFails(Service& service);

}  // namespace relay
