/*
 * Hands out a view into a per-thread buffer that is rewritten once the second changes, so a caller
 * that keeps the text across a wait must copy it.
 */
#include "http/date.hpp"

#include <ctime>

namespace relay {

std::string_view httpDate() {
    struct Cache {
        std::time_t second = -1;
        char text[32] = {};
        std::size_t length = 0;
    };
    thread_local Cache cache;
    std::time_t now = std::time(nullptr);
    if (now != cache.second) {
        std::tm utc{};
        gmtime_r(&now, &utc);
        cache.length = std::strftime(cache.text, sizeof cache.text, "%a, %d %b %Y %H:%M:%S GMT", &utc);
        cache.second = now;
    }
    return {cache.text, cache.length};
}

}  // namespace relay
