#pragma once
// A reply whose bytes are the same every time but for the Date (health's
// "OK", the webhook's "OK"): serialised once, through the same steps as any
// other reply, for each HTTP version and persistence of the connection, and
// sent from those bytes with the current Date put in at send time. No field
// container, serialiser or allocation per reply.
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include <boost/asio/buffer.hpp>

#include "http/exchange.hpp"

namespace relay {

// The facts of a reply's framing that the request and the connection
// decide, the same for a built reply and a fixed one: the version it is
// written in (the request's), whether the connection stays open after it
// ("Connection: close" on HTTP/1.1, "Connection: keep-alive" on HTTP/1.0),
// and whether the header goes out alone (a HEAD).
struct ReplyFraming {
    unsigned version = 11;  // 10 or 11
    bool keepAlive = false;
    bool headOnly = false;
};

// What the connection adds to a handler's reply before it is written: the
// version and persistence `framing` says, the Date, the declared length
// (none on replies that never have a body). Shared by every reply the
// connection writes, fixed ones included; the body is left for the writer
// to send or, with framing.headOnly, to leave out.
void finishReply(Response& response, const ReplyFraming& framing, std::string_view date);

// The bytes of a finished reply as the serialiser writes them: the header,
// then the body unless `headOnly`.
std::string serialised(Response& finished, bool headOnly);

class FixedReply {
public:
    explicit FixedReply(const Response& reply);

    unsigned status() const { return status_; }

    // The reply framed as `framing` says in three pieces: up to the Date's
    // value, `date`, and the rest; the header alone for a HEAD.
    std::array<boost::asio::const_buffer, 3> pieces(const ReplyFraming& framing, std::string_view date) const;

private:
    struct Form {
        std::string bytes;
        std::size_t dateAt = 0;    // where the Date's value starts
        std::size_t dateEnd = 0;   // and ends
        std::size_t headEnd = 0;   // the end of the header, blank line included
    };
    static Form serialise(Response reply, unsigned version, bool keepAlive);

    unsigned status_;
    std::array<Form, 4> forms_;  // HTTP/1.0 and 1.1, each closing and persistent
};

}  // namespace relay
