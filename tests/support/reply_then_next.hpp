#pragma once
// One row of a table of requests the server must frame exactly or refuse:
// the request goes with another behind it (`requestBehind`) on one fresh
// connection, and after the reply the server either ends the connection or
// reads on and answers the one behind. A refusal that left the connection
// open would let the bytes behind it be read as a request of their own.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "test_client.hpp"

namespace testing_support {

inline const std::string requestBehind = "GET /health?after HTTP/1.1\r\nHost: x\r\n\r\n";

// The reply to `request` has `status`. With `closes`, nothing more comes and
// the connection closes (an HTTP/1.1 reply says so in Connection: close; 1.0
// replies close unless they say otherwise); without it, the request behind
// is answered 200 "OK". Returns the first reply, for further checks.
inline std::optional<Reply> expectReplyThenCloseOrNext(unsigned short port, const std::string& request, int status,
                                                       bool closes) {
    TestClient client(port);
    client.send(request + requestBehind);
    auto reply = client.readReply();
    EXPECT_TRUE(reply) << "no reply";
    if (!reply) return reply;
    EXPECT_EQ(reply->status, status);
    if (closes) {
        if (reply->statusLine.starts_with("HTTP/1.1")) {
            EXPECT_EQ(reply->header("connection"), "close");
        }
        EXPECT_EQ(client.readFor(300ms), "") << "something answered after the reply";
        EXPECT_TRUE(client.waitForClose());
        return reply;
    }
    auto after = client.readReply();
    EXPECT_TRUE(after) << "the request behind was not answered";
    if (after) {
        EXPECT_EQ(after->status, 200);
        EXPECT_EQ(after->body, "OK");
    }
    return reply;
}

}  // namespace testing_support
