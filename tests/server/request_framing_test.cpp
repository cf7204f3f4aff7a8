#include "server/request_framing.h"

#include <gtest/gtest.h>

using namespace velmor;
using State = RequestFraming::State;

namespace {
const BodyPolicy kTakesAll = [](std::string_view, std::string_view, std::string_view) { return true; };
const BodyPolicy kTakesNone = [](std::string_view, std::string_view, std::string_view) { return false; };
}  // namespace

TEST(RequestFraming, Cases) {
    const HeadLimits limits{.max_bytes = 200, .max_fields = 4};
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    const struct {
        const char* what;
        std::string bytes;
        const BodyPolicy* policy;
        State state;
        std::size_t length;
        std::uint64_t due;
    } cases[] = {
        {"empty", "", &kTakesAll, State::Incomplete, 0, 0},
        {"part of a head", "GET / HTTP/1.1\r\nHo", &kTakesAll, State::Incomplete, 0, 0},
        {"a head", get, &kTakesAll, State::Complete, get.size(), 0},
        {"a head and the next", get + "GET", &kTakesAll, State::Complete, get.size(), 0},
        {"bare line ends", "GET / HTTP/1.1\nHost: x\n\n", &kTakesAll, State::Complete, 24, 0},
        {"empty lines first", "\r\n" + get, &kTakesAll, State::Complete, get.size() + 2, 0},
        {"four fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n", &kTakesAll, State::Complete, 42, 0},
        {"five fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n", &kTakesAll, State::TooLarge, 0, 0},
        {"head past the size", "GET /" + std::string(300, 'a'), &kTakesAll, State::TooLarge, 0, 0},
        {"empty lines past the size", std::string(300, '\n'), &kTakesAll, State::TooLarge, 0, 0},
        {"head just within the size", "GET /" + std::string(182, 'a') + " HTTP/1.1\r\n\r\n", &kTakesAll, State::Complete,
         200, 0},
        {"body waited for", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", &kTakesAll, State::Incomplete, 0, 0},
        {"body complete", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nabcdeGET", &kTakesAll, State::Complete, 45, 0},
        {"body not taken", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", &kTakesNone, State::HeadOnly, 38, 5},
        {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", &kTakesNone, State::Complete, 38, 0},
        {"length past the body limit", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", &kTakesAll, State::HeadOnly, 41,
         UINT64_MAX},
        {"unreadable length", "POST / HTTP/1.1\r\nContent-Length: 1x\r\n\r\n", &kTakesAll, State::HeadOnly, 39, UINT64_MAX},
        {"waits for 100 Continue", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", &kTakesAll,
         State::HeadOnly, 60, 3},
        {"chunked complete", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3;x=1\r\nabc\r\n0\r\nT: 1\r\n\r\nNEXT",
         &kTakesAll, State::Complete, 70, 0},
        {"chunked in progress", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab", &kTakesAll,
         State::Incomplete, 0, 0},
        {"chunked broken", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", &kTakesAll, State::HeadOnly, 47,
         UINT64_MAX},
        {"other coding", "POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", &kTakesAll, State::HeadOnly, 44,
         UINT64_MAX},
    };
    for (const auto& c : cases) {
        const RequestFraming f = frame_request(c.bytes, limits, 1000, *c.policy);
        EXPECT_EQ(static_cast<int>(f.state), static_cast<int>(c.state)) << c.what;
        if (f.state == State::Complete || f.state == State::HeadOnly) EXPECT_EQ(f.length, c.length) << c.what;
        if (f.state == State::HeadOnly) EXPECT_EQ(f.body_due, c.due) << c.what;
    }
}

TEST(RequestFraming, PolicySeesMethodTargetAndType) {
    std::string seen;
    const BodyPolicy record = [&](std::string_view m, std::string_view t, std::string_view ct) {
        seen = std::string(m) + "|" + std::string(t) + "|" + std::string(ct);
        return true;
    };
    frame_request("POST /v1/x?y=1 HTTP/1.1\r\ncontent-type:  application/json \r\nContent-Type: b\r\nContent-Length: 1\r\n\r\n",
                  HeadLimits{}, 10, record);
    EXPECT_EQ(seen, "POST|/v1/x?y=1|application/json");
}
