/*
 * Plays a client that leaves a connection or request unfinished and measures when the server
 * closes it. holdUntilClosed() connects, lets setUp() send the opening bytes, then reads in short
 * slices, adding a byte after each one for the holds that drip, until the close or the bound.
 * holdKinds() ties each hold to its timeout and close reason.
 */
#include "held_connections.hpp"

namespace testing_support {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto dripInterval = 100ms;

milliseconds headerTimeout(const relay::RequestTimeouts& t) { return t.header; }
milliseconds bodyTimeout(const relay::RequestTimeouts& t) { return t.body; }
milliseconds idleTimeout(const relay::RequestTimeouts& t) { return t.idle; }

// Sends what sets the hold up; false if the service answered wrongly. The
// first request of the reply-led holds is answered before the clock starts.
bool setUp(TestClient& client, Hold hold) {
    switch (hold) {
        case Hold::silent:
            return true;
        case Hold::slowHead:
            // The X-Slow line has no line end, so each dripped byte only lengthens its value and
            // the head stays open.
            client.send("GET /health HTTP/1.1\r\nHost: x\r\nX-Slow: ");
            return true;
        case Hold::slowBody:
            // One of 1000 announced bytes: the other 999, at one per 100 ms, take about 100
            // seconds, so the body stays unfinished only under a shorter bound.
            client.send("POST /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1000\r\n\r\n{");
            return true;
        case Hold::idleAfterReply:
            client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
            break;
        case Hold::pipelinedHead:
            client.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\nGET /health HTTP/1.1\r\nHost: x\r\n");
            break;
        case Hold::skippedBody:
            client.send("POST /health HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\nabc");
            break;
    }
    // Taking the first reply here keeps it out of HeldClose::received.
    std::optional<Reply> reply = client.readReply();
    return reply && reply->status == 200;
}

bool drips(Hold hold) { return hold == Hold::slowHead || hold == Hold::slowBody || hold == Hold::skippedBody; }

}  // namespace

const std::vector<HoldKind>& holdKinds() {
    static const std::vector<HoldKind> kinds = {
        {Hold::silent, "silent", "header_timeout", headerTimeout},
        {Hold::slowHead, "slow head", "header_timeout", headerTimeout},
        {Hold::slowBody, "slow body", "body_timeout", bodyTimeout},
        {Hold::idleAfterReply, "idle after a reply", "idle", idleTimeout},
        {Hold::pipelinedHead, "pipelined head behind a reply", "header_timeout", headerTimeout},
        {Hold::skippedBody, "skipped body after the reply", "body_timeout", bodyTimeout},
    };
    return kinds;
}

// A failed connect or set-up returns the default result, with `after` zero; a hold that outlasts
// the bound also has `closed` false, but `after` is then at least the bound.
HeldClose holdUntilClosed(unsigned short port, Hold hold, milliseconds bound) {
    HeldClose result;
    TestClient client(port);
    if (!client.connected()) return result;
    Clock::time_point start = Clock::now();
    if (!setUp(client, hold)) return result;
    // The clock of a reply-led hold starts with the reply; of the others, as
    // the first bytes go.
    if (hold == Hold::idleAfterReply || hold == Hold::pipelinedHead || hold == Hold::skippedBody) start = Clock::now();
    while (Clock::now() - start < bound) {
        result.received += client.readFor(drips(hold) ? dripInterval : 20ms);
        if (client.closedByServer()) {
            result.closed = true;
            break;
        }
        if (drips(hold)) client.send("a");
    }
    result.after = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    return result;
}

// `bytes` must be at least 39, the length of the fixed start, as the subtraction is unsigned; 100
// gives 61 fill bytes.
std::string unfinishedHead(std::size_t bytes) {
    std::string head = "GET /health HTTP/1.1\r\nHost: x\r\nX-Fill: ";
    head.append(bytes - head.size(), 'f');
    return head;
}

}  // namespace testing_support
