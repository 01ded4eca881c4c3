#include "service/service.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>

#include "base/log.hpp"
#include "service/admin.hpp"
#include "service/service_routes.hpp"

namespace relay {

namespace {

// The Redis backplane, connecting, whose events go out through `broker`:
// without replay it reads the Redis channel; with replay on, the Redis
// stream, and each event keeps the id Redis gave it, the same on every
// instance, while `history` (the broker's resume rules) learns where the
// stream's history ends.
std::unique_ptr<RedisBackplane> startBackplane(const std::vector<boost::asio::io_context*>& loops,
                                               RedisEndpoint endpoint, SseBroker& broker, StreamHistory& history,
                                               std::size_t retainedEvents, RetryPauses pauses,
                                               std::shared_ptr<boost::asio::ssl::context> tls) {
    std::unique_ptr<RedisBackplane> backplane;
    if (retainedEvents == 0) {
        // Waits while the broker's queue is full, and so holds back the reading.
        auto deliver = [&broker](std::string text) { return broker.broadcast(std::move(text)); };
        backplane = std::make_unique<RedisBackplane>(loops, std::move(endpoint), std::move(deliver), pauses,
                                                     defaultRedisTimeouts, std::move(tls));
    } else {
        auto deliver = [&broker, &history](StreamEntry entry) {
            history.note(entry);
            return broker.broadcast(std::move(entry.text), GivenId{std::move(entry.id)});
        };
        backplane = std::make_unique<RedisBackplane>(loops, std::move(endpoint),
                                                     RedisBackplane::OnStream{retainedEvents, std::move(deliver)},
                                                     pauses, defaultRedisTimeouts, std::move(tls));
    }
    backplane->start();
    return backplane;
}

}  // namespace

// What the answered webhooks published comes back through Redis: the
// streams end after it, unless Redis does not answer by `deadline`.
boost::asio::awaitable<void> Service::catchUpWithBackplane(std::chrono::steady_clock::time_point deadline) {
    auto caughtUp = std::make_shared<std::atomic<bool>>(false);
    boost::asio::co_spawn(loops_.first(), backplane_->catchUp(), [caughtUp, this](std::exception_ptr) {
        *caughtUp = true;
        shutdownProgress_.notify();
    });
    co_await shutdownProgress_.waitUntil([&caughtUp] { return caughtUp->load(); }, deadline);
}

// Not a coroutine: the first steps are taken at the call, the rest once the
// returned task runs.
boost::asio::awaitable<void> Service::shutDown(std::chrono::steady_clock::time_point deadline) {
    for (HttpServer* server : {server_.get(), admin_.get()}) {
        if (!server) continue;
        server->stopAccepting();
        server->windDownConnections();
    }
    return finishShutdown(deadline);
}

boost::asio::awaitable<void> Service::finishShutdown(std::chrono::steady_clock::time_point deadline) {
    auto openConnections = [this] { return server_->openConnections() + (admin_ ? admin_->openConnections() : 0); };
    bool connectionsGone = co_await shutdownProgress_.waitUntil([&] { return openConnections() == 0; }, deadline);
    if (backplane_) co_await catchUpWithBackplane(deadline);
    broker_->endStreams();
    bool streamsGone = co_await shutdownProgress_.waitUntil([this] { return broker_->openStreams() == 0; }, deadline);
    if (!connectionsGone || !streamsGone) {
        logPrintf(LogLevel::warning, "Shutdown: time is up; cutting %zu connections and %zu streams", openConnections(),
                  broker_->openStreams());
        server_->cutConnections();
        if (admin_) admin_->cutConnections();
        broker_->cutStreams();
    }
    if (backplane_) co_await backplane_->stop();
}

Service::Service(ServiceOptions options)
    : loops_(options.loopCount),
      counters_(loops_.loops()),
      requestMemory_(options.requestMemory),
      descriptors_(processDescriptorLimit(), [this] { return descriptorsInUse(); }),
      access_(std::move(options.access)) {
    broker_ = newSseBroker(loops_.loops(), options.keepAlivePeriod, options.stallLimit, options.retainedEvents,
                           options.replayBounds, options.streamLimits);
    broker_->setIdleSignal(&shutdownProgress_);
    if (options.topics) broker_->setTopics();
    access_.webhook.topics = options.topics;
    // On the Redis stream, the history read at start is placed by its own rules.
    if (options.backplane && options.retainedEvents != 0) broker_->setResumeRules(streamHistory_);
    if (options.backplane) {
        backplane_ = startBackplane(loops_.loops(), std::move(*options.backplane), *broker_, streamHistory_,
                                    options.retainedEvents, options.backplanePauses, std::move(options.backplaneTls));
        publisher_ = std::make_unique<BackplanePublisher>(*backplane_, counters_);
    } else {
        publisher_ = std::make_unique<LocalPublisher>(*broker_, counters_);
    }
    routes_ = serviceRoutes(*broker_, *publisher_, access_, counters_, &descriptors_);
    const ConnectionLimits limits{.timeouts = options.timeouts, .memory = &requestMemory_};
    server_ = std::make_unique<HttpServer>(loops_.loops(), std::move(options.host), options.port,
                                           [this](Exchange& exchange) { return routes_.dispatch(exchange); }, limits);
    server_->setIdleSignal(&shutdownProgress_);
    if (options.admin) {
        adminRoutes_ = adminRoutes({.metrics = [this] { return metricsText(); }, .ready = [this] { return readiness(); }});
        // On the first loop alone: a scrape is rare, and reads the other
        // loops' counters without touching their threads.
        admin_ = std::make_unique<HttpServer>(std::vector{&loops_.first()}, options.admin->host, options.admin->port,
                                              [this](Exchange& exchange) { return adminRoutes_.dispatch(exchange); },
                                              limits);
        admin_->setIdleSignal(&shutdownProgress_);
    }
}

Result<> Service::listen() {
    if (Result<> listening = server_->listen(); !listening) return listening;
    if (admin_) {
        if (Result<> listening = admin_->listen(); !listening) return listening;
    }
    std::uint64_t baseline = readProcessFigures().openDescriptors.value_or(0);
    if (backplane_) baseline += backplane_->state().publishers + 1;
    descriptorBaseline_.store(baseline, std::memory_order_relaxed);
    return {};
}

// Every descriptor the service holds for long once it runs is the socket of
// a connection (counted from its accept until its task ends) or of a stream
// (from its hand-over until it is freed), or replaces one of the baseline's
// (a Redis connection made again). What else it opens is open for a moment
// (a scrape's listing of /proc/self/fd, a name lookup), so the sum is what
// is open within a few; a connection handed over as a stream is counted
// twice for a moment. The tests hold it within 5 of the kernel's count.
std::uint64_t Service::descriptorsInUse() const {
    std::uint64_t connections = server_->openConnections() + (admin_ ? admin_->openConnections() : 0);
    return descriptorBaseline_.load(std::memory_order_relaxed) + connections + broker_->openStreams();
}

std::string Service::metricsText() const {
    MetricsSnapshot snapshot{.broker = broker_->counts(),
                             .webhooksByStatus = counters_.webhooksByStatus(),
                             .originsRefused = counters_.originsRefused(),
                             .webhooksDeduplicated = counters_.webhooksDeduplicated(),
                             .backplane = std::nullopt,
                             .process = readProcessFigures(),
                             .logLinesDropped = logLinesDropped(),
                             .bounds = {},
                             .replay = broker_->replayRetained()};
    snapshot.bounds.closes = server_->closes();
    if (admin_) snapshot.bounds.closes += admin_->closes();
    snapshot.bounds.streamsRefusedForDescriptors = descriptors_.refusals();
    if (access_.eventsKey) {
        snapshot.bounds.streamsRefusedForToken = counters_.streamsRefusedForToken();
        snapshot.bounds.streamsRefusedForTopics = counters_.streamsRefusedForTopics();
    }
    snapshot.bounds.requestMemoryBytes = requestMemory_.held();
    if (backplane_)
        snapshot.backplane = MetricsSnapshot::Backplane{.connected = backplane_->state().up(),
                                                        .publishLatency = counters_.publishLatency(),
                                                        .outages = backplane_->outageFigures()};
    return renderMetrics(snapshot);
}

Result<> Service::readiness() const {
    if (!server_->listening()) return fail("not listening on the public port");
    if (!backplane_) return {};
    BackplaneState state = backplane_->state();
    if (!state.subscribed)
        return fail(broker_->replaying() ? "not reading the Redis stream" : "not subscribed to the Redis channel");
    if (state.publishersUp != state.publishers)
        return fail(std::to_string(state.publishers - state.publishersUp) + " of " + std::to_string(state.publishers) +
                    " Redis publishing connections down");
    return {};
}

// The loops stop before the parts they run are freed.
Service::~Service() { loops_.stop(); }

}  // namespace relay
