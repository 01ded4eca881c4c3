// Who may post with a secret set: bodies signed by openssl itself, the Bearer
// form, and each refused proof beside its reason for the log.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

#include "webhook/signature.hpp"

namespace {

// Goes between single quotes in the shell command of opensslHmac, so it must hold no single quote
// itself. The case "Bearer It5" relies on its first three characters.
constexpr std::string_view secret = "It5-a-s3cret";

// The HMAC-SHA256 of `body` under `key` in hex, as `openssl dgst` computes
// it: an implementation independent of the one under test.
std::string opensslHmac(const std::string& key, const std::string& body) {
    // mkstemp overwrites the six X's in place, so it needs this writable string; afterwards path
    // names the file it created.
    std::string path = (std::filesystem::temp_directory_path() / "signature_body_XXXXXX").string();
    int fd = mkstemp(path.data());
    if (fd < 0) return "";
    std::string written = body;
    // A short write would have openssl sign a truncated body. The command is then not run, and the
    // empty result fails the callers' length checks. An empty body counts as whole: 0 bytes
    // written, 0 expected.
    bool whole = write(fd, written.data(), written.size()) == static_cast<ssize_t>(written.size());
    close(fd);
    // With -r the digest comes first on the line, then a space and the file name, which lets the
    // return below cut at the first space.
    std::string command = "openssl dgst -sha256 -hmac '" + key + "' -r " + path;
    std::string output;
    if (whole) {
        // The pipe closes at the end of this block, and pclose waits for openssl to exit, so the
        // file is removed only after it has been read. A failed popen leaves a null pointer: the
        // loop is skipped and pclose is not called.
        std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
        std::array<char, 256> buffer{};
        while (pipe && fgets(buffer.data(), buffer.size(), pipe.get())) output += buffer.data();
    }
    unlink(path.c_str());
    return output.substr(0, output.find(' '));
}

// A SHA-256 digest is 32 bytes, so 64 hex digits show that openssl ran and printed what
// opensslHmac expects. The empty body is tried as well, since it has an HMAC of its own.
TEST(Signature, OpensslMakesAUsableSignature) {
    const std::string body = R"({"status":"passed","took":"3s","url":"https://ci.test/1","content":"<b>&</b>"})";
    std::string hex = opensslHmac(std::string(secret), body);
    ASSERT_EQ(hex.size(), 64u) << "openssl dgst gave: " << hex;
    EXPECT_TRUE(relay::verifyWebhook(secret, body, {.hubSignature = "sha256=" + hex, .authorization = ""}));
    std::string empty = opensslHmac(std::string(secret), "");
    ASSERT_EQ(empty.size(), 64u);
    EXPECT_TRUE(relay::verifyWebhook(secret, "", {.hubSignature = "sha256=" + empty, .authorization = ""}));
}

TEST(Signature, TakesOneGoodProofAndRefusesEachBadOneWithItsReason) {
    const std::string body = R"({"status":"failed"})";
    const std::string signature = "sha256=" + opensslHmac(std::string(secret), body);
    // 7 characters of "sha256=" and 64 digits. The cases below slice this string, so the test
    // stops here if openssl gave nothing.
    ASSERT_EQ(signature.size(), 71u);
    std::string upper = signature;
    // Starts at 7 to leave the "sha256=" prefix in lower case; only the digits change.
    for (std::size_t i = 7; i < upper.size(); ++i) upper[i] = static_cast<char>(std::toupper(upper[i]));
    // Well formed but made with a different key, so it is refused for its value and not for its
    // shape.
    const std::string otherKey = "sha256=" + opensslHmac("another-secret", body);
    const std::string bearer = "Bearer " + std::string(secret);

    struct Case {
        std::string name;
        std::string body;
        std::string hubSignature;
        std::string authorization;
        std::string reason;  // empty: taken
        bool hubSignatureRepeated = false;
        bool authorizationRepeated = false;
    };
    // One good proof is enough even beside a bad one, but a repeated field refuses the request
    // even beside a good proof of the other kind. When both fail, the reasons are joined by "; "
    // with the signature's first. "truncated" drops the last of 71 characters, leaving 63 digits,
    // so it fails on shape before any comparison with the body.
    const Case cases[] = {
        {"signed", body, signature, "", ""},
        {"signed, hex in capitals", body, upper, "", ""},
        {"bearer", body, "", bearer, ""},
        {"bearer, scheme in lower case", body, "", "bearer " + std::string(secret), ""},
        {"bad signature, good bearer", body, otherKey, bearer, ""},
        {"no proof", body, "", "", "no X-Hub-Signature-256 and no Authorization"},
        {"signed with another key", body, otherKey, "", "X-Hub-Signature-256 does not match the body"},
        {"body changed after signing", body + " ", signature, "", "X-Hub-Signature-256 does not match the body"},
        {"truncated", body, signature.substr(0, signature.size() - 1), "",
         "X-Hub-Signature-256 is not 64 hexadecimal digits after sha256="},
        {"bare prefix", body, "sha256=", "", "X-Hub-Signature-256 is not 64 hexadecimal digits after sha256="},
        {"not hex", body, "sha256=" + std::string(64, 'g'), "",
         "X-Hub-Signature-256 is not 64 hexadecimal digits after sha256="},
        {"other algorithm", body, "sha1=" + signature.substr(7), "", "X-Hub-Signature-256 does not start with sha256="},
        {"wrong bearer", body, "", "Bearer " + std::string(secret) + "x", "the Bearer token is wrong"},
        {"bearer holding a prefix of the secret", body, "", "Bearer It5", "the Bearer token is wrong"},
        {"empty bearer", body, "", "Bearer ", "the Bearer token is wrong"},
        {"basic credentials", body, "", "Basic " + std::string(secret), "Authorization is not a Bearer token"},
        {"both wrong", body, otherKey, "Bearer nope",
         "X-Hub-Signature-256 does not match the body; the Bearer token is wrong"},
        // A proof field sent more than once is no proof, whatever its last value.
        {"good signature repeated", body, signature, "", "more than one X-Hub-Signature-256 field", true, false},
        {"good bearer repeated", body, "", bearer, "more than one Authorization field", false, true},
        {"good signature, bearer repeated", body, signature, bearer, "more than one Authorization field", false, true},
        {"good bearer, signature repeated", body, signature, bearer, "more than one X-Hub-Signature-256 field", true,
         false},
        {"both repeated", body, signature, bearer,
         "more than one X-Hub-Signature-256 field; more than one Authorization field", true, true},
    };
    for (const auto& c : cases) {
        relay::Result<void> verdict =
            relay::verifyWebhook(secret, c.body,
                                 {.hubSignature = c.hubSignature,
                                  .authorization = c.authorization,
                                  .hubSignatureRepeated = c.hubSignatureRepeated,
                                  .authorizationRepeated = c.authorizationRepeated});
        // The message after << is evaluated only when the check fails, so error() is read only
        // from a refusal.
        if (c.reason.empty()) {
            EXPECT_TRUE(verdict) << c.name << ": " << verdict.error().text();
            continue;
        }
        // ASSERT and not EXPECT: a proof wrongly taken has no error for the next line to read. It
        // also ends the test, so later cases do not run.
        ASSERT_FALSE(verdict) << c.name;
        EXPECT_EQ(verdict.error().text(), c.reason) << c.name;
    }
}

}  // namespace
