// Lines gathered on an event loop: written together, each write whole lines
// of at most PIPE_BUF bytes (a longer line alone), in the order logged, and
// nothing left behind when the loop stops or the process exits.
#include <gtest/gtest.h>

#include <climits>
#include <algorithm>
#include <functional>
#include <future>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/loop_pool.hpp"
#include "log_file.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A log whose every write(2) is read back as one record.
class RecordedLog {
public:
    RecordedLog() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends_), 0);
        int room = 1 << 20;
        ::setsockopt(ends_[1], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(ends_[0], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
        relay::setLogDescriptor(ends_[1]);
    }
    ~RecordedLog() {
        relay::setLogDescriptor(STDERR_FILENO);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }

    // The writes, one string each, until they hold `lines` lines (or 5 s
    // passed).
    std::vector<std::string> writes(std::size_t lines) {
        std::vector<std::string> records;
        std::vector<char> buffer(1 << 16);
        std::size_t seen = 0;
        while (seen < lines) {
            pollfd readable{.fd = ends_[0], .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 5000) != 1) break;
            ssize_t n = ::recv(ends_[0], buffer.data(), buffer.size(), 0);
            if (n <= 0) break;
            records.emplace_back(buffer.data(), static_cast<std::size_t>(n));
            seen += static_cast<std::size_t>(std::count(records.back().begin(), records.back().end(), '\n'));
        }
        return records;
    }

private:
    int ends_[2] = {-1, -1};
};

// The message of each line of `text`, date and time cut off.
std::vector<std::string> messages(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at + 20, end - at - 20));
        at = end + 1;
    }
    return lines;
}

void runOn(asio::io_context& loop, std::function<void()> step) {
    std::promise<void> done;
    asio::post(loop, [&] {
        step();
        done.set_value();
    });
    ASSERT_EQ(done.get_future().wait_for(5s), std::future_status::ready);
}

TEST(LogGathering, ALoopWritesItsLinesTogetherWholeAndInOrder) {
    RecordedLog log;
    std::vector<std::string> logged;
    for (int i = 0; i < 200; ++i) logged.push_back("line " + std::to_string(i) + std::string(i % 37, 'x'));
    logged.insert(logged.begin() + 100, std::string(PIPE_BUF + 10, 'L'));  // longer than one write may hold
    {
        relay::LoopPool pool(1);
        pool.start();
        runOn(pool.first(), [&] {
            for (const std::string& message : logged) relay::logLine(message);
        });
        std::vector<std::string> writes = log.writes(logged.size());
        std::string all;
        for (const std::string& write : writes) {
            ASSERT_FALSE(write.empty());
            EXPECT_EQ(write.back(), '\n') << "a write ends inside a line";
            EXPECT_TRUE(write.size() <= PIPE_BUF || messages(write).size() == 1) << write.size();
            all += write;
        }
        EXPECT_EQ(messages(all), logged);
        EXPECT_LT(writes.size(), logged.size() / 10);
    }
}

TEST(LogGathering, LinesOfALoopThatStopsBeforeItsWriteAreWrittenAsItEnds) {
    RecordedLog log;
    relay::LoopPool pool(1);
    asio::post(pool.first(), [&] {
        relay::logLine("last words");
        pool.first().stop();  // before the posted write can run
    });
    pool.run();
    std::string all;
    for (const std::string& write : log.writes(1)) all += write;
    EXPECT_EQ(messages(all), std::vector<std::string>{"last words"});
}

TEST(LogGathering, OffALoopEveryLineIsOneWrite) {
    RecordedLog log;
    relay::logLine("one");
    relay::logPrintf("two %d", 2);
    std::vector<std::string> writes = log.writes(2);
    ASSERT_EQ(writes.size(), 2u);
    EXPECT_EQ(messages(writes[0]), std::vector<std::string>{"one"});
    EXPECT_EQ(messages(writes[1]), std::vector<std::string>{"two 2"});
}

// The exit may come from any thread: here another loop's, while the first
// holds lines it has not written yet.
TEST(LogGatheringDeathTest, AnExitWritesWhatEveryLoopGathered) {
    testing_support::LogFile file;
    EXPECT_EXIT(
        {
            relay::setLogDescriptor(file.descriptor());
            relay::LoopPool pool(2);
            std::promise<void> gathered;
            asio::post(*pool.loops()[0], [&] {
                relay::logLine("gathered on the first loop");
                gathered.set_value();
                for (;;) ::pause();  // its posted write never runs
            });
            asio::post(*pool.loops()[1], [&] {
                gathered.get_future().wait();
                relay::logLine("exiting from the second");
                relay::exitAfterLog(3);
            });
            pool.start();
            for (;;) ::pause();
        },
        testing::ExitedWithCode(3), "");
    std::vector<std::string> lines = messages(file.text());
    EXPECT_EQ(lines.size(), 2u) << file.text();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "gathered on the first loop"), lines.end()) << file.text();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "exiting from the second"), lines.end()) << file.text();
}

}  // namespace
