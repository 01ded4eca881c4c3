// What the token check costs a stream open with an events key: verifying
// an HS256, an RS256 (2048-bit) and an ES256 (P-256) token, one with a
// topics claim of 16 selectors, and the whole path a request takes (the
// token found in its query, as a browser's EventSource sends it, then
// verified). Keys come from `openssl genpkey` and tokens from PyJWT (the
// tests' token_mint), made once at start; none by the code measured.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "sse/stream_token.hpp"
#include "token_mint.hpp"

namespace {

using relay::StreamKey;

const std::string secret = "bench-events-key";

struct Fixture {
    std::shared_ptr<const StreamKey> key;
    std::string token;
};

[[noreturn]] void giveUp(const char* what) {
    std::fprintf(stderr, "stream_token_bench: %s\n", what);
    std::exit(1);
}

std::shared_ptr<const StreamKey> keyFromFile(const std::string& path) {
    std::ifstream file(path);
    std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    auto key = StreamKey::fromPublicKeyPem(pem);
    if (!key) giveUp("a public key does not load");
    return *key;
}

// HS256, RS256, ES256, then HS256 with a topics claim of 16 selectors.
const std::vector<Fixture>& fixtures() {
    static const std::vector<Fixture> made = [] {
        testing_support::TokenKeys keys;
        if (!keys.made()) giveUp("openssl genpkey failed");
        const std::string claims = "\"claims\":{\"exp\":" + std::to_string(testing_support::epochSeconds() + 86400) +
                                   ",\"sub\":\"dashboard-7\"";
        std::string topics = ",\"topics\":[";
        for (int i = 0; i < 16; ++i) topics += (i ? ",\"team-" : "\"team-") + std::to_string(i) + "/*\"";
        topics += "]";
        const std::string orders = "[{\"alg\":\"HS256\",\"key\":\"" + secret + "\"," + claims + "}}," +
                                   "{\"alg\":\"RS256\",\"key_file\":\"" + keys.path("rsa.pem") + "\"," + claims + "}}," +
                                   "{\"alg\":\"ES256\",\"key_file\":\"" + keys.path("ec.pem") + "\"," + claims + "}}," +
                                   "{\"alg\":\"HS256\",\"key\":\"" + secret + "\"," + claims + topics + "}}]";
        std::vector<std::string> tokens = testing_support::mintTokens(orders);
        if (tokens.size() != 4) giveUp("minting the tokens failed (/usr/bin/python3 with python3-jwt)");
        auto hs = StreamKey::fromSecret(secret);
        return std::vector<Fixture>{{hs, tokens[0]},
                                    {keyFromFile(keys.path("rsa.pub")), tokens[1]},
                                    {keyFromFile(keys.path("ec.pub")), tokens[2]},
                                    {hs, tokens[3]}};
    }();
    return made;
}

const char* const labels[] = {"HS256", "RS256", "ES256", "HS256 with 16 topics"};

void BM_Verify(benchmark::State& state) {
    const Fixture& fixture = fixtures()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(labels[state.range(0)]);
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto grant = relay::verifyStreamToken(*fixture.key, fixture.token, now);
        if (!grant) {
            state.SkipWithError(grant.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(grant);
    }
    state.counters["token_bytes"] = static_cast<double>(fixture.token.size());
}
BENCHMARK(BM_Verify)->DenseRange(0, 3);

// The request's token taken from `?topic=...&access_token=`, percent-decoding
// and all, then verified at the clock's own now, as a stream open does.
void BM_PresentedAndVerified(benchmark::State& state) {
    const Fixture& fixture = fixtures()[static_cast<std::size_t>(state.range(0))];
    state.SetLabel(labels[state.range(0)]);
    const std::string target = "/events?topic=team-3/api&access_token=" + fixture.token;
    const relay::TokenCarriers carriers{.authorization = {}, .authorizationFields = 0, .cookie = {}, .target = target};
    for (auto _ : state) {
        auto token = relay::presentedToken(carriers);
        auto grant = token ? relay::verifyStreamToken(*fixture.key, *token, std::chrono::system_clock::now())
                           : relay::Result<relay::StreamGrant>(token.error());
        if (!grant) {
            state.SkipWithError(grant.error().text().c_str());
            break;
        }
        benchmark::DoNotOptimize(grant);
    }
}
BENCHMARK(BM_PresentedAndVerified)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
