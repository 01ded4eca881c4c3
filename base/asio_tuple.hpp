#pragma once
// The completion token every coroutine here awaits with: an operation's
// error comes back as the first element of a tuple, never as an exception,
// so that each failure is a value answered where it happens. Deferred costs
// no coroutine frame of its own when awaited inside an awaitable.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/deferred.hpp>

namespace relay {

inline constexpr auto asTuple = boost::asio::as_tuple(boost::asio::deferred);

}  // namespace relay
