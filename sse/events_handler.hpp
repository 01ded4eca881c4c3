#pragma once
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/descriptor_reserve.hpp"
#include "sse/broker.hpp"
#include "sse/stream_token.hpp"
#include "http/allowed_origins.hpp"
#include "http/exchange.hpp"
#include "http/forwarded_for.hpp"

namespace relay {

// The browser origin whose pages may read the event stream unless the
// service is told otherwise.
inline constexpr std::string_view eventsAllowedOrigin = "https://dashboard.example.com";

// Who may open a stream: with `key`, only a request presenting a token it
// verifies; a refusal's line names the caller as `trustedProxies` say
// (forwarded_for.hpp), or by the connection's peer without them.
struct StreamAccess {
    const StreamKey* key = nullptr;
    const TrustedProxies* trustedProxies = nullptr;
};

// The /events handler: every method opens a Server-Sent Events stream. The
// connection is handed over to its event loop as a stream (see
// stream_loop.hpp), which registers with `broker`, greets the client, and
// carries events and keep-alives until the client goes away. `origins` say
// which pages may read it. With replay on, the stream resumes after the id
// in the request's Last-Event-ID field, or else in its `lastEventId` query
// parameter (for clients that cannot set fields). Given `descriptors`, a
// stream asked for while fewer than its reserve are left is refused with 503
// and the connection closes after the reply. Given a key in `access`, only a
// request that presents a token it verifies (stream_token.hpp) opens a
// stream, which ends once the token's grant runs out; any other is answered
// 401 with `WWW-Authenticate: Bearer` (plus `error="invalid_token"` when a
// token came but was refused) and one line, a second at most, naming the
// caller and why. With topics on, the stream reads the topics its `topic`
// parameters select (http/topic.hpp), and a request with a bad selector or
// too many is answered 400. A token with a `topics` claim reads only within
// it: the claim's selectors when the request names none, else those it
// names when each lies within the claim; any other request, and any with
// topics off, is answered 403 with one line a second at most, naming the
// caller and the selector outside.
boost::asio::awaitable<void> eventsHandler(SseBroker& broker, Exchange& exchange, const AllowedOrigins& origins,
                                           DescriptorReserve* descriptors = nullptr, StreamAccess access = {});

// The id a request resumes after: the field's value when there is one, else
// the target's decoded `lastEventId` parameter; empty for neither.
std::string lastEventIdOf(std::string_view header, std::string_view target);

}  // namespace relay
