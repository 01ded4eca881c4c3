/*
 * Turns the admin listen setting into an optional address and port, or into an error for the log.
 * readAdminSetting settles the unset case and passes the rest to parseAdminAddress, which splits
 * at the last colon and has parseHost and parsePort check the halves. The first failure ends the
 * parse, and its text travels up into the final message.
 */
#include "service/admin_setting.hpp"

#include <charconv>

#include "base/log.hpp"

namespace relay {

namespace asio = boost::asio;

namespace {

// from_chars takes no sign or leading space and reports overflow through ec. Comparing end with
// the text's end refuses "80x", where parsing stops after 80.
Result<unsigned short> parsePort(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535)
        return fail("the port must be a number from 1 to 65535");
    return static_cast<unsigned short>(value);
}

Result<std::optional<asio::ip::address>> parseHost(std::string_view host) {
    // Success holding no address, which means every local address.
    if (host.empty()) return std::optional<asio::ip::address>();
    boost::system::error_code ec;
    if (host.front() == '[') {
        if (host.size() < 2 || host.back() != ']') return fail("an opening bracket without its closing one");
        asio::ip::address_v6 v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
        if (ec) return fail("not an IPv6 address in the brackets");
        return std::optional<asio::ip::address>(v6);
    }
    if (host.find(':') != std::string_view::npos) return fail("an IPv6 address must be in brackets");
    asio::ip::address_v4 v4 = asio::ip::make_address_v4(std::string(host), ec);
    if (ec) return fail("the host must be an IP address");
    return std::optional<asio::ip::address>(v4);
}

}  // namespace

Result<AdminAddress> parseAdminAddress(std::string_view text) {
    // The last colon, since an IPv6 host has its own: "[::1]:9090" splits into "[::1]" and "9090".
    std::size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return fail("no port (HOST:PORT, or :PORT for every address)");
    std::string_view host = text.substr(0, colon);
    // "[::1]" ends in its bracket; "::1" alone is a host without a port.
    if (!host.empty() && host.front() == '[' && host.back() != ']') return fail("no port after the IPv6 address");
    Result<std::optional<asio::ip::address>> address = parseHost(host);
    if (!address) return address.error();
    Result<unsigned short> port = parsePort(text.substr(colon + 1));
    if (!port) return port.error();
    return AdminAddress{.address = *address, .port = *port};
}

Result<std::optional<AdminAddress>> readAdminSetting(const char* value) {
    // Null succeeds without an address; an empty string goes on and fails for want of a colon.
    if (!value) return std::optional<AdminAddress>();
    Result<AdminAddress> parsed = parseAdminAddress(value);
    if (!parsed)
        return fail(std::string(adminListenVariable) + " \"" + escapeForLog(value) + "\" is malformed: " +
                    parsed.error().text());
    return std::optional<AdminAddress>(*parsed);
}

}  // namespace relay
