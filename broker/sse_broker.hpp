#pragma once
// The registry of connected stream clients and the one place where messages
// are fanned out to them. A single broker task (a coroutine on its own
// strand) owns the registry and handles one event at a time: a client
// registering, a client leaving, or a message to broadcast, which each event
// loop then offers to its own clients.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "broker/mailbox.hpp"
#include "broker/wakeup.hpp"
#include "common/http_exchange.hpp"

namespace relay {

// The one browser origin whose pages may read the event stream.
inline constexpr std::string_view eventsAllowedOrigin = "https://dashboard.example.com";

inline constexpr std::size_t messageQueueCapacity = 100;

class SseBroker {
public:
    SseBroker(const boost::asio::any_io_executor& executor, std::chrono::steady_clock::duration keepAlivePeriod);
    SseBroker(const SseBroker&) = delete;
    SseBroker& operator=(const SseBroker&) = delete;

    // Queues `text` for every client; suspends while the queue is full.
    boost::asio::awaitable<void> broadcast(std::string text);

    // The hand-offs without buffer: each returns once the broker task has
    // taken the mailbox (and added or removed it).
    boost::asio::awaitable<void> registerClient(std::shared_ptr<Mailbox> client);
    boost::asio::awaitable<void> removeClient(std::shared_ptr<Mailbox> client);

    // The /events handler: one Server-Sent Events stream per request.
    boost::asio::awaitable<void> serveHttp(Exchange& exchange);

    // The broker task's loop; started once by newSseBroker.
    boost::asio::awaitable<void> run();

private:
    struct WaitingSender;
    struct Event {
        enum class Source { newClient, deadClient, message } source;
        std::shared_ptr<Mailbox> client;
    };

    std::optional<Event> takeEvent(std::vector<MessageText>& taken);
    void freeSlots(std::vector<MessageText>& taken);

    boost::asio::awaitable<void> handOff(std::deque<std::shared_ptr<Mailbox>>& point, std::shared_ptr<Mailbox> client);
    void addClient(const std::shared_ptr<Mailbox>& client);
    void dropClient(const std::shared_ptr<Mailbox>& client);
    boost::asio::awaitable<void> fanOut(const MessageText& msg);

    using ClientSet = std::unordered_set<std::shared_ptr<Mailbox>>;

    // Only the broker task changes `clients_`; it takes `mu_` all the same, for
    // writing around each change, and each fan-out reads under `mu_` too.
    ClientSet clients_;
    std::deque<std::shared_ptr<Mailbox>> newClients_;
    std::deque<std::shared_ptr<Mailbox>> deadClients_;
    std::deque<MessageText> messages_;
    std::shared_mutex mu_;

    // `clients_` again, grouped by the event loop each client's stream runs
    // on, so that a fan-out is one task per loop rather than one cross-thread
    // hand-over per client.
    std::unordered_map<const void*, ClientSet> clientsByLoop_;
    std::atomic<std::size_t> fanOutTasksLeft_{0};
    Wakeup fanOutDone_;

    // Guards the three points of exchange above and what follows.
    std::mutex exchangeMutex_;
    std::size_t messagesInFanOut_ = 0;  // taken from `messages_`, still holding their slots
    std::deque<WaitingSender*> waitingSenders_;
    bool brokerWaiting_ = false;  // the broker task waits for a ring
    Wakeup wakeup_;
    std::chrono::steady_clock::duration keepAlivePeriod_;
};

// Creates the broker and starts its task on a strand of `executor`.
std::shared_ptr<SseBroker> newSseBroker(const boost::asio::any_io_executor& executor,
                                        std::chrono::steady_clock::duration keepAlivePeriod);

}  // namespace relay
