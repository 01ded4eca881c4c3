/*
 * Makes a short-lived self-signed certificate with the openssl command, in a temporary directory
 * that lives as long as the object, and finds a free loopback port.
 */
#include "tls_certificate.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace testing_support {

TlsCertificate::TlsCertificate() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tls_certificate_XXXXXX").string();
    // mkdtemp writes the final name over the X's. directory_ stays empty on failure, so the
    // destructor removes nothing.
    if (!::mkdtemp(pattern.data())) return;
    directory_ = pattern;
    std::string command =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=relay-test -addext subjectAltName=IP:127.0.0.1"
        " -keyout " + key() + " -out " + cert() + " 2>/dev/null";
    made_ = std::system(command.c_str()) == 0;
}

TlsCertificate::~TlsCertificate() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

unsigned short freeLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    unsigned short port = 0;
    // Binding to port 0 lets the kernel choose, and getsockname tells which it chose. The port is
    // released on return, so another process can still take it; 0 means failure.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(fd);
    return port;
}

}  // namespace testing_support
