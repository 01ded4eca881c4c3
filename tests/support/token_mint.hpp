#pragma once
// Keys and stream tokens for tests, made by tools that share nothing with
// the code under test: keys by `openssl genpkey` in a temporary directory of
// their own, tokens by PyJWT (mint_tokens.py, run by /usr/bin/python3).
#include <string>
#include <vector>

namespace testing_support {

class TokenKeys {
public:
    // An RSA 2048 pair "rsa" and a P-256 pair "ec": "rsa.pem" (private) and
    // "rsa.pub" (public, as WEBHOOK_SSE_EVENTS_KEY_FILE takes it).
    TokenKeys();
    ~TokenKeys();
    TokenKeys(const TokenKeys&) = delete;
    TokenKeys& operator=(const TokenKeys&) = delete;

    bool made() const { return made_; }
    // A file of the directory.
    std::string path(const std::string& name) const { return directory_ + "/" + name; }
    // `name`.pem and `name`.pub from `openssl genpkey <options>`.
    bool make(const std::string& name, const std::string& options);

private:
    std::string directory_;
    bool made_ = false;
};

// The tokens of `orders`, a JSON list in mint_tokens.py's form, in order;
// empty when minting failed.
std::vector<std::string> mintTokens(const std::string& orders);

// Seconds since the epoch now, for a token's claims.
long long epochSeconds();

}  // namespace testing_support
