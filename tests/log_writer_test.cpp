// The log writer: threads that log never wait for a standard error nobody
// reads; past the buffer, lines are dropped whole and counted, and a line
// says how many once the writer gets through; lines stay whole and in each
// thread's order; an exit writes what is buffered, and does not wait long
// for a standard error that takes nothing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>

#include "base/log.hpp"
#include "base/loop_pool.hpp"
#include "log_file.hpp"

namespace {

using namespace std::chrono_literals;

// A pipe the log writes into, read only when the test says so.
class UnreadPipe {
public:
    UnreadPipe() {
        EXPECT_EQ(::pipe2(ends_, O_CLOEXEC), 0);
        ::fcntl(ends_[1], F_SETPIPE_SZ, 4096);  // the least a pipe holds: full at once
        relay::setLogDescriptor(ends_[1]);
    }
    ~UnreadPipe() {
        relay::setLogDescriptor(STDERR_FILENO);
        ::close(ends_[0]);
        ::close(ends_[1]);
    }
    int readEnd() const { return ends_[0]; }

    // Reads until it has `lines` lines and `needle` is among them, or until
    // 20 s passed; in time linear in what it reads.
    std::string readUntil(std::size_t lines, std::string_view needle = {}) {
        std::string text;
        std::size_t seen = 0;
        bool found = needle.empty();
        char chunk[65536];
        auto deadline = std::chrono::steady_clock::now() + 20s;
        while ((seen < lines || !found) && std::chrono::steady_clock::now() < deadline) {
            pollfd readable{.fd = ends_[0], .events = POLLIN, .revents = 0};
            if (::poll(&readable, 1, 100) != 1) continue;
            ssize_t n = ::read(ends_[0], chunk, sizeof chunk);
            if (n <= 0) break;
            std::size_t from = text.size() < needle.size() ? 0 : text.size() - needle.size();
            text.append(chunk, static_cast<std::size_t>(n));
            seen += static_cast<std::size_t>(std::count(chunk, chunk + n, '\n'));
            found = found || text.find(needle, from) != std::string::npos;
        }
        return text;
    }
    // What is in the pipe now.
    std::string readAvailable() {
        std::string text;
        char chunk[65536];
        pollfd readable{.fd = ends_[0], .events = POLLIN, .revents = 0};
        while (::poll(&readable, 1, 100) == 1) {
            ssize_t n = ::read(ends_[0], chunk, sizeof chunk);
            if (n <= 0) break;
            text.append(chunk, static_cast<std::size_t>(n));
        }
        return text;
    }

private:
    int ends_[2] = {-1, -1};
};

std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

// The message of a line, "" when it has no date and time in front.
std::string_view messageOf(std::string_view line) {
    constexpr std::string_view shape = "0000/00/00 00:00:00 ";
    if (line.size() < shape.size()) return {};
    for (std::size_t i = 0; i < shape.size(); ++i)
        if (shape[i] == '0' ? !std::isdigit(static_cast<unsigned char>(line[i])) : line[i] != shape[i]) return {};
    return line.substr(shape.size());
}

// A test line: "t<thread> <n> " and a run of x whose length both give.
std::string testLine(int thread, int n) {
    std::string line = "t";
    line.append(std::to_string(thread)).append(" ").append(std::to_string(n)).append(" ");
    return line.append(150 + (n * 7 + thread) % 60, 'x');
}

struct ThreadLine {
    int thread, n;
};
std::optional<ThreadLine> parseTestLine(std::string_view message) {
    ThreadLine parsed{};
    int consumed = 0;
    std::string text(message);
    if (std::sscanf(text.c_str(), "t%d %d %n", &parsed.thread, &parsed.n, &consumed) != 2) return std::nullopt;
    if (text != testLine(parsed.thread, parsed.n)) return std::nullopt;
    return parsed;
}

// The count of a line that tells of dropped lines.
std::optional<std::uint64_t> parseDropNote(std::string_view message) {
    constexpr std::string_view head = "log: ", tail = " lines dropped while standard error was not read";
    if (!message.starts_with(head) || !message.ends_with(tail)) return std::nullopt;
    return std::stoull(std::string(message.substr(head.size(), message.size() - head.size() - tail.size())));
}

TEST(LogWriter, AStandardErrorNobodyReadsCostsLinesNotWaitsAndTheLossIsToldExactly) {
    constexpr int threads = 4;
    constexpr int linesEach = 12'000;  // 48,000 lines of about 200 bytes: twice the buffer
    UnreadPipe pipe;
    std::uint64_t droppedBefore = relay::logLinesDropped();
    std::string text;
    {
        relay::LogWriter writer;
        // Half the threads gather as event loops do, half log line by line.
        relay::LoopPool loops(threads / 2);
        loops.start();
        std::vector<std::future<void>> done;
        auto logLines = [](int thread) {
            for (int n = 0; n < linesEach; ++n) relay::logLine(testLine(thread, n));
        };
        for (int t = 0; t < threads / 2; ++t) {
            auto finished = std::make_shared<std::promise<void>>();
            done.push_back(finished->get_future());
            // In turns of 100 lines, as a loop's handlers would log them.
            for (int turn = 0; turn < linesEach / 100; ++turn)
                boost::asio::post(*loops.loops()[t], [t, turn, finished, last = turn == linesEach / 100 - 1] {
                    for (int n = turn * 100; n < (turn + 1) * 100; ++n) relay::logLine(testLine(t, n));
                    if (last) finished->set_value();
                });
        }
        for (int t = threads / 2; t < threads; ++t) done.push_back(std::async(std::launch::async, logLines, t));
        // Nobody reads: every thread is through all the same.
        for (auto& finished : done) ASSERT_EQ(finished.wait_for(20s), std::future_status::ready);
        loops.stop();  // and with them what they still gathered
        std::uint64_t dropped = relay::logLinesDropped() - droppedBefore;
        EXPECT_GT(dropped, 0u);
        EXPECT_LT(dropped, std::uint64_t{threads} * linesEach);

        // Read at last: every line that was kept, then the note of the loss.
        std::size_t expected = threads * linesEach - dropped;
        text = pipe.readUntil(expected + 1, "lines dropped while standard error was not read");
    }
    text += pipe.readAvailable();  // what the writer's end wrote: a later note, say

    std::map<int, int> lastOf;
    std::size_t kept = 0;
    std::uint64_t toldLost = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        ASSERT_NE(end, std::string::npos) << "the log ends inside a line";
        std::string_view message = messageOf(std::string_view(text).substr(at, end - at));
        at = end + 1;
        ASSERT_FALSE(message.empty()) << "a line without its date";
        if (std::optional<std::uint64_t> lost = parseDropNote(message)) {
            toldLost += *lost;
            continue;
        }
        std::optional<ThreadLine> line = parseTestLine(message);
        ASSERT_TRUE(line) << "a torn or mixed line: " << message.substr(0, 200);
        auto last = lastOf.find(line->thread);
        if (last != lastOf.end()) {
            EXPECT_GT(line->n, last->second) << "thread " << line->thread << " out of order";
        }
        lastOf[line->thread] = line->n;
        ++kept;
    }
    std::uint64_t dropped = relay::logLinesDropped() - droppedBefore;
    EXPECT_EQ(toldLost, dropped);
    EXPECT_EQ(kept + dropped, std::uint64_t{threads} * linesEach);
}

