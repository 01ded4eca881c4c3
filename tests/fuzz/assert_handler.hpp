#pragma once
// The handler that BOOST_ASSERT calls in the builds that define
// BOOST_ENABLE_ASSERT_HANDLER (the fuzz and sanitizer builds, which keep
// assertions on). Every failed assertion prints its expression, function,
// file and line and aborts, except two in Beast 1.81 that are known to be
// wrong (see assert_handler.cpp): those return, and the code goes on as a
// build without assertions (NDEBUG, as Release is) would.
#include <cstdint>
#include <string_view>

namespace relay::testing_support {

// Whether a failed assertion is one of the two known-wrong ones.
bool isKnownWrongAssertion(std::string_view expression, std::string_view function, std::string_view file);

// How many failed assertions this process let pass so far.
std::uint64_t toleratedAssertions();

}  // namespace relay::testing_support
