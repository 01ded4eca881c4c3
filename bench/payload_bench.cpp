// Decode and encode of webhook payloads next to Boost.JSON parsing and
// serialising the same documents, in bytes per second.
//
// Decode benchmarks count the bytes of the webhook body; encode benchmarks
// count the bytes of our result event text, for Boost.JSON as well, so that
// the bytes per second of a pair compare the same document.
#include <benchmark/benchmark.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "webhook/payload.hpp"
#include "webhook/result_event.hpp"

namespace {

using relay::WebhookPayload;

struct Document {
    std::string body;           // the webhook body
    WebhookPayload payload;     // its decoded fields
    std::string event;          // our result event for it
    boost::json::value parsed;  // the result event as a Boost.JSON value
};

std::string quoteForBody(const std::string& text) {
    return boost::json::serialize(boost::json::value(text));
}

Document makeDocument(std::string body) {
    Document doc;
    doc.body = std::move(body);
    auto payload = relay::decodeWebhookPayload(doc.body);
    if (!payload) {
        std::fprintf(stderr, "benchmark body does not decode: %s\n", payload.error().text().c_str());
        std::abort();
    }
    doc.payload = std::move(*payload);
    doc.event = relay::buildResultEvent(doc.payload, std::chrono::system_clock::now());
    doc.parsed = boost::json::parse(doc.event);
    return doc;
}

// A CI notification of about 300 bytes, with a few line feeds, some markup
// and two non-ASCII characters.
const Document& typical() {
    static const Document doc = makeDocument(
        R"({"status":"success","took":"1.842s","url":"https://ci.example.com/pipelines/4821/jobs/17?tab=log&line=42",)"
        R"("content":"Build #4821 finished on runner eu-west-3.\nAll 1,284 tests passed; coverage 87.3% (+0.4).\n)"
        R"(Artifacts: <a href=\"https://ci.example.com/a/4821\">download</a> \u2014 caf)"
        "\xC3\xA9"
        R"("})");
    return doc;
}

// A 64 KiB content: log lines of plain text ending in line feeds, now and
// then a tab, quotes, markup and a non-ASCII character.
const Document& large() {
    static const Document doc = [] {
        std::string content;
        const std::string lines[] = {
            "2024-07-01 12:00:01 INFO  worker-3 fetched 128 objects from the cache in 4 ms\n",
            "2024-07-01 12:00:02 WARN  worker-1 retrying \"upload\" after timeout (attempt 2 of 5)\n",
            "2024-07-01 12:00:02 DEBUG\tscheduler queue depth=17 <ok> lag=0.3s r\xC3\xA9sum\xC3\xA9 sent\n",
        };
        for (std::size_t i = 0; content.size() < 64 * 1024; ++i) content += lines[i % 3];
        content.resize(64 * 1024);
        // Do not end inside a character: drop a trailing non-ASCII tail, pad with dots.
        while (static_cast<unsigned char>(content.back()) >= 0x80) content.pop_back();
        content.resize(64 * 1024, '.');
        return makeDocument(R"({"status":"failure","took":"12m3.5s","url":"https://ci.example.com/pipelines/4822","content":)" +
                            quoteForBody(content) + "}");
    }();
    return doc;
}

const Document& pick(int which) { return which == 0 ? typical() : large(); }

// Counts `bytes` per iteration, `what` says which document they are.
void label(benchmark::State& state, std::size_t bytes, const char* what) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
    state.SetLabel(std::to_string(bytes) + " B " + what);
}

void Decode(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto payload = relay::decodeWebhookPayload(doc.body);
        benchmark::DoNotOptimize(payload);
    }
    label(state, doc.body.size(), "body");
}

void BoostParse(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(doc.body);
        benchmark::DoNotOptimize(value);
    }
    label(state, doc.body.size(), "body");
}

// Boost.JSON at its fastest: one parser kept across documents.
void BoostParseReused(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    boost::json::parser parser;
    for (auto _ : state) {
        parser.reset();
        parser.write(doc.body);
        boost::json::value value = parser.release();
        benchmark::DoNotOptimize(value);
    }
    label(state, doc.body.size(), "body");
}

void Encode(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        std::string event = relay::buildResultEvent(doc.payload, now);
        benchmark::DoNotOptimize(event);
    }
    label(state, doc.event.size(), "event");
}

// The local-time stamp alone, which every encode includes.
void Timestamp(benchmark::State& state) {
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        std::string stamp = relay::formatEventTimestamp(now);
        benchmark::DoNotOptimize(stamp);
    }
}

void BoostSerialize(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        std::string event = boost::json::serialize(doc.parsed);
        benchmark::DoNotOptimize(event);
    }
    label(state, doc.event.size(), "event");
}

// The intake's whole JSON work per webhook: body in, event text out.
void DecodeEncode(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    const auto now = std::chrono::system_clock::now();
    for (auto _ : state) {
        auto payload = relay::decodeWebhookPayload(doc.body);
        std::string event = relay::buildResultEvent(*payload, now);
        benchmark::DoNotOptimize(event);
    }
    label(state, doc.body.size(), "body");
}

void BoostParseSerialize(benchmark::State& state) {
    const Document& doc = pick(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        boost::json::value value = boost::json::parse(doc.body);
        benchmark::DoNotOptimize(value);
        std::string event = boost::json::serialize(doc.parsed);
        benchmark::DoNotOptimize(event);
    }
    label(state, doc.body.size(), "body");
}

// Argument 0: the typical ~300-byte body; 1: the 64 KiB content.
BENCHMARK(Decode)->Arg(0)->Arg(1);
BENCHMARK(BoostParse)->Arg(0)->Arg(1);
BENCHMARK(BoostParseReused)->Arg(0)->Arg(1);
BENCHMARK(Encode)->Arg(0)->Arg(1);
BENCHMARK(Timestamp);
BENCHMARK(BoostSerialize)->Arg(0)->Arg(1);
BENCHMARK(DecodeEncode)->Arg(0)->Arg(1);
BENCHMARK(BoostParseSerialize)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
