#pragma once
// Where the admin port listens, from WEBHOOK_SSE_ADMIN_LISTEN: HOST:PORT,
// with HOST an IPv4 address, an IPv6 address in brackets, or nothing for
// every local address ("127.0.0.1:9090", "[::1]:9090", ":9090"). Unset, there
// is no admin port.
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"

namespace relay {

inline constexpr const char* adminListenVariable = "WEBHOOK_SSE_ADMIN_LISTEN";

struct AdminAddress {
    std::optional<boost::asio::ip::address> address;  // none: every local address
    unsigned short port = 0;                          // 0 (tests only): an ephemeral port
};

// HOST:PORT as above, or why it is unusable. A host name is refused: the
// admin port is meant for one known interface, and a name would have to be
// resolved before anything listens.
Result<AdminAddress> parseAdminAddress(std::string_view text);

// `value` as getenv returns it: null when unset, and then no admin port. A
// malformed or empty value fails with the log line that says so.
Result<std::optional<AdminAddress>> readAdminSetting(const char* value);

}  // namespace relay
