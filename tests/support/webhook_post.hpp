#pragma once
// What tests post to /webhook: the request around a body, and a result whose
// content tells one post from another.
#include <string>
#include <string_view>

namespace testing_support {

// A whole POST /webhook request (JSON content type, declared length).
// `method` is sent as written, so that a test can send it in another case.
std::string postRequest(std::string_view body, std::string_view method = "POST");

// The post of resultBody(content) as a forge sends it, naming its delivery
// in X-GitHub-Delivery; with an empty id, no such field.
std::string deliveryPost(std::string_view content, std::string_view deliveryId);

// {"status":"done","took":"3ms","url":"https://x.test/","content":CONTENT}
std::string resultBody(std::string_view content);

}  // namespace testing_support
