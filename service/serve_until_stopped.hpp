#pragma once
// The run loop: serves on every loop until the service is stopped, and so
// decides how the service ends. Never by itself while it can serve: a failure of a
// listening socket (the public one or the admin port's) is logged and ends the process at once with status 1 (a
// supervisor starts it again). SIGTERM or SIGINT (every restart, every
// deploy, Ctrl-C) is logged in one line and stops the service in order
// (Service::shutDown) within shutdownBound; the process then exits with
// status 0. A second signal meanwhile ends it at once with status 128 plus
// the signal's number, what a shell reports for a process that signal
// ended: the caller asked twice and wants it gone, and the status still
// tells a cut-short shutdown from a clean one (0) and from a failure (1).
#include <chrono>

#include "service/service.hpp"

namespace relay {

// Requests in progress get this long to finish and streams to end after a
// signal; whatever is left then is cut. The unit's TimeoutStopSec is a
// little longer.
inline constexpr std::chrono::milliseconds shutdownBound{5'000};

// Serves on every loop, this thread running the first, until a signal has
// stopped the service; returns the exit status then (0). `bound` is
// shutdownBound but for tests.
int serveUntilStopped(Service& service, std::chrono::milliseconds bound = shutdownBound);

}  // namespace relay
