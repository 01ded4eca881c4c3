/*
 * Runs openssl and a Python script through the shell and turns their results into files and
 * strings. A TokenKeys object owns a temporary directory: its constructor creates it, make()
 * writes key pairs into it and its destructor removes it. Minting needs no such object, since the
 * orders travel through a temporary file of their own and the tokens come back on the script's
 * standard output.
 */
#include "token_mint.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace testing_support {

namespace {

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

TokenKeys::TokenKeys() {
    std::string pattern = (std::filesystem::temp_directory_path() / "stream-keys-XXXXXX").string();
    // mkdtemp fills in the pattern in place. On failure directory_ stays empty, which the
    // destructor checks.
    if (!::mkdtemp(pattern.data())) return;
    directory_ = pattern;
    made_ = make("rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048") &&
            make("ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
}

TokenKeys::~TokenKeys() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
}

bool TokenKeys::make(const std::string& name, const std::string& options) {
    std::string pem = path(name + ".pem");
    // The shell's && yields 0 when both the private key and the public key derived from it were
    // written.
    return run("openssl genpkey " + options + " -out '" + pem + "' 2>/dev/null && openssl pkey -in '" + pem +
               "' -pubout -out '" + path(name + ".pub") + "' 2>/dev/null") == 0;
}

std::vector<std::string> mintTokens(const std::string& orders) {
    std::string pattern = (std::filesystem::temp_directory_path() / "stream-orders-XXXXXX").string();
    int fd = ::mkstemp(pattern.data());
    if (fd < 0) return {};
    ::close(fd);
    // The unnamed stream closes at the end of this statement, so the orders are on disk before
    // python3 reads them.
    std::ofstream(pattern) << orders;
    std::vector<std::string> tokens;
    if (FILE* out = ::popen(("/usr/bin/python3 " MINT_TOKENS " < '" + pattern + "'").c_str(), "r")) {
        std::string text;
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, out)) > 0;) text.append(buffer, n);
        // Output of a script that failed is dropped whole, so no partial list is returned.
        if (::pclose(out) == 0) {
            std::istringstream lines(text);
            for (std::string line; std::getline(lines, line);) tokens.push_back(line);
        }
    }
    std::filesystem::remove(pattern);
    return tokens;
}

long long epochSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace testing_support
