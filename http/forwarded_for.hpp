#pragma once
// Who sent a request that came through a proxy: the proxies the operator
// trusts, and the sender they name in X-Forwarded-For. Only an address a
// trusted proxy wrote is believed; whatever the client wrote itself lies to
// the left of it and is never read.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include "base/result.hpp"

namespace relay {

// The most X-Forwarded-For elements looked at, from the right: one per proxy
// in front, so a chain of more is not expected.
inline constexpr std::size_t maxForwardedElements = 32;

// The networks whose connections may name the sender; none by default.
class TrustedProxies {
public:
    bool empty() const { return v4_.empty() && v6_.empty(); }
    // An IPv4-mapped IPv6 address is judged as the IPv4 address it maps.
    bool contains(const boost::asio::ip::address& address) const;
    bool operator==(const TrustedProxies&) const = default;

private:
    friend Result<TrustedProxies> parseTrustedProxies(std::string_view text);
    std::vector<boost::asio::ip::network_v4> v4_;
    std::vector<boost::asio::ip::network_v6> v6_;
};

// "127.0.0.1, 10.0.0.0/8, fd00::/8": comma-separated networks, a bare
// address standing for itself alone (/32 or /128). A network with bits set
// past its prefix is refused: 10.0.0.1/8 is more likely a typing slip than a
// way to write 10.0.0.0/8.
Result<TrustedProxies> parseTrustedProxies(std::string_view text);

// The address as the log writes it: an IPv4-mapped IPv6 address as IPv4, no
// brackets.
std::string addressText(const boost::asio::ip::address& address);

// The sender of a request from `peer` whose X-Forwarded-For fields, joined
// in order with commas, are `forwardedFor`; nullopt: the peer itself. From a
// trusted peer, the right-most element that is not itself trusted, or the
// left-most looked at when all are; empty elements are skipped. The peer
// itself when it is not trusted, when there is no element, or when an
// element looked at is not a bare IPv4 or IPv6 address (a proxy that writes
// something else cannot be read, and nothing left of it can be believed).
std::optional<boost::asio::ip::address> forwardedSender(const boost::asio::ip::address& peer,
                                                        std::string_view forwardedFor,
                                                        const TrustedProxies& trusted);

}  // namespace relay
