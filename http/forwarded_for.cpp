#include "http/forwarded_for.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>

#include "base/log.hpp"

namespace relay {

namespace ip = boost::asio::ip;

namespace {

// The longest text of an IPv6 address with an IPv4 tail, and then some.
constexpr std::size_t maxAddressText = 63;

std::string_view trimBlanks(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

ip::address unmapped(const ip::address& address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// A bare IPv4 or IPv6 address: no brackets, port or zone (a zone would be
// looked up as an interface's name). Parsed from a copy on the stack, so that
// no element costs an allocation.
std::optional<ip::address> bareAddress(std::string_view text) {
    if (text.empty() || text.size() > maxAddressText || text.find('%') != std::string_view::npos) return std::nullopt;
    std::array<char, maxAddressText + 1> copy{};
    std::memcpy(copy.data(), text.data(), text.size());
    boost::system::error_code ec;
    ip::address address;
    if (text.find(':') != std::string_view::npos)
        address = ip::make_address_v6(copy.data(), ec);
    else
        address = ip::make_address_v4(copy.data(), ec);
    if (ec) return std::nullopt;
    return unmapped(address);
}

// "10.0.0.0/8" or a bare address; the prefix at most three digits, so that
// no long number reaches the parser's atoi.
template <class Network>
Result<Network> parseNetwork(std::string_view text, std::string_view quoted) {
    std::size_t slash = text.find('/');
    std::string_view address = text.substr(0, slash);
    std::optional<ip::address> parsed = bareAddress(address);
    bool v6 = address.find(':') != std::string_view::npos;
    if (!parsed) return fail(std::string(quoted) + " is not an address or a network such as 10.0.0.0/8 or fd00::/8");
    if (slash == std::string_view::npos) {
        if constexpr (std::is_same_v<Network, ip::network_v4>) return Network(parsed->to_v4(), 32);
        else return Network(parsed->to_v6(), 128);
    }
    std::string_view prefix = text.substr(slash + 1);
    unsigned short maxPrefix = v6 ? 128 : 32;
    bool digits = !prefix.empty() && prefix.size() <= 3 &&
                  std::all_of(prefix.begin(), prefix.end(), [](char c) { return c >= '0' && c <= '9'; });
    unsigned short length = 0;
    for (char c : prefix) length = static_cast<unsigned short>(length * 10 + (c - '0'));
    if (!digits || length > maxPrefix)
        return fail(std::string(quoted) + ": the prefix must be a number from 0 to " + std::to_string(maxPrefix));
    Network network;
    if constexpr (std::is_same_v<Network, ip::network_v4>) network = Network(parsed->to_v4(), length);
    else network = Network(parsed->to_v6(), length);
    if (network.canonical() != network)
        return fail(std::string(quoted) + ": bits are set past the prefix; the network is " +
                    network.canonical().to_string());
    return network;
}

}  // namespace

bool TrustedProxies::contains(const ip::address& address) const {
    ip::address plain = unmapped(address);
    if (plain.is_v4()) {
        ip::address_v4 v4 = plain.to_v4();
        return std::any_of(v4_.begin(), v4_.end(), [&](const ip::network_v4& network) {
            return ip::network_v4(v4, network.prefix_length()).canonical() == network;
        });
    }
    ip::address_v6 v6 = plain.to_v6();
    return std::any_of(v6_.begin(), v6_.end(), [&](const ip::network_v6& network) {
        return ip::network_v6(v6, network.prefix_length()).canonical() == network;
    });
}

Result<TrustedProxies> parseTrustedProxies(std::string_view text) {
    TrustedProxies trusted;
    while (true) {
        std::size_t comma = text.find(',');
        std::string_view element = trimBlanks(text.substr(0, comma));
        if (element.empty()) return fail("an empty address in the list");
        std::string quoted = "\"" + escapeForLog(element) + "\"";
        std::string_view address = element.substr(0, element.find('/'));
        bool v6 = address.find(':') != std::string_view::npos;
        // An IPv4-mapped address is judged as IPv4, so it is kept as one.
        std::optional<ip::address> bare = bareAddress(address);
        if (bare && bare->is_v4() && v6) return fail(quoted + ": write an IPv4-mapped address as IPv4");
        if (!v6) {
            Result<ip::network_v4> network = parseNetwork<ip::network_v4>(element, quoted);
            if (!network) return network.error();
            trusted.v4_.push_back(*network);
        } else {
            Result<ip::network_v6> network = parseNetwork<ip::network_v6>(element, quoted);
            if (!network) return network.error();
            trusted.v6_.push_back(*network);
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    return trusted;
}

std::string addressText(const ip::address& address) { return unmapped(address).to_string(); }

// From the right, each element was written by the hop to its right: while
// that hop is trusted, so is what it wrote. The first untrusted address is
// where the trusted chain begins; everything left of it the sender wrote.
std::optional<ip::address> forwardedSender(const ip::address& peer, std::string_view forwardedFor,
                                           const TrustedProxies& trusted) {
    if (trusted.empty() || !trusted.contains(peer)) return std::nullopt;
    std::optional<ip::address> leftmost;
    for (std::size_t examined = 0; examined < maxForwardedElements && !forwardedFor.empty(); ++examined) {
        std::size_t comma = forwardedFor.rfind(',');
        std::string_view element = trimBlanks(comma == std::string_view::npos ? forwardedFor : forwardedFor.substr(comma + 1));
        forwardedFor = comma == std::string_view::npos ? std::string_view() : forwardedFor.substr(0, comma);
        if (element.empty()) continue;
        std::optional<ip::address> address = bareAddress(element);
        if (!address) return std::nullopt;
        if (!trusted.contains(*address)) return address;
        leftmost = address;
    }
    return leftmost;
}

}  // namespace relay
