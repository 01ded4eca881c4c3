#pragma once
// The value of one hexadecimal digit, either case: shared by the JSON
// decoder's \u escapes and the signature header's digest.

namespace relay {

// 0 to 15, or -1 for a byte that is not a hexadecimal digit.
constexpr int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace relay
