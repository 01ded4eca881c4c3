#include "broker/sse_broker.hpp"

#include <array>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.hpp"

namespace relay {

namespace asio = boost::asio;

// A Broadcast caller suspended while the queue is full; the broker task moves
// its text into the queue as soon as there is room, in the callers' order.
struct SSEBroker::WaitingSender {
    WaitingSender(MessageText message, const asio::any_io_executor& executor)
        : text(std::move(message)), wakeup(executor) {}
    MessageText text;
    bool queued = false;
    Wakeup wakeup;
};

SSEBroker::SSEBroker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration keepAlivePeriod)
    : wakeup_(executor), keepAlivePeriod_(keepAlivePeriod) {}

std::shared_ptr<SSEBroker> NewSSEBroker(const asio::any_io_executor& executor,
                                        std::chrono::steady_clock::duration keepAlivePeriod) {
    auto strand = asio::make_strand(executor);
    auto broker = std::make_shared<SSEBroker>(strand, keepAlivePeriod);
    asio::co_spawn(strand, broker->run(), asio::detached);
    return broker;
}

asio::awaitable<void> SSEBroker::Broadcast(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    // Fetched up front: co_await inside the sender's initializer below is
    // where g++ 12 destroys a temporary twice.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::unique_lock lock(exchangeMutex_);
    if (waitingSenders_.empty() && messages.size() < messageQueueCapacity) {
        messages.push_back(std::move(shared));
        lock.unlock();
        wakeup_.ring();
        co_return;
    }
    WaitingSender sender(std::move(shared), executor);
    waitingSenders_.push_back(&sender);
    lock.unlock();
    for (;;) {
        co_await sender.wakeup.wait();
        std::lock_guard relock(exchangeMutex_);
        if (sender.queued) co_return;
    }
}

asio::awaitable<void> SSEBroker::registerClient(std::shared_ptr<Mailbox> client) {
    return handOff(newClients, std::move(client));
}

asio::awaitable<void> SSEBroker::removeClient(std::shared_ptr<Mailbox> client) {
    return handOff(deadClients, std::move(client));
}

asio::awaitable<void> SSEBroker::handOff(std::deque<std::shared_ptr<Mailbox>>& point,
                                         std::shared_ptr<Mailbox> client) {
    {
        std::lock_guard lock(exchangeMutex_);
        point.push_back(client);
    }
    wakeup_.ring();
    co_await client->waitTaken();
}

asio::awaitable<void> SSEBroker::run() {
    for (;;) {
        std::optional<Event> event = takeEvent();
        if (!event) {
            co_await wakeup_.wait();
            continue;
        }
        switch (event->source) {
            case Event::Source::newClient: addClient(event->client); break;
            case Event::Source::deadClient: dropClient(event->client); break;
            case Event::Source::message: fanOut(event->msg); break;
        }
    }
}

// Takes the next item from one of the three points of exchange. No source
// has priority: the choice among the ready ones is random.
std::optional<SSEBroker::Event> SSEBroker::takeEvent() {
    thread_local std::minstd_rand pick(std::random_device{}());
    std::lock_guard lock(exchangeMutex_);
    std::array<Event::Source, 3> ready;
    std::size_t readyCount = 0;
    if (!newClients.empty()) ready[readyCount++] = Event::Source::newClient;
    if (!deadClients.empty()) ready[readyCount++] = Event::Source::deadClient;
    if (!messages.empty()) ready[readyCount++] = Event::Source::message;
    if (readyCount == 0) return std::nullopt;

    Event event{ready[readyCount == 1 ? 0 : pick() % readyCount], nullptr, nullptr};
    switch (event.source) {
        case Event::Source::newClient:
            event.client = std::move(newClients.front());
            newClients.pop_front();
            break;
        case Event::Source::deadClient:
            event.client = std::move(deadClients.front());
            deadClients.pop_front();
            break;
        case Event::Source::message:
            event.msg = std::move(messages.front());
            messages.pop_front();
            admitWaitingSender();
            break;
    }
    return event;
}

// A slot just came free in the queue: the longest-waiting Broadcast caller
// gets it. Called with exchangeMutex_ held, which the caller re-takes before
// it looks at `queued`, so the sender outlives the ring.
void SSEBroker::admitWaitingSender() {
    if (waitingSenders_.empty()) return;
    WaitingSender* sender = waitingSenders_.front();
    waitingSenders_.pop_front();
    messages.push_back(std::move(sender->text));
    sender->queued = true;
    sender->wakeup.ring();
}

void SSEBroker::addClient(const std::shared_ptr<Mailbox>& client) {
    {
        std::unique_lock lock(mu);
        clients.insert(client);
    }
    client->markTaken();
    logPrintf("New SSE client connected. Total: %zu", clients.size());
}

void SSEBroker::dropClient(const std::shared_ptr<Mailbox>& client) {
    {
        std::unique_lock lock(mu);
        clients.erase(client);
        client->close();
    }
    client->markTaken();
    logPrintf("SSE client disconnected. Total: %zu", clients.size());
}

void SSEBroker::fanOut(const MessageText& msg) {
    std::shared_lock lock(mu);
    for (const auto& client : clients) client->offer(msg);
}

}  // namespace relay