// A `| tee` that died: the writer's write(2) fails, the process goes on and
// the lost lines are counted.
TEST(LogWriter, AStandardErrorWhoseReaderIsGoneEndsNothing) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    relay::setLogDescriptor(ends[1]);
    std::uint64_t droppedBefore = relay::logLinesDropped();
    {
        relay::LogWriter writer;
        for (int n = 0; n < 100; ++n) relay::logLine(testLine(0, n));
    }  // written (and failed) before the writer ends
    relay::setLogDescriptor(STDERR_FILENO);
    ::close(ends[1]);
    EXPECT_EQ(relay::logLinesDropped() - droppedBefore, 100u);
}

// Lines that wait in the buffer, and lines a loop still gathers, are written
// by an exit from any thread.
TEST(LogWriterDeathTest, AnExitWritesWhatIsBufferedAndGathered) {
    testing_support::LogFile file;
    EXPECT_EXIT(
        {
            relay::setLogDescriptor(file.descriptor());
            relay::LogWriter writer;
            relay::LoopPool pool(1);
            std::promise<void> gathered;
            boost::asio::post(pool.first(), [&] {
                relay::logLine("gathered on the loop");
                gathered.set_value();
                for (;;) ::pause();  // its posted hand-over never runs
            });
            pool.start();
            gathered.get_future().wait();
            for (int n = 0; n < 1000; ++n) relay::logPrintf("buffered %d", n);
            relay::exitAfterLog(3);
        },
        testing::ExitedWithCode(3), "");
    std::string text = file.text();
    EXPECT_EQ(lineCount(text), 1001u);
    EXPECT_NE(text.find(" gathered on the loop\n"), std::string::npos);
    EXPECT_NE(text.find(" buffered 999\n"), std::string::npos);
}

// Standard error takes nothing: the exit waits the writer's bound, then goes.
TEST(LogWriterDeathTest, AnExitDoesNotWaitLongForAStandardErrorThatTakesNothing) {
    UnreadPipe pipe;
    auto started = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
            relay::LogWriter writer(200ms);
            for (int n = 0; n < 1000; ++n) relay::logLine(std::string(200, 'y'));
            relay::exitAfterLog(4);
        },
        testing::ExitedWithCode(4), "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// The same at the normal end: the writer stuck in write(2) is left behind
// and writes the rest once standard error takes it, and the next writer
// starts only once that one is through.
TEST(LogWriter, AnEndDoesNotWaitLongForAStandardErrorThatTakesNothing) {
    UnreadPipe pipe;
    auto writer = std::make_unique<relay::LogWriter>(200ms);
    for (int n = 0; n < 1000; ++n) relay::logLine(testLine(0, n));
    auto ending = std::async(std::launch::async, [&] { writer.reset(); });
    ASSERT_EQ(ending.wait_for(10s), std::future_status::ready);

    auto read = std::async(std::launch::async, [&] {
        return pipe.readUntil(1000);
    });
    relay::LogWriter next(200ms);
    std::string text = read.get();
    ASSERT_EQ(lineCount(text), 1000u);
    for (std::size_t at = 0, n = 0; at < text.size(); ++n) {
        std::size_t end = text.find('\n', at);
        std::optional<ThreadLine> line = parseTestLine(messageOf(std::string_view(text).substr(at, end - at)));
        ASSERT_TRUE(line && line->n == static_cast<int>(n)) << n;
        at = end + 1;
    }
}

}  // namespace
