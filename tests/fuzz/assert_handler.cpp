// BOOST_ASSERT's handler for the builds that keep assertions on.
//
// Beast 1.81's basic_parser::parse_chunk_header asserts that at least five
// bytes are buffered when it resumes a final chunk ("\r\n0\r\n", the CRLF
// that ends the chunk before it included), and at least three ("0\r\n")
// before it waits for the trailer. A body whose only chunk is the last one
// has no CRLF before it, so when "0\r\n\r\n" arrives in small pieces the
// parser resumes with three or four bytes: the first assertion fails,
// although the code after it handles the case (a build without assertions
// parses it, and ASan and UBSan find nothing). Boost corrected these
// assertions upstream (boostorg/beast pull request 2861, "fix asserts, it's
// possible that we reach code only with 3 symbols"), after 1.81; until the
// Boost that Debian ships has the fix, exactly these two pass here.
#include "assert_handler.hpp"

#include <boost/assert.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace relay::testing_support {

namespace {

std::atomic<std::uint64_t> tolerated{0};

[[noreturn]] void abortOn(const char* expression, const char* message, const char* function, const char* file,
                          long line) {
    std::fprintf(stderr, "%s:%ld: %s: Assertion `%s' failed%s%s\n", file, line, function, expression,
                 message ? ": " : ".", message ? message : "");
    std::fflush(stderr);
    std::abort();
}

}  // namespace

bool isKnownWrongAssertion(std::string_view expression, std::string_view function, std::string_view file) {
    // The pretty function name of either instantiation, e.g. "void
    // boost::beast::http::basic_parser<true>::parse_chunk_header(const char
    // *&, std::size_t, boost::beast::error_code &) [isRequest = true]".
    bool inChunkHeader = function.find("boost::beast::http::basic_parser<") != std::string_view::npos &&
                         function.find(">::parse_chunk_header(") != std::string_view::npos;
    bool inParserSource = file.ends_with("/boost/beast/http/impl/basic_parser.ipp");
    return inChunkHeader && inParserSource && (expression == "n >= 5" || expression == "n >= 3");
}

std::uint64_t toleratedAssertions() { return tolerated.load(std::memory_order_relaxed); }

}  // namespace relay::testing_support

namespace boost {

void assertion_failed(const char* expression, const char* function, const char* file, long line) {
    if (relay::testing_support::isKnownWrongAssertion(expression, function, file)) {
        relay::testing_support::tolerated.fetch_add(1, std::memory_order_relaxed);
        return;
    }
    relay::testing_support::abortOn(expression, nullptr, function, file, line);
}

void assertion_failed_msg(const char* expression, const char* message, const char* function, const char* file,
                          long line) {
    relay::testing_support::abortOn(expression, message, function, file, line);
}

}  // namespace boost
