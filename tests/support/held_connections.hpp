#pragma once
// Clients that hold a connection the way slow, silent or idle ones do, for
// the tests of the service's deadlines: each kind of hold, the timeout that
// governs it and the reason the service counts when it closes the
// connection, and when that close came.
#include <chrono>
#include <string>
#include <vector>

#include "http/deadline_queue.hpp"
#include "test_client.hpp"

namespace testing_support {

enum class Hold {
    silent,          // connects and sends nothing
    slowHead,        // a head one byte at a time, never ended
    slowBody,        // a webhook whose body comes one byte at a time
    idleAfterReply,  // a persistent connection left idle after one reply
    pipelinedHead,   // a request behind the first, in the same write, never ended
    skippedBody,     // a body no handler reads, one byte at a time after the reply
};

struct HoldKind {
    Hold hold;
    const char* name;
    // The label of webhook_sse_connections_closed_total that counts it.
    const char* reason;
    // The timeout of the wait it holds.
    std::chrono::milliseconds (*timeout)(const relay::RequestTimeouts&);
};
const std::vector<HoldKind>& holdKinds();

struct HeldClose {
    bool closed = false;
    // From the moment the service's clock started (the connect, the first
    // byte, the end of the head, the reply) to the close as the client saw it.
    std::chrono::milliseconds after{0};
    // What the service sent from that moment on.
    std::string received;
};

// Holds a connection to `port` as `hold` until the service closes it, at
// most `bound`.
HeldClose holdUntilClosed(unsigned short port, Hold hold, std::chrono::milliseconds bound);

// The start of a GET /health whose head is `bytes` long and never ends.
std::string unfinishedHead(std::size_t bytes);

}  // namespace testing_support
