#pragma once
// A self-signed certificate and its key for 127.0.0.1, made by openssl in a
// temporary directory of their own and removed with it.
#include <filesystem>
#include <string>

namespace testing_support {

class TlsCertificate {
public:
    TlsCertificate();
    ~TlsCertificate();
    TlsCertificate(const TlsCertificate&) = delete;
    TlsCertificate& operator=(const TlsCertificate&) = delete;

    bool made() const { return made_; }
    // The certificate, which is also the CA that verifies it.
    std::string cert() const { return (directory_ / "cert.pem").string(); }
    std::string key() const { return (directory_ / "key.pem").string(); }

private:
    std::filesystem::path directory_;
    bool made_ = false;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
unsigned short freeLoopbackPort();

}  // namespace testing_support
