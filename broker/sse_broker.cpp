#include "broker/sse_broker.hpp"

#include <array>
#include <utility>
#include <vector>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "common/log.hpp"

namespace relay {

namespace asio = boost::asio;

// A broadcast() caller suspended while the queue is full; the broker task moves
// its text into the queue as soon as there is room, in the callers' order.
struct SseBroker::WaitingSender {
    WaitingSender(MessageText message, const asio::any_io_executor& executor)
        : text(std::move(message)), wakeup(executor) {}
    MessageText text;
    bool queued = false;
    Wakeup wakeup;
};

SseBroker::SseBroker(const asio::any_io_executor& executor, std::chrono::steady_clock::duration keepAlivePeriod)
    : fanOutDone_(executor), wakeup_(executor), keepAlivePeriod_(keepAlivePeriod) {}

std::shared_ptr<SseBroker> newSseBroker(const asio::any_io_executor& executor,
                                        std::chrono::steady_clock::duration keepAlivePeriod) {
    auto strand = asio::make_strand(executor);
    auto broker = std::make_shared<SseBroker>(strand, keepAlivePeriod);
    asio::co_spawn(strand, broker->run(), asio::detached);
    return broker;
}

asio::awaitable<void> SseBroker::broadcast(std::string text) {
    auto shared = std::make_shared<const std::string>(std::move(text));
    // Fetched up front: co_await inside the sender's initializer below is
    // where g++ 12 destroys a temporary twice.
    asio::any_io_executor executor = co_await asio::this_coro::executor;
    std::unique_lock lock(exchangeMutex_);
    if (waitingSenders_.empty() && messages_.size() + messagesInFanOut_ < messageQueueCapacity) {
        messages_.push_back(std::move(shared));
        bool wake = std::exchange(brokerWaiting_, false);
        lock.unlock();
        if (wake) wakeup_.ring();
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

asio::awaitable<void> SseBroker::registerClient(std::shared_ptr<Mailbox> client) {
    return handOff(newClients_, std::move(client));
}

asio::awaitable<void> SseBroker::removeClient(std::shared_ptr<Mailbox> client) {
    return handOff(deadClients_, std::move(client));
}

asio::awaitable<void> SseBroker::handOff(std::deque<std::shared_ptr<Mailbox>>& point,
                                         std::shared_ptr<Mailbox> client) {
    bool wake;
    {
        std::lock_guard lock(exchangeMutex_);
        point.push_back(client);
        wake = std::exchange(brokerWaiting_, false);
    }
    if (wake) wakeup_.ring();
    co_await client->waitTaken();
}

asio::awaitable<void> SseBroker::run() {
    std::vector<MessageText> taken;
    for (;;) {
        std::optional<Event> event = takeEvent(taken);
        if (!event) {
            co_await wakeup_.wait();
            continue;
        }
        switch (event->source) {
            case Event::Source::newClient: addClient(event->client); break;
            case Event::Source::deadClient: dropClient(event->client); break;
            case Event::Source::message:
                for (const MessageText& msg : taken) co_await fanOut(msg);
                freeSlots(taken);
                break;
        }
    }
}

// Takes the next event from one of the three points of exchange; with none
// ready, marks the broker task as about to wait. No source has priority: the
// choice among the ready ones is random. Messages are taken all at once, in
// queue order, into `taken`, and keep their slots in the queue's capacity
// until they have been fanned out, so that no more than 100 texts are ever
// held. One lock for the lot keeps the broker task off a lock that every
// webhook caller takes.
std::optional<SseBroker::Event> SseBroker::takeEvent(std::vector<MessageText>& taken) {
    thread_local std::minstd_rand pick(std::random_device{}());
    std::lock_guard lock(exchangeMutex_);
    std::array<Event::Source, 3> ready;
    std::size_t readyCount = 0;
    if (!newClients_.empty()) ready[readyCount++] = Event::Source::newClient;
    if (!deadClients_.empty()) ready[readyCount++] = Event::Source::deadClient;
    if (!messages_.empty()) ready[readyCount++] = Event::Source::message;
    if (readyCount == 0) {
        brokerWaiting_ = true;
        return std::nullopt;
    }

    Event event{ready[readyCount == 1 ? 0 : pick() % readyCount], nullptr};
    switch (event.source) {
        case Event::Source::newClient:
            event.client = std::move(newClients_.front());
            newClients_.pop_front();
            break;
        case Event::Source::deadClient:
            event.client = std::move(deadClients_.front());
            deadClients_.pop_front();
            break;
        case Event::Source::message:
            taken.assign(std::make_move_iterator(messages_.begin()), std::make_move_iterator(messages_.end()));
            messages_.clear();
            messagesInFanOut_ = taken.size();
            break;
    }
    return event;
}

// The texts in `taken` have been fanned out: their slots come free, and the
// longest-waiting broadcast() callers get them. Each admitted caller re-takes
// exchangeMutex_ before it looks at `queued`, so it outlives its ring.
void SseBroker::freeSlots(std::vector<MessageText>& taken) {
    taken.clear();
    std::lock_guard lock(exchangeMutex_);
    messagesInFanOut_ = 0;
    while (!waitingSenders_.empty() && messages_.size() < messageQueueCapacity) {
        WaitingSender* sender = waitingSenders_.front();
        waitingSenders_.pop_front();
        messages_.push_back(std::move(sender->text));
        sender->queued = true;
        sender->wakeup.ring();
    }
}

void SseBroker::addClient(const std::shared_ptr<Mailbox>& client) {
    {
        std::unique_lock lock(mu_);
        clients_.insert(client);
        clientsByLoop_[client->loop()].insert(client);
    }
    client->markTaken();
    logPrintf("New SSE client connected. Total: %zu", clients_.size());
}

void SseBroker::dropClient(const std::shared_ptr<Mailbox>& client) {
    {
        std::unique_lock lock(mu_);
        clients_.erase(client);
        auto group = clientsByLoop_.find(client->loop());
        group->second.erase(client);
        if (group->second.empty()) clientsByLoop_.erase(group);
        client->close();
    }
    client->markTaken();
    logPrintf("SSE client disconnected. Total: %zu", clients_.size());
}

// Offers `msg` to every registered client without waiting: each event loop
// that has clients makes the offers to its own, in parallel, while the broker
// task waits for all of them to finish. The registry does not change
// meanwhile, so the message reaches exactly the clients registered when it
// was taken, and the next event is taken only after this one is handled.
asio::awaitable<void> SseBroker::fanOut(const MessageText& msg) {
    if (clientsByLoop_.empty()) co_return;
    fanOutTasksLeft_ = clientsByLoop_.size();
    for (const auto& [loop, group] : clientsByLoop_) {
        // Runs on one client's strand, and so on that loop.
        asio::post((*group.begin())->executor(), [this, &group = group, msg] {
            {
                std::shared_lock lock(mu_);
                for (const auto& client : group) client->offer(msg);
            }
            if (fanOutTasksLeft_.fetch_sub(1) == 1) fanOutDone_.ring();
        });
    }
    while (fanOutTasksLeft_.load() != 0) co_await fanOutDone_.wait();
}

}  // namespace relay
