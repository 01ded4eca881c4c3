// The BOOST_ASSERT handler of the builds that keep assertions on: Beast's
// two known-wrong chunk-header assertions pass (and a final chunk that
// arrives a byte at a time reaches one of them), every other assertion
// aborts with its expression, function and file.
#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/assert.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "assert_handler.hpp"

namespace {

namespace http = boost::beast::http;
using relay::testing_support::isKnownWrongAssertion;
using relay::testing_support::toleratedAssertions;

constexpr std::string_view parserFile = "/usr/include/boost/beast/http/impl/basic_parser.ipp";
// How clang and g++ spell the function.
constexpr std::string_view clangChunkHeader =
    "void boost::beast::http::basic_parser<true>::parse_chunk_header(const char *&, std::size_t, "
    "boost::beast::error_code &) [isRequest = true]";
constexpr std::string_view gccChunkHeader =
    "void boost::beast::http::basic_parser<isRequest>::parse_chunk_header(const char*&, std::size_t, "
    "boost::beast::error_code&) [with bool isRequest = false; std::size_t = long unsigned int; "
    "boost::beast::error_code = boost::system::error_code]";

TEST(AssertHandler, LetsOnlyTheTwoChunkHeaderAssertionsPass) {
    struct Case {
        std::string_view expression, function, file;
        bool tolerated;
    };
    const Case cases[] = {
        {"n >= 5", clangChunkHeader, parserFile, true},
        {"n >= 3", clangChunkHeader, parserFile, true},
        {"n >= 5", gccChunkHeader, parserFile, true},
        {"n >= 3", gccChunkHeader, "/opt/boost/include/boost/beast/http/impl/basic_parser.ipp", true},
        // Another assertion of the same function.
        {"! ec", clangChunkHeader, parserFile, false},
        {"p == eom", clangChunkHeader, parserFile, false},
        {"n >= 4", clangChunkHeader, parserFile, false},
        {"n >= 5 ", clangChunkHeader, parserFile, false},
        // The same text in another function or another file.
        {"n >= 5", "void boost::beast::http::basic_parser<true>::parse_chunk_body(const char *&, std::size_t, "
                   "boost::beast::error_code &) [isRequest = true]", parserFile, false},
        {"n >= 5", "void parse_chunk_header(const char *&, std::size_t)", parserFile, false},
        {"n >= 5", clangChunkHeader, "/usr/include/boost/beast/http/impl/serializer.ipp", false},
        {"n >= 5", clangChunkHeader, "/usr/include/boost/beast/http/impl/basic_parser.ipp.orig", false},
        {"n >= 5", clangChunkHeader, "basic_parser.ipp", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isKnownWrongAssertion(c.expression, c.function, c.file), c.tolerated)
            << c.expression << " | " << c.function << " | " << c.file;
}

// A body whose only chunk is the last one, fed to Beast a byte at a time
// after a first piece: the parser resumes the final chunk with fewer than
// five bytes, passes the handler, and finishes the message as a build
// without assertions does. Once Boost has the corrected assertions, the
// handler lets nothing pass here and can go.
TEST(AssertHandler, FinalChunkInPiecesParses) {
    constexpr std::string_view header =
        "POST /webhook HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n";
    constexpr std::string_view body = "0\r\n\r\n";
    for (std::size_t firstPiece = 1; firstPiece <= body.size(); ++firstPiece) {
        SCOPED_TRACE(firstPiece);
        http::request_parser<http::string_body> parser;
        parser.eager(true);
        boost::beast::error_code ec;
        ASSERT_EQ(parser.put(boost::asio::buffer(header.data(), header.size()), ec), header.size());
        ASSERT_FALSE(ec) << ec.message();
        ASSERT_TRUE(parser.is_header_done());

        std::uint64_t before = toleratedAssertions();
        std::string pending(body.substr(0, firstPiece));  // delivered, not yet taken by the parser
        std::size_t delivered = firstPiece;
        for (;;) {
            std::size_t used = parser.put(boost::asio::buffer(pending), ec);
            if (ec == http::error::need_more) ec = {};
            ASSERT_FALSE(ec) << ec.message();
            pending.erase(0, used);
            if (parser.is_done()) break;
            ASSERT_LT(delivered, body.size()) << "the parser wants more than the whole body";
            pending += body[delivered++];
        }
        EXPECT_TRUE(pending.empty());
        EXPECT_EQ(parser.get().body(), "");
        // Resumed at three or four bytes ("0\r\n", "0\r\n\r") unless the first
        // piece already held all but the last byte.
        EXPECT_EQ(toleratedAssertions() > before, firstPiece < 4);
    }
}

TEST(AssertHandlerDeathTest, AbortsOnEveryOtherAssertion) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    volatile int three = 3;
    EXPECT_DEATH(BOOST_ASSERT(three == 4), "Assertion `three == 4' failed");
    EXPECT_DEATH(BOOST_ASSERT_MSG(three == 4, "three is not four"), "Assertion `three == 4' failed: three is not four");
    // A real Beast assertion of the same file: the header is not parsed yet.
    EXPECT_DEATH(
        {
            http::request_parser<http::empty_body> parser;
            (void)parser.keep_alive();
        },
        "basic_parser.ipp:[0-9]+: .*keep_alive.*Assertion `is_header_done\\(\\)' failed");
    // The tolerated text, but from another function.
    EXPECT_DEATH(boost::assertion_failed("n >= 5", "void parse_other()", std::string(parserFile).c_str(), 702),
                 "Assertion `n >= 5' failed");
}

}  // namespace
