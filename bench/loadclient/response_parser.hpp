#pragma once
// Incremental parser of one HTTP/1.x response as a load client sees it: the
// status line and headers, then a body that is chunked, has a declared
// length, or runs until the connection closes. With `sse` set, the body is
// read as a Server-Sent Events stream and each dispatched event or comment
// goes to the sink; otherwise the body is skipped and the sink only hears
// that the response is complete (for keep-alive request/response pairs).
//
// The parser keeps very little per connection (a partial line and the data
// of the event being assembled), since a load client holds tens of
// thousands of them; the last event id only when asked to (`keepIds`).
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace loadclient {

// What a sink must provide:
//   void onHead(int status);                 headers complete
//   void onEvent(std::string_view data);     an SSE event with a data field
//   void onComment(std::string_view text);   an SSE comment line (": hi")
//   void onComplete();                       the response body ended
class ResponseParser {
public:
    enum class Framing { none, chunked, length, untilClose };

    explicit ResponseParser(bool sse, bool keepIds = false) : sse_(sse), keepIds_(keepIds) {}

    // Ready for the next response on the same connection.
    void reset() { *this = ResponseParser(sse_, keepIds_); }

    // The last `id:` field seen, as a browser keeps it for Last-Event-ID:
    // it stays until another id replaces it (kept only with `keepIds`).
    const std::string& lastEventId() const { return lastEventId_; }

    bool failed() const { return phase_ == Phase::failed; }
    bool complete() const { return phase_ == Phase::complete; }
    int status() const { return status_; }
    Framing framing() const { return framing_; }
    const char* error() const { return error_; }

    // Feeds bytes; returns how many were used. Less than all only once the
    // response is complete (the rest belongs to the next response) or the
    // parser failed.
    template <class Sink>
    std::size_t feed(std::string_view bytes, Sink& sink) {
        std::size_t used = 0;
        while (used < bytes.size() && phase_ != Phase::complete && phase_ != Phase::failed) {
            std::string_view rest = bytes.substr(used);
            switch (phase_) {
                case Phase::head: used += feedHead(rest, sink); break;
                case Phase::chunkSize: used += feedChunkSize(rest); break;
                case Phase::chunkData: used += feedChunkData(rest, sink); break;
                case Phase::chunkEnd: used += feedChunkEnd(rest); break;
                case Phase::trailer: used += feedTrailer(rest, sink); break;
                case Phase::body: used += feedBody(rest, sink); break;
                case Phase::complete: case Phase::failed: break;
            }
        }
        return used;
    }

    // The connection closed: ends a close-delimited body, fails anything else
    // that was still open.
    template <class Sink>
    void feedEof(Sink& sink) {
        if (phase_ == Phase::complete || phase_ == Phase::failed) return;
        if (phase_ == Phase::body && framing_ == Framing::untilClose) {
            finish(sink);
            return;
        }
        fail("connection closed mid-response");
    }

private:
    enum class Phase { head, chunkSize, chunkData, chunkEnd, trailer, body, complete, failed };

    static constexpr std::size_t maxHeadBytes = 64 * 1024;
    static constexpr std::size_t maxLineBytes = 1024 * 1024;

    void fail(const char* why) {
        phase_ = Phase::failed;
        error_ = why;
    }

    template <class Sink>
    void finish(Sink& sink) {
        phase_ = Phase::complete;
        sink.onComplete();
    }

    // Collects header bytes until the blank line. Bytes past it are not used.
    template <class Sink>
    std::size_t feedHead(std::string_view bytes, Sink& sink) {
        std::size_t before = frame_.size();
        frame_.append(bytes);
        std::size_t end = findHeadEnd(before);
        if (end == std::string::npos) {
            if (frame_.size() > maxHeadBytes) fail("response head too large");
            return bytes.size();
        }
        std::size_t used = end - before;
        if (!parseHead(std::string_view(frame_).substr(0, end))) return used;
        std::string().swap(frame_);
        sink.onHead(status_);
        startBody(sink);
        return used;
    }

    // Offset just past "\r\n\r\n" or "\n\n", searching from a little before
    // `from` so that a terminator split across feeds is found.
    std::size_t findHeadEnd(std::size_t from) const {
        std::size_t at = from >= 3 ? from - 3 : 0;
        for (; at < frame_.size(); ++at) {
            if (frame_[at] != '\n') continue;
            if (at + 1 < frame_.size() && frame_[at + 1] == '\n') return at + 2;
            if (at + 2 < frame_.size() && frame_[at + 1] == '\r' && frame_[at + 2] == '\n') return at + 3;
        }
        return std::string::npos;
    }

    bool parseHead(std::string_view head) {
        std::size_t lineEnd = head.find('\n');
        std::string_view statusLine = head.substr(0, lineEnd);
        if (statusLine.size() < 12 || statusLine.substr(0, 7) != "HTTP/1.") {
            fail("bad status line");
            return false;
        }
        auto [ptr, ec] = std::from_chars(statusLine.data() + 9, statusLine.data() + 12, status_);
        if (ec != std::errc{} || ptr != statusLine.data() + 12) {
            fail("bad status code");
            return false;
        }
        bool chunked = false;
        bool haveLength = false;
        for (std::size_t at = lineEnd + 1; at < head.size();) {
            std::size_t next = head.find('\n', at);
            if (next == std::string_view::npos) next = head.size();
            std::string_view field = trim(head.substr(at, next - at));
            at = next + 1;
            std::size_t colon = field.find(':');
            if (colon == std::string_view::npos) continue;
            std::string_view name = field.substr(0, colon);
            std::string_view value = trim(field.substr(colon + 1));
            if (equalsIgnoringCase(name, "transfer-encoding")) {
                chunked = containsIgnoringCase(value, "chunked");
            } else if (equalsIgnoringCase(name, "content-length")) {
                auto [p, e] = std::from_chars(value.data(), value.data() + value.size(), remaining_);
                if (e != std::errc{} || p != value.data() + value.size()) {
                    fail("bad content-length");
                    return false;
                }
                haveLength = true;
            }
        }
        if (chunked) {
            framing_ = Framing::chunked;
        } else if (haveLength) {
            framing_ = Framing::length;
        } else if (status_ == 204 || status_ == 304 || (status_ >= 100 && status_ < 200)) {
            framing_ = Framing::none;
        } else {
            framing_ = Framing::untilClose;
        }
        return true;
    }

    template <class Sink>
    void startBody(Sink& sink) {
        switch (framing_) {
            case Framing::chunked: phase_ = Phase::chunkSize; break;
            case Framing::length:
                phase_ = Phase::body;
                if (remaining_ == 0) finish(sink);
                break;
            case Framing::untilClose: phase_ = Phase::body; break;
            case Framing::none: finish(sink); break;
        }
    }

    // "<hex>[;ext]\r\n"
    std::size_t feedChunkSize(std::string_view bytes) {
        std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            frame_.append(bytes);
            if (frame_.size() > 1024) fail("chunk size line too long");
            return bytes.size();
        }
        frame_.append(bytes.substr(0, lf));
        std::string_view sizeText = frame_;
        sizeText = sizeText.substr(0, sizeText.find_first_of(";\r"));
        auto [ptr, ec] = std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), remaining_, 16);
        if (sizeText.empty() || ec != std::errc{} || ptr != sizeText.data() + sizeText.size()) {
            fail("bad chunk size");
            return lf + 1;
        }
        frame_.clear();
        phase_ = remaining_ == 0 ? Phase::trailer : Phase::chunkData;
        return lf + 1;
    }

    template <class Sink>
    std::size_t feedChunkData(std::string_view bytes, Sink& sink) {
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bodyBytes(bytes.substr(0, take), sink);
        remaining_ -= take;
        if (remaining_ == 0) phase_ = Phase::chunkEnd;
        return take;
    }

    // The CRLF after a chunk's data.
    std::size_t feedChunkEnd(std::string_view bytes) {
        if (bytes[0] == '\r') return 1;
        if (bytes[0] != '\n') {
            fail("missing CRLF after chunk");
            return 0;
        }
        phase_ = Phase::chunkSize;
        return 1;
    }

    // Trailer fields after the last chunk, up to a blank line.
    template <class Sink>
    std::size_t feedTrailer(std::string_view bytes, Sink& sink) {
        std::size_t lf = bytes.find('\n');
        if (lf == std::string_view::npos) {
            frame_.append(bytes);
            return bytes.size();
        }
        frame_.append(bytes.substr(0, lf));
        bool blank = frame_.empty() || frame_ == "\r";
        frame_.clear();
        if (blank) finish(sink);
        return lf + 1;
    }

    template <class Sink>
    std::size_t feedBody(std::string_view bytes, Sink& sink) {
        if (framing_ == Framing::untilClose) {
            bodyBytes(bytes, sink);
            return bytes.size();
        }
        std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        bodyBytes(bytes.substr(0, take), sink);
        remaining_ -= take;
        if (remaining_ == 0) finish(sink);
        return take;
    }

    // Body bytes, whatever the framing: split into SSE lines when streaming.
    // Whole lines are handled in place; only a partial line is copied.
    template <class Sink>
    void bodyBytes(std::string_view bytes, Sink& sink) {
        if (!sse_) return;
        while (!bytes.empty()) {
            if (skipLf_) {
                skipLf_ = false;
                if (bytes[0] == '\n') {
                    bytes.remove_prefix(1);
                    continue;
                }
            }
            const char* end = static_cast<const char*>(std::memchr(bytes.data(), '\n', bytes.size()));
            const char* cr = static_cast<const char*>(std::memchr(bytes.data(), '\r', end ? end - bytes.data() : bytes.size()));
            if (cr) end = cr;
            if (!end) {
                if (line_.size() + bytes.size() > maxLineBytes) {
                    fail("event line too long");
                    return;
                }
                line_.append(bytes);
                return;
            }
            std::size_t length = static_cast<std::size_t>(end - bytes.data());
            skipLf_ = *end == '\r';
            if (line_.empty()) {
                sseLine(bytes.substr(0, length), sink);
            } else {
                line_.append(bytes.substr(0, length));
                sseLine(line_, sink);
                line_.clear();
            }
            bytes.remove_prefix(length + 1);
        }
    }

    template <class Sink>
    void sseLine(std::string_view line, Sink& sink) {
        if (line.empty()) {
            if (haveData_) {
                if (!data_.empty() && data_.back() == '\n') data_.pop_back();
                sink.onEvent(data_);
            }
            data_.clear();
            haveData_ = false;
            return;
        }
        if (line[0] == ':') {
            sink.onComment(line.substr(1));
            return;
        }
        std::size_t colon = line.find(':');
        std::string_view name = line.substr(0, colon);
        std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
        if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
        if (name == "id") {
            // An id holding NUL is ignored, as a browser ignores it.
            if (keepIds_ && value.find('\0') == std::string_view::npos) lastEventId_.assign(value);
            return;
        }
        if (name != "data") return;  // event and retry do not matter here
        data_.append(value);
        data_.push_back('\n');
        haveData_ = true;
    }

    static std::string_view trim(std::string_view text) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
        while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
        return text;
    }

    static char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

    static bool equalsIgnoringCase(std::string_view a, std::string_view b) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (lower(a[i]) != lower(b[i])) return false;
        return true;
    }

    static bool containsIgnoringCase(std::string_view text, std::string_view word) {
        for (std::size_t i = 0; i + word.size() <= text.size(); ++i)
            if (equalsIgnoringCase(text.substr(i, word.size()), word)) return true;
        return false;
    }

    bool sse_;
    bool keepIds_;
    Phase phase_ = Phase::head;
    Framing framing_ = Framing::none;
    int status_ = 0;
    bool skipLf_ = false;
    bool haveData_ = false;
    std::uint64_t remaining_ = 0;
    const char* error_ = "";
    std::string frame_;  // partial head, chunk-size or trailer line
    std::string line_;   // partial event line, which may span chunks
    std::string data_;  // data of the event being assembled
    std::string lastEventId_;
};

}  // namespace loadclient
