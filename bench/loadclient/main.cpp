// loadclient: holds many Server-Sent Events streams against one server,
// posts stamped webhooks to it and prints the figures of one workload as a
// JSON line. See usage() for the modes and options.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <csignal>

#include "coordinator.hpp"

namespace {

void usage() {
    std::fputs(
        "usage: loadclient idle|fanout|burst|resume --port N [options]\n"
        "  --host A[,B...]     target IPv4 address(es) (127.0.0.1); streams are spread\n"
        "                      evenly over them, fanout posts go to them in turn\n"
        "  --streams N         event streams to hold\n"
        "  --procs N           stream worker processes (enough for 9000 each)\n"
        "  --sources N         source addresses to spread streams over\n"
        "  --source A          first source address (127.0.0.2), then A+1, ...\n"
        "  --server-pid P[,Q]  server process(es) (and children) for CPU; the first for RSS\n"
        "  --greet-timeout-ms  --settle-ms  --connect-batch  --max-seconds\n"
        "fanout: --events N  --pause-ms N  --event-timeout-ms N\n"
        "        --topics N (stream i reads topic t<i%N>, events go to t0)\n"
        "burst:  --rate N  --seconds S  --posters N  --drain-ms N\n"
        "resume: --fill N (events posted first)  --back N (how many the streams ask for)\n"
        "        --resume-in query|header  --resume-timeout-ms N\n",
        stderr);
}

// Fills options from a mode word followed by name and value pairs, and returns false on the first
// thing it does not understand. Options handled before that point stay changed, so the caller must
// not use them after a failure. A repeated option overwrites the earlier value, except
// --server-pid, which adds to the list.
bool parse(int argc, char** argv, loadclient::Options& options) {
    using loadclient::Mode;
    if (argc < 2) return false;
    std::string mode = argv[1];
    if (mode == "idle") options.mode = Mode::idle;
    else if (mode == "fanout") options.mode = Mode::fanout;
    else if (mode == "burst") options.mode = Mode::burst;
    else if (mode == "resume") options.mode = Mode::resume;
    else return false;
    // Steps over whole pairs, so a last name without a value is never looked at here; the parity
    // test at the end rejects it.
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string name = argv[i];
        const char* value = argv[i + 1];
        // Text without leading digits gives 0. Options where 0 makes no sense are raised to 1
        // below, and a port of 0 is refused at the end.
        auto number = [value] { return static_cast<std::uint32_t>(std::strtoul(value, nullptr, 10)); };
        if (name == "--host") options.host = value;
        else if (name == "--port") options.port = static_cast<std::uint16_t>(number());
        else if (name == "--streams") options.streams = number();
        else if (name == "--procs") options.procs = number();
        else if (name == "--sources") options.sources = number();
        else if (name == "--source") options.source = value;
        else if (name == "--server-pid") {
            // Reads "12,34" as 12, then steps over the comma and reads 34. Each number must
            // consume something: with "12x" the second round starts at the x, converts nothing and
            // fails, which also keeps the loop from spinning.
            for (const char* p = value; *p;) {
                char* end = nullptr;
                options.serverPids.push_back(static_cast<int>(std::strtol(p, &end, 10)));
                if (end == p) return false;
                p = *end == ',' ? end + 1 : end;
            }
        }
        else if (name == "--greet-timeout-ms") options.greetTimeoutMs = number();
        else if (name == "--settle-ms") options.settleMs = number();
        else if (name == "--connect-batch") options.connectBatch = std::max<std::uint32_t>(1, number());
        else if (name == "--events") options.events = number();
        else if (name == "--pause-ms") options.pauseMs = number();
        else if (name == "--event-timeout-ms") options.eventTimeoutMs = number();
        else if (name == "--topics") options.topics = number();
        else if (name == "--rate") options.rate = std::max<std::uint32_t>(1, number());
        else if (name == "--seconds") options.seconds = std::strtod(value, nullptr);
        else if (name == "--posters") options.posters = std::max<std::uint32_t>(1, number());
        else if (name == "--drain-ms") options.drainMs = number();
        else if (name == "--fill") options.fill = number();
        else if (name == "--back") options.back = number();
        else if (name == "--resume-in") {
            if (std::string(value) != "query" && std::string(value) != "header") return false;
            options.resumeInQuery = std::string(value) == "query";
        }
        else if (name == "--resume-timeout-ms") options.resumeTimeoutMs = number();
        else if (name == "--max-seconds") options.maxSeconds = std::max<std::uint32_t>(1, number());
        else return false;
    }
    // The program name, the mode and complete pairs make an even argc: "idle --port 80" gives 4,
    // while a dangling "--streams" after it gives 5.
    return options.port != 0 && (argc % 2) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    loadclient::Options options;
    if (!parse(argc, argv, options)) {
        usage();
        return 2;
    }
    // Writing to a connection the server has closed then fails with EPIPE instead of killing the
    // process. It is set before the coordinator runs because forked workers inherit the ignored
    // signal.
    std::signal(SIGPIPE, SIG_IGN);
    return loadclient::runCoordinator(options);
}
