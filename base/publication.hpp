#pragma once
// What became of a text handed on for every stream once per delivery id: the
// webhook's publishers (webhook/event_publisher.hpp) and the Redis backplane
// answer with it.
namespace relay {

enum class Publication : unsigned char {
    published,  // handed on for every stream
    duplicate,  // its delivery id was taken within the window: dropped, and answered as taken
};

}  // namespace relay
