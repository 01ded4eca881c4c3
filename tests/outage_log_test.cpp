// The outages of one instance's Redis connections, without Redis: however
// many connections fail and come back, and in whatever order, the log says
// one line at the loss and one at the return, and the metrics count the
// connections made again and the outage's length.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <unistd.h>

#include "backplane/reconnect.hpp"
#include "backplane/redis_url.hpp"
#include "base/log.hpp"
#include "log_file.hpp"

namespace {

using namespace std::chrono_literals;
using relay::BackplaneOutage;
using relay::OutageLog;

const std::string url = "redis://127.0.0.1:6379";
const std::string subscribed = "Redis backplane: subscribed to webhook-sse:events on " + url;
const std::string resubscribed = "Redis backplane: back on " + url + ", subscribed to webhook-sse:events";

// Two publishers and the subscription of one instance, logging into a file.
class OutageLogTest : public ::testing::Test {
protected:
    OutageLogTest() { relay::setLogDescriptor(log.descriptor()); }
    ~OutageLogTest() override { relay::setLogDescriptor(STDERR_FILENO); }

    // The log without its times: each line's message.
    std::string lines() const {
        std::string text = log.text(), out;
        for (std::size_t at = 0; at < text.size();) {
            std::size_t end = text.find('\n', at);
            out += text.substr(at + 20, end - at - 20) + "\n";
            at = end + 1;
        }
        return out;
    }
    void failAll(const char* why) {
        for (OutageLog* connection : {&first, &second, &reader}) connection->failed(relay::fail(why), 5ms);
    }

    testing_support::LogFile log;
    std::shared_ptr<BackplaneOutage> instance = std::make_shared<BackplaneOutage>(*relay::parseRedisUrl(url));
    OutageLog first{instance, OutageLog::Kind::publish};
    OutageLog second{instance, OutageLog::Kind::publish};
    OutageLog reader{instance, OutageLog::Kind::read};
};

TEST_F(OutageLogTest, ALossOfEveryConnectionIsOneLineAndTheLastBackSaysTheReadersLine) {
    reader.up(subscribed);
    first.up();
    second.up();
    EXPECT_EQ(lines(), subscribed + "\n");

    first.failed(relay::fail("end of file"), 5ms);
    auto lost = BackplaneOutage::Clock::now();
    reader.failed(relay::fail("connection refused"), 10ms);
    second.failed(relay::fail("connection refused"), 5ms);
    first.failed(relay::fail("connection refused"), 10ms);  // its next attempt
    const std::string loss = "Redis backplane: lost " + url + ": end of file; reconnecting in 5ms\n";
    EXPECT_EQ(lines(), subscribed + "\n" + loss);
    EXPECT_GE(instance->figures(lost + 3s).outage, 3s);

    // The reader is back before the last publisher: its line waits for it.
    first.up();
    reader.up(resubscribed);
    EXPECT_EQ(lines(), subscribed + "\n" + loss);
    EXPECT_GE(instance->figures(lost + 4s).outage, 4s);
    second.up();
    EXPECT_EQ(lines(), subscribed + "\n" + loss + resubscribed + "\n");

    relay::BackplaneOutageFigures figures = instance->figures(BackplaneOutage::Clock::now() + 1h);
    EXPECT_EQ(figures.outage, 0ms);
    EXPECT_EQ(figures.publishReconnects, 2u);
    EXPECT_EQ(figures.readReconnects, 1u);
}

// The subscription stayed up: the return has no reader's line to say.
TEST_F(OutageLogTest, APublisherAloneLostIsToldBackWithoutTheReadersLine) {
    reader.up(subscribed);
    first.up();
    second.up();
    second.failed(relay::fail("no reply to PUBLISH within 2s"), 5ms);
    second.up();
    EXPECT_EQ(lines(), subscribed + "\nRedis backplane: lost " + url +
                           ": no reply to PUBLISH within 2s; reconnecting in 5ms\nRedis backplane: back on " + url + "\n");
    EXPECT_EQ(instance->figures(BackplaneOutage::Clock::now()).publishReconnects, 1u);
}

// Unreachable from the start: "cannot reach" once, and the subscription's
// first line once every connection is up; no connection was made again.
TEST_F(OutageLogTest, ARedisUnreachableAtTheStartIsOneLineAndTheFirstSubscriptionOne) {
    failAll("connection refused");
    reader.up(subscribed);
    first.up();
    EXPECT_EQ(lines(), "Redis backplane: cannot reach " + url + ": connection refused; retrying in 5ms\n");
    second.up();
    EXPECT_EQ(lines(), "Redis backplane: cannot reach " + url + ": connection refused; retrying in 5ms\n" + subscribed + "\n");
    relay::BackplaneOutageFigures figures = instance->figures(BackplaneOutage::Clock::now());
    EXPECT_EQ(figures.publishReconnects + figures.readReconnects, 0u);
    EXPECT_EQ(figures.outage, 0ms);
}

// What journald reads: the loss is an error, the return info.
TEST_F(OutageLogTest, TheLossIsAnErrorAndTheReturnInfoInTheJournalFormat) {
    relay::setLogFormat(relay::LogFormat::journal);
    for (OutageLog* connection : {&first, &second, &reader}) connection->up(connection == &reader ? subscribed : "");
    failAll("end of file");
    for (OutageLog* connection : {&first, &second, &reader}) connection->up(connection == &reader ? resubscribed : "");
    relay::setLogFormat(relay::LogFormat::plain);
    EXPECT_EQ(log.text(), "<6>" + subscribed + "\n<3>Redis backplane: lost " + url +
                              ": end of file; reconnecting in 5ms\n<6>" + resubscribed + "\n");
}

}  // namespace
