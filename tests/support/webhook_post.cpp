/*
 * Builds the bytes of webhook posts as plain strings, each function wrapping the result of the
 * simpler one.
 */
#include "webhook_post.hpp"

namespace testing_support {

std::string postRequest(std::string_view body, std::string_view method) {
    std::string request(method);
    request += " /webhook HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\nContent-Length: ";
    request += std::to_string(body.size());
    request += "\r\n\r\n";
    request += body;
    return request;
}

std::string deliveryPost(std::string_view content, std::string_view deliveryId) {
    std::string request = postRequest(resultBody(content));
    // The field goes right after the request line's CRLF, so the declared body length still holds.
    if (!deliveryId.empty())
        request.insert(request.find("\r\n") + 2, "X-GitHub-Delivery: " + std::string(deliveryId) + "\r\n");
    return request;
}

std::string resultBody(std::string_view content) {
    // The content is pasted in unescaped, so it must already be valid inside a JSON string.
    return R"({"status":"done","took":"3ms","url":"https://x.test/","content":")" + std::string(content) + "\"}";
}

}  // namespace testing_support
