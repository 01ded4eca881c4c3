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

// What the connection adds to a handler's reply before it is written: the
// request's version, its persistence, the Date, the declared length (none on
// replies that never have a body). Shared by every reply the connection
// writes, fixed ones included.
void finishReply(Response& response, unsigned version, bool keepAlive, std::string_view date);

class FixedReply {
public:
    explicit FixedReply(const Response& reply);

    unsigned status() const { return status_; }

    // The reply to a request of `version` (10 or 11) in three pieces: up to
    // the Date's value, `date`, and the rest; the header alone for a HEAD.
    std::array<boost::asio::const_buffer, 3> pieces(unsigned version, bool keepAlive, bool headOnly,
                                                    std::string_view date) const;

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
