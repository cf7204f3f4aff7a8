/*
 * Checks how HTTP/1.1 requests are framed in a byte buffer. frame_request judges a whole buffer in
 * one call, and RequestFramer does the same over a buffer that grows between calls, keeping its
 * progress until reset. Each RequestFraming carries a State and, for that state, the request's
 * length and head length, the start past skipped empty lines, the body bound, whether 100 Continue
 * is awaited, and the last and close flags. The main table and the empty-line table run both at
 * once and byte by byte, and both runs must agree. A BodyPolicy, given method, path and content
 * type, decides whether a body is read, and ignored_fields returns the spans of Range lines.
 */
#include "server/request_framing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

using namespace velmor;
using State = RequestFraming::State;

namespace {
// Accepts every body. The three views are the method, the routed path and the content type, as
// PolicySeesMethodPathAndType records them.
const BodyPolicy kTakesAll = [](std::string_view, std::string_view, std::string_view) { return true; };
// Refuses every body. A refused body that is under way ends framing at the head with last set, as
// in "body not taken", where length is 38, the head alone.
const BodyPolicy kTakesNone = [](std::string_view, std::string_view, std::string_view) { return false; };
// Limits the head to 200 bytes and 4 fields. A fifth field is TooLarge before the head ends.
// Leading empty lines count toward the 200.
const HeadLimits kLimits{.max_bytes = 200, .max_fields = 4};
// A Content-Length of 1001 is not read and gives Complete with last set. Chunks summing to 1001
// are BodyTooLarge as soon as the size line that crosses the limit arrives.
constexpr std::size_t kBodyLimit = 1000;

const std::string kChunkedHead = "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";  // 47 bytes

// One row of the main table. Aggregate initialisation fills the trailing fields in order and
// leaves the rest at their defaults. So {..., State::Incomplete, 0, false, 5} sets bound to 5,
// with length 0 and last false unused.
struct Case {
    const char* what;
    std::string bytes;
    const BodyPolicy* policy;
    State state;
    std::size_t length = 0;  // Complete
    bool last = false;       // Complete
    std::uint64_t bound = 0; // Incomplete: the body's bound (0: no body under way)
    bool awaits = false;     // Incomplete
    bool close = false;      // Complete
    std::uint64_t content = 0;  // Complete: the body's content handed on
};

// Formats a chunk size as lower-case hexadecimal with no prefix, the form a size line needs. For
// example, hex(2000) gives "7d0".
std::string hex(std::size_t n) {
    char b[32];
    std::snprintf(b, sizeof b, "%zx", n);
    return b;
}

// Compares only the fields that mean something in the result's state. For Malformed, TooLarge and
// the body errors, only the state itself is checked.
void check(const Case& c, const RequestFraming& f) {
    EXPECT_EQ(static_cast<int>(f.state), static_cast<int>(c.state)) << c.what;
    if (f.state == State::Complete) {
        EXPECT_EQ(f.length, c.length) << c.what;
        EXPECT_EQ(f.last, c.last) << c.what;
        EXPECT_EQ(f.close, c.close) << c.what;
        EXPECT_EQ(f.content, c.content) << c.what;
        // Every complete request holds its head within its length. The difference between the two
        // is the body's framing bytes.
        EXPECT_LE(f.head_length, f.length) << c.what;
    }
    if (f.state == State::Incomplete) {
        EXPECT_EQ(f.body_bound, c.bound) << c.what;
        EXPECT_EQ(f.awaits_continue, c.awaits) << c.what;
    }
}

// Built fresh on each call, so the two tests that walk it share no state.
std::vector<Case> cases() {
    const std::string get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    // The expected body_bound while a chunked body is under way, taken from the same function the
    // framer uses, so the table follows it.
    const std::uint64_t chunked = chunked_bound(kBodyLimit);
    // Chunks of one byte with long extensions, content within the limit,
    // framing past the chunked bound: cut after the last whole chunk.
    std::string padded;
    while (padded.size() <= chunked) padded += "1;" + std::string(298, 'e') + "\r\nx\r\n";
    // Lengths traced from the bytes: "four fields" is 16 + 4×6 + 2 = 42. "body complete" is 17 +
    // 21 + 2 + 5 = 45, leaving the trailing GET. "chunked complete" is 47 + 7 + 5 + 5 = 64.
    // "chunked in HTTP/1.0" is 47 + 7 + 5 = 59 with last set. "the client closes" is 16 + 19 + 2 =
    // 37. "chunks and a length" is 17 + 28 + 19 + 2 + 7 + 5 = 78 with last set. The zero length
    // stays not-last even with kTakesNone, since there is no body to refuse.
    return {
        {"empty", "", &kTakesAll, State::Incomplete},
        {"part of a head", "GET / HTTP/1.1\r\nHo", &kTakesAll, State::Incomplete},
        {"a head", get, &kTakesAll, State::Complete, get.size()},
        {"a head and the next", get + "GET", &kTakesAll, State::Complete, get.size()},
        {"bare line ends", "GET / HTTP/1.1\nHost: x\n\n", &kTakesAll, State::Malformed},
        {"empty lines first", "\r\n" + get, &kTakesAll, State::Complete, get.size() + 2},
        {"four fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\n\r\n", &kTakesAll, State::Complete, 42},
        {"five fields", "GET / HTTP/1.1\r\nA: 1\r\nB: 1\r\nC: 1\r\nD: 1\r\nE: 1\r\n", &kTakesAll, State::TooLarge},
        {"head past the size", "GET /" + std::string(300, 'a'), &kTakesAll, State::TooLarge},
        {"empty lines count against the size", "\r\nGET /" + std::string(183, 'a') + " HTTP/1.1\r\n\r\n", &kTakesAll,
         State::TooLarge},
        {"head just within the size", "GET /" + std::string(182, 'a') + " HTTP/1.1\r\n\r\n", &kTakesAll,
         State::Complete, 200},
        // The reader would skip a header line without its CR, and a bare
        // blank line; a proxy in front may not.
        {"a header line without its CR", "POST / HTTP/1.1\r\nContent-Length: 5\n\r\nabcde", &kTakesAll,
         State::Malformed},
        {"a bare blank line", "GET / HTTP/1.1\r\nHost: x\r\n\nX: 1\r\n\r\n", &kTakesAll, State::Malformed},
        {"a malformed line refused before the head ends", "GET / HTTP/1.1\r\nHost : x\r\n", &kTakesAll,
         State::Malformed},
        {"body waited for", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", &kTakesAll, State::Incomplete, 0, false,
         5},
        {"body complete", "POST / HTTP/1.1\r\ncontent-length:  5 \r\n\r\nabcdeGET", &kTakesAll, State::Complete, 45,
         false, 0, false, false, 5},
        {"body not taken", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nab", &kTakesNone, State::Complete, 38, true},
        {"zero length", "POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", &kTakesNone, State::Complete, 38},
        {"length past the body limit", "POST / HTTP/1.1\r\nContent-Length: 1001\r\n\r\n", &kTakesAll, State::Complete,
         41, true},
        {"waits for 100 Continue", "POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", &kTakesAll,
         State::Incomplete, 0, false, 3, true},
        {"100 Continue, percent-decoded", "POST / HTTP/1.1\r\nExpect: 100-%63ontinue\r\nContent-Length: 3\r\n\r\n",
         &kTakesAll, State::Incomplete, 0, false, 3, true},
        // The reader matches the first Expect value exactly.
        {"another expectation", "POST / HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 3\r\n\r\n", &kTakesAll,
         State::Incomplete, 0, false, 3, false},
        {"chunked complete", kChunkedHead + "3;x=1\r\nabc\r\n0\r\n\r\nNEXT", &kTakesAll, State::Complete, 64,
         false, 0, false, false, 3},
        {"chunked in progress", kChunkedHead + "5\r\nab", &kTakesAll, State::Incomplete, 0, false, chunked},
        // Chunk framing the reader would take one way and a proxy may take
        // another is refused as soon as it is there.
        {"chunked broken", kChunkedHead + "zz\r\n", &kTakesAll, State::BrokenBody},
        {"chunk size in C notation", kChunkedHead + "2\r\nab\r\n0x100000\r\n", &kTakesAll, State::BrokenBody},
        {"chunk data not followed by CRLF", kChunkedHead + "2\r\nab\r\n2\r\nabXX0\r\n\r\n", &kTakesAll,
         State::BrokenBody},
        {"chunk size line without its CR", kChunkedHead + "2\nab\r\n0\r\n\r\n", &kTakesAll, State::BrokenBody},
        {"trailer fields", kChunkedHead + "3;x=1\r\nabc\r\n0\r\nT: 1\r\n\r\nNEXT", &kTakesAll, State::BrokenBody},
        // Past the limit: refused from the chunk's size, its bytes never waited for.
        {"chunked past the limit, none of it there", kChunkedHead + hex(2000) + "\r\n", &kTakesAll,
         State::BodyTooLarge},
        {"chunked past the limit with the chunks before", kChunkedHead + "a\r\n0123456789\r\n" + hex(991) + "\r\n",
         &kTakesAll, State::BodyTooLarge},
        {"chunked up to the limit with the chunks before",
         kChunkedHead + "a\r\n0123456789\r\n" + hex(990) + "\r\n" + std::string(990, 'a') + "\r\n0\r\n\r\n",
         &kTakesAll, State::Complete, 47 + 15 + 5 + 992 + 5, false, 0, false, false, 1000},
        {"chunked framing past its bound", kChunkedHead + padded, &kTakesAll, State::BrokenBody},
        {"chunked, not taken", kChunkedHead + "5\r\nab", &kTakesNone, State::Complete, 47, true},
        // An HTTP/1.0 reader in front knows no chunked coding.
        {"chunked in HTTP/1.0", "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\n0\r\n\r\nGET",
         &kTakesAll, State::Complete, 59, true, 0, false, false, 2},
        {"the client closes", "GET / HTTP/1.1\r\nConnection: close\r\n\r\nGET", &kTakesAll, State::Complete, 37,
         false, 0, false, true},
        {"the client closes after its body",
         "POST / HTTP/1.1\r\nConnection: close\r\nContent-Length: 2\r\n\r\nabGET", &kTakesAll, State::Complete,
         59, false, 0, false, true, 2},
        // Framed both ways: read by its chunks, and nothing after it.
        {"chunks and a length",
         "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n2\r\nab\r\n0\r\n\r\nGET", &kTakesAll,
         State::Complete, 78, true, 0, false, false, 2},
    };
}

}  // namespace

// Each row is framed from its whole buffer in one call.
TEST(RequestFraming, Cases) {
    for (const Case& c : cases()) check(c, frame_request(c.bytes, kLimits, kBodyLimit, *c.policy));
}

// Bytes that arrive one at a time are framed as when they arrive at once.
TEST(RequestFraming, ResumesWhereItStopped) {
    // Rows over 2000 bytes, such as a long padded body, are skipped because each byte costs a full
    // call on a longer prefix.
    for (const Case& c : cases()) {
        if (c.bytes.size() > 2000) continue;  // one call per byte
        // One framer per row. The same framer sees every growing prefix of the row, so it must
        // resume rather than restart.
        RequestFramer framer(kLimits, kBodyLimit, *c.policy);
        RequestFraming f;
        // The loop runs up to n equal to the full size. A row expected to stay Incomplete is
        // therefore checked on its last prefix, the whole buffer.
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            f = framer.frame(std::string_view(c.bytes).substr(0, n));
            // Stops at the first verdict. A framer given more bytes after Complete or a refusal is
            // not part of what is tested.
            if (f.state != State::Incomplete) break;
        }
        check(c, f);
    }
}

// After a request is taken off the front, the next one is framed afresh.
TEST(RequestFraming, NextRequestAfterReset) {
    // The first request is 47 + 7 + 5 = 59 bytes. The second is 17 + 19 + 2 + 3 = 41 bytes, with a
    // 38-byte head.
    const std::string first = kChunkedHead + "2\r\nab\r\n0\r\n\r\n";
    const std::string second = "POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nxyz";
    RequestFramer framer(kLimits, kBodyLimit, kTakesAll);
    // Both requests are in the buffer, but only the first is framed. Its length stops at the
    // chunked body's end, before the second's POST.
    const RequestFraming a = framer.frame(first + second);
    ASSERT_EQ(a.state, State::Complete);
    EXPECT_EQ(a.length, first.size());
    // Between framing the first request and the buffer that starts with the second, reset is
    // called. The second is then framed from offset 0, as the 41 and 38 checked below show.
    framer.reset();
    const RequestFraming b = framer.frame(second);
    ASSERT_EQ(b.state, State::Complete);
    EXPECT_EQ(b.length, second.size());
    EXPECT_EQ(b.head_length, second.size() - 3);
    // The second request names no close and has its body read, so it doesn't end the connection.
    EXPECT_FALSE(b.last);
}

// Up to kEmptyLinesIgnored empty lines before a request line are taken off
// with it and never handed on; until a request line begins, the bytes are no
// request. One more empty line, or a bare CR or LF there, is refused.
TEST(RequestFraming, EmptyLinesBeforeTheRequestLine) {
    const std::string get = "GET / HTTP/1.1\r\n\r\n";
    const std::string post = "POST / HTTP/1.1\r\nContent-Length: 2\r\n\r\n";
    // Exactly kEmptyLinesIgnored CRLFs, the most that may be skipped. Adding one more CRLF makes
    // the "one empty line too many" rows.
    std::string lines;
    for (std::size_t i = 0; i < kEmptyLinesIgnored; ++i) lines += "\r\n";
    const struct {
        const char* what;
        std::string bytes;
        State state;
        std::size_t start;
        // Whether the request line has begun. "\r\n\r" is not begun, since the CR may start
        // another CRLF, while "\r\nG" is.
        bool begun;                  // Incomplete
        std::size_t length = 0, head_length = 0;  // Complete
    } cases[] = {
        {"one empty line", "\r\n" + get, State::Complete, 2, true, 2 + get.size(), 2 + get.size()},
        {"the most empty lines", lines + get, State::Complete, lines.size(), true, lines.size() + get.size(),
         lines.size() + get.size()},
        {"an empty line before a body", "\r\n" + post + "abGET", State::Complete, 2, true, 2 + post.size() + 2,
         2 + post.size()},
        {"an empty line alone", "\r\n", State::Incomplete, 2, false},
        {"the most empty lines alone", lines, State::Incomplete, lines.size(), false},
        {"an empty line and a CR", "\r\n\r", State::Incomplete, 2, false},
        {"an empty line and a byte of a request line", "\r\nG", State::Incomplete, 2, true},
        {"an empty line and part of a head", "\r\n" + get.substr(0, 10), State::Incomplete, 2, true},
        {"an empty line and part of a body", "\r\n" + post + "a", State::Incomplete, 2, true},
        {"one empty line too many", lines + "\r\n" + get, State::Malformed, 0, false},
        {"one empty line too many, alone", lines + "\r\n", State::Malformed, 0, false},
        {"a bare LF", "\n" + get, State::Malformed, 0, false},
        {"a bare CR", "\r" + get, State::Malformed, 0, false},
        {"an empty line, then a bare LF", "\r\n\n" + get, State::Malformed, 0, false},
        {"an empty line, then a bare CR", "\r\n\rG" + get, State::Malformed, 0, false},
        {"a CR before an empty line", "\r\r\n" + get, State::Malformed, 0, false},
    };
    // Each row gets a fresh framer fed one byte more per call. The same row is then framed once
    // whole, and both results are checked against the row.
    for (const auto& c : cases) {
        RequestFramer framer(kLimits, kBodyLimit, kTakesAll);
        RequestFraming by_byte;
        for (std::size_t n = 0; n <= c.bytes.size(); ++n) {
            by_byte = framer.frame(std::string_view(c.bytes).substr(0, n));
            if (by_byte.state != State::Incomplete) break;
        }
        for (const RequestFraming& f : {frame_request(c.bytes, kLimits, kBodyLimit, kTakesAll), by_byte}) {
            ASSERT_EQ(f.state, c.state) << c.what;
            // A refused buffer has no meaningful start or lengths, so only its state is compared.
            if (f.state == State::Malformed) continue;
            EXPECT_EQ(f.start, c.start) << c.what;
            if (f.state == State::Incomplete) {
                EXPECT_EQ(f.begun, c.begun) << c.what;
            } else {
                // Length and head length both include the skipped empty lines. "an empty line
                // before a body" gives 2 + 38 + 2 with a head of 2 + 38, leaving the trailing GET.
                EXPECT_EQ(f.length, c.length) << c.what;
                EXPECT_EQ(f.head_length, c.head_length) << c.what;
                EXPECT_FALSE(f.last) << c.what;
            }
        }
    }
    // The next request's empty lines are its own, counted afresh.
    RequestFramer framer(kLimits, kBodyLimit, kTakesAll);
    // In the combined buffer, the second request's empty lines don't belong to the first, whose
    // length ends after its own get.
    ASSERT_EQ(framer.frame(lines + get + lines + get).length, lines.size() + get.size());
    framer.reset();
    // The rest of the buffer after the first request is lines + get. After reset, its full count
    // of empty lines is allowed again and shows up as start.
    const RequestFraming next = framer.frame(lines + get);
    EXPECT_EQ(next.state, State::Complete);
    EXPECT_EQ(next.start, lines.size());
}

TEST(RequestFraming, PolicySeesMethodPathAndType) {
    std::string seen;
    // Joins the three arguments with bars so that one comparison checks all of them. A missing
    // content type shows as an empty third part.
    const BodyPolicy record = [&](std::string_view m, std::string_view p, std::string_view ct) {
        seen = std::string(m) + "|" + std::string(p) + "|" + std::string(ct);
        return true;
    };
    const struct {
        std::string head, seen;
    } cases[] = {
        {"POST /v1/x?y=1 HTTP/1.1\r\ncontent-type:  application/json \r\nContent-Type: b\r\n", "POST|/v1/x|application/json"},
        // The path as the reader routes it: decoded, without fragment or query.
        {"POST /v1/chat/%63ompletions HTTP/1.1\r\n", "POST|/v1/chat/completions|"},
        {"POST /v1/chat/completions#f HTTP/1.1\r\n", "POST|/v1/chat/completions|"},
        {"POST /v1/x#f?y HTTP/1.1\r\n", "POST|/v1/x|"},
        {"POST   /v1/x   HTTP/1.1\r\nContent-Type: application/%6Ason\r\n", "POST|/v1/x|application/json"},
    };
    // seen is cleared per row, so a policy that is never called leaves it empty and the comparison
    // fails.
    for (const auto& c : cases) {
        seen.clear();
        // The Content-Length of 1 gives each head a body, so the policy is consulted. The body
        // limit of 10 keeps that length within range.
        frame_request(c.head + "Content-Length: 1\r\n\r\n", HeadLimits{}, 10, record);
        EXPECT_EQ(seen, c.seen) << c.head;
    }
}

// Each line of a head is `name ":" value CRLF` (the request line: anything
// but control characters, then CRLF); a line outside it is refused as soon
// as it is there, and one within it is framed as before.
TEST(RequestFraming, HeadLinesOutsideTheGrammarAreRefused) {
    // line carries its own line end so that bare CRs and LFs can be tested as the line's end.
    struct LineCase {
        const char* what;
        std::string line;  // with its line end
        bool refused;
    };
    // A row counts as refused if it is Malformed both in a whole head and alone, where the head
    // has not ended. Accepted rows must frame the whole head and stay Incomplete alone. Rows
    // holding a NUL pass an explicit length, since the string would otherwise stop at the NUL.
    const LineCase fields[] = {
        {"white space before the colon", "Content-Length : 5\r\n", true},
        {"a tab before the colon", "Transfer-Encoding\t: chunked\r\n", true},
        {"a bare LF", "Transfer-Encoding: chunked\n", true},
        {"a bare LF blank line", "\n", true},
        {"a bare CR in the value", "X: a\rTransfer-Encoding: chunked\r\n", true},
        {"a bare CR before the CRLF", "X: a\r\r\n", true},
        {"a bare CR in the name", "X\r: a\r\n", true},
        {"a line folded with a space", " chunked\r\n", true},
        {"a line folded with a tab", "\tchunked\r\n", true},
        {"no colon", "Content-Length 5\r\n", true},
        {"an empty name", ": 5\r\n", true},
        {"a separator in the name", "Content(Length): 5\r\n", true},
        {"a space in the name", "Content Length: 5\r\n", true},
        {"a byte past ASCII in the name", "X\xc3\xa9: 1\r\n", true},
        {"a NUL in the value", std::string("X: a\0b\r\n", 8), true},
        {"a control character in the value", "X: a\x1b" "b\r\n", true},
        {"DEL in the value", "X: a\x7f\r\n", true},
        {"an empty value", "X:\r\n", false},
        {"a value of spaces", "X:   \r\n", false},
        {"tabs inside and around the value", "X:\ta\tb\t\r\n", false},
        {"bytes past ASCII in the value", "X: caf\xc3\xa9 \x80\xff\r\n", false},
        {"a colon in the value", "X: a:b\r\n", false},
        {"every token character in the name", "!#$%&'*+-.^_`|~09azAZ: 1\r\n", false},
    };
    for (const auto& c : fields) {
        // Each field is placed after the request line and before Host. This way a bad line is
        // checked in the middle of a head, not only as its last line.
        const std::string head = "GET / HTTP/1.1\r\n" + c.line + "Host: x\r\n\r\n";
        const RequestFraming whole = frame_request(head, HeadLimits{}, kBodyLimit, kTakesAll);
        // Without the blank line, the head can't end, so refusal here must come from the line
        // alone.
        const RequestFraming line_only = frame_request("GET / HTTP/1.1\r\n" + c.line, HeadLimits{}, kBodyLimit, kTakesAll);
        if (c.refused) {
            EXPECT_EQ(whole.state, State::Malformed) << c.what;
            EXPECT_EQ(line_only.state, State::Malformed) << c.what;
        } else {
            EXPECT_EQ(whole.state, State::Complete) << c.what;
            EXPECT_EQ(whole.length, head.size()) << c.what;
            EXPECT_FALSE(whole.last) << c.what;
            EXPECT_EQ(line_only.state, State::Incomplete) << c.what;
        }
    }
    // Each request line is framed with Host and a blank line, and also alone, where an accepted
    // line must leave the head Incomplete.
    const LineCase request_lines[] = {
        {"a bare LF", "GET / HTTP/1.1\n", true},
        {"a bare CR inside", "GET /\r HTTP/1.1\r\n", true},
        {"a bare CR before the CRLF", "GET / HTTP/1.1\r\r\n", true},
        {"a tab", "GET\t/ HTTP/1.1\r\n", true},
        {"a control character", "GET /\x01 HTTP/1.1\r\n", true},
        {"DEL", "GET /\x7f HTTP/1.1\r\n", true},
        {"a NUL", std::string("GET /\0 HTTP/1.1\r\n", 17), true},
        {"a plain line", "GET /a?b=%20c#d HTTP/1.1\r\n", false},
        {"empty lines first", "\r\n\r\nGET / HTTP/1.1\r\n", false},
    };
    for (const auto& c : request_lines) {
        const std::string head = c.line + "Host: x\r\n\r\n";
        const RequestFraming f = frame_request(head, HeadLimits{}, kBodyLimit, kTakesAll);
        EXPECT_EQ(f.state, c.refused ? State::Malformed : State::Complete) << c.what;
        if (!c.refused) {
            EXPECT_EQ(f.length, head.size()) << c.what;
        }
        EXPECT_EQ(frame_request(c.line, HeadLimits{}, kBodyLimit, kTakesAll).state,
                  c.refused ? State::Malformed : State::Incomplete)
            << c.what;
    }
}

// The headers that frame a body are taken as sent, from every line: a head
// whose lengths or codings some reader could take otherwise is refused,
// whether or not its body is read.
TEST(RequestFraming, FramingHeadersReadersCouldTakeTwoWaysAreRefused) {
    // Each row is placed between the request line and the blank line.
    const struct {
        const char* what;
        std::string lines;
    } cases[] = {
        {"two lengths that differ", "Content-Length: 2\r\nContent-Length: 5\r\n"},
        {"a list of lengths that differ", "Content-Length: 2, 5\r\n"},
        {"a list of the same length", "Content-Length: 2, 2\r\n"},
        {"an empty length before a length", "Content-Length:\r\nContent-Length: 2\r\n"},
        {"an empty length after a length", "Content-Length: 2\r\nContent-Length:\r\n"},
        {"a length of spaces", "Content-Length:   \r\n"},
        {"a percent-encoded length", "Content-Length: %32\r\n"},
        {"a signed length", "Content-Length: +2\r\n"},
        {"a length with a unit", "Content-Length: 2x\r\n"},
        {"a length with a space inside", "Content-Length: 1 2\r\n"},
        {"a percent-encoded coding", "Transfer-Encoding: %63hunked\r\n"},
        {"another coding", "Transfer-Encoding: gzip\r\n"},
        {"another coding before chunked", "Transfer-Encoding: gzip, chunked\r\n"},
        {"chunked then gzip", "Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"},
        {"chunked then identity", "Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n"},
        {"chunked twice", "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"},
        {"chunked twice in a list", "Transfer-Encoding: chunked, chunked\r\n"},
        {"an empty coding line", "Transfer-Encoding:\r\n"},
        {"an empty coding line beside chunked", "Transfer-Encoding:\r\nTransfer-Encoding: chunked\r\n"},
        {"an empty element after chunked", "Transfer-Encoding: chunked,\r\n"},
        {"an empty coding beside a length", "Transfer-Encoding: \r\nContent-Length: 2\r\n"},
    };
    // Each row runs under both policies, so refusal can't hinge on whether the body would have
    // been read.
    for (const auto& c : cases)
        for (const BodyPolicy* policy : {&kTakesAll, &kTakesNone}) {
            // The bytes after the head, "ab\r\n0\r\n\r\n", start a two-byte length body and also
            // form a chunked body. Neither framing is ever reached, because the head is refused
            // first.
            const std::string request = "POST / HTTP/1.1\r\n" + c.lines + "\r\nab\r\n0\r\n\r\n";
            EXPECT_EQ(frame_request(request, kLimits, kBodyLimit, *policy).state, State::Malformed)
                << c.what << (policy == &kTakesAll ? ", body read" : ", body not read");
        }
}

// Framing headers that every reader takes alike: the request is framed as
// before, and `close` among any line's Connection tokens ends the connection.
TEST(RequestFraming, FramingHeadersEveryReaderAgreesOn) {
    // chunks is 7 + 5 = 12 bytes, a chunked body of two bytes with an extension. body is the same
    // two bytes sent by length.
    const std::string body = "ab", chunks = "2;x=1\r\nab\r\n0\r\n\r\n";
    const struct {
        const char* what;
        std::string lines, body;
        bool last, close;
    } cases[] = {
        {"lower-case names", "content-length: 2\r\nconnection: keep-alive\r\n", body, false, false},
        {"the same length twice", "Content-Length: 2\r\nContent-Length: 2\r\n", body, false, false},
        {"the same length, one with leading zeros", "Content-Length: 2\r\nContent-Length: 002\r\n", body, false, false},
        {"a length of zeros", "Content-Length: 000\r\n", "", false, false},
        {"chunked in capitals, white space around", "Transfer-Encoding: \t CHUNKED \t\r\n", chunks, false, false},
        // The reader takes the first Connection value as a whole; its tokens
        // are what every reader honours.
        {"keep-alive", "Connection: keep-alive\r\nContent-Length: 2\r\n", body, false, false},
        {"close in capitals", "Connection: CLOSE\r\nContent-Length: 2\r\n", body, false, true},
        {"close after another token", "Connection: keep-alive, close\r\nContent-Length: 2\r\n", body, false, true},
        {"close on a second line", "Connection: keep-alive\r\nConnection: close\r\n", "", false, true},
        {"close among empty elements", "Connection: ,\t close ,\r\n", "", false, true},
        {"a token that only contains close", "Connection: x-close, closed\r\n", "", false, false},
        {"a percent-encoded close", "Connection: %63lose\r\n", "", false, false},
        {"an empty Connection line", "Connection:\r\n", "", false, false},
        {"chunks and a length", "Transfer-Encoding: chunked\r\nContent-Length: 2\r\n", chunks, true, false},
    };
    // The GET after each body checks that length stops at the body's end. Only the
    // chunks-and-length row sets last.
    for (const auto& c : cases) {
        const std::string head = "POST / HTTP/1.1\r\n" + c.lines + "\r\n";
        const RequestFraming f = frame_request(head + c.body + "GET", kLimits, kBodyLimit, kTakesAll);
        ASSERT_EQ(f.state, State::Complete) << c.what;
        EXPECT_EQ(f.head_length, head.size()) << c.what;
        EXPECT_EQ(f.length, head.size() + c.body.size()) << c.what;
        EXPECT_EQ(f.last, c.last) << c.what;
        EXPECT_EQ(f.close, c.close) << c.what;
    }
}

// A chunk size line is 1*HEXDIG and then extensions, `BWS ";" BWS name
// [BWS "=" BWS (token / quoted-string)]`, with no other white space and no
// control character: anything else is refused once the line is there.
TEST(RequestFraming, ChunkSizeLines) {
    // Each line is followed by "\r\nab\r\n0\r\n\r\n", so an accepted line frames a two-byte chunk
    // and the last chunk.
    const struct {
        const char* what;
        std::string line;  // of a chunk of two bytes, without its CRLF
        bool refused;
    } cases[] = {
        {"a leading space", " 2", true},
        {"a trailing space", "2 ", true},
        {"a trailing tab", "2\t", true},
        {"a sign", "+2", true},
        {"C notation", "0x2", true},
        {"no digits", ";x", true},
        {"a bare CR in an extension", "2;x\ry", true},
        {"a NUL in an extension", std::string("2;x\0y", 5), true},
        {"a control character in an extension", "2;x=\x01", true},
        {"a control character in a quoted value", "2;x=\"a\x01\"", true},
        {"DEL in a quoted value", "2;x=\"a\x7f\"", true},
        {"an extension without a name", "2;", true},
        {"an extension name of a separator", "2;(x)", true},
        {"an extension without its value", "2;x=", true},
        {"white space after an extension", "2;x=1 ", true},
        {"white space inside a token value", "2;x=a b", true},
        {"a quoted value left open", "2;x=\"ab", true},
        {"a quoted value with an escaped NUL", std::string("2;x=\"\\\0\"", 8), true},
        {"text after a quoted value", "2;x=\"a\"b", true},
        {"a second size", "2 2", true},
        {"a plain size", "2", false},
        {"leading zeros", "0000000000000000000002", false},
        {"an extension", "2;x", false},
        {"an extension with a value", "2;name=value", false},
        {"extensions with white space around their signs", "2 \t; a \t= b ;c\t;\td=\"e\"", false},
        {"a quoted value with escapes, tabs and bytes past ASCII", "2;x=\"a\\\"b\\\\\t c;=\xc3\xa9\\\xff\"", false},
        {"an empty quoted value", "2;x=\"\"", false},
        {"every token character in a name", "2;!#$%&'*+-.^_`|~09azAZ", false},
    };
    for (const auto& c : cases) {
        // Refusal shows as BrokenBody because the head is fine and only the chunked body fails.
        const std::string request = kChunkedHead + c.line + "\r\nab\r\n0\r\n\r\n";
        const RequestFraming f = frame_request(request, kLimits, kBodyLimit, kTakesAll);
        EXPECT_EQ(f.state, c.refused ? State::BrokenBody : State::Complete) << c.what;
        if (!c.refused) {
            EXPECT_EQ(f.length, request.size()) << c.what;
        }
        // The last chunk's line follows the same grammar.
        if (c.line.starts_with('2')) {
            // Replacing the leading 2 with 0 makes the row's line a last-chunk line with the same
            // extensions, followed by the empty trailer. Rows that don't begin with 2, such as the
            // sign, the leading space or the leading zeros, are skipped.
            const std::string last = kChunkedHead + "0" + c.line.substr(1) + "\r\n\r\n";
            EXPECT_EQ(frame_request(last, kLimits, kBodyLimit, kTakesAll).state,
                      c.refused ? State::BrokenBody : State::Complete)
                << c.what << ", the last chunk";
        }
    }
}

namespace velmor {
// Lets gtest print a ByteSpan as {at, length} in a failed comparison. gtest finds it by argument
// lookup in ByteSpan's namespace.
void PrintTo(const ByteSpan& span, std::ostream* os) { *os << "{" << span.at << ", " << span.length << "}"; }
}  // namespace velmor

// The Range lines of a head are the ones never handed on, however their name
// is spelled and however many there are; fields whose names only contain
// "range" stay, and so does a Range line longer than the request reader's
// line bound, which the reader refuses before it reads the value.
TEST(RequestFraming, RangeFieldsAreIgnored) {
    // Adding "Range: 1" to line8k without its first seven bytes gives a 8193-byte line. That is
    // the one past 8 KiB, which is kept.
    const std::string line8k = "Range: bytes=" + std::string(8192 - 17, '1') + "-1\r\n";  // 8192 bytes
    const std::string request_line = "GET / HTTP/1.1\r\n", range = "Range: bytes=0-1\r\n";
    const struct {
        const char* what;
        std::vector<std::string> lines;  // header lines, with their line ends
        // Each ignored line becomes a span of its offset in the head and its length including the
        // line end.
        std::vector<std::size_t> ignored;  // indexes into `lines`
    } cases[] = {
        {"no Range", {"Host: x\r\n"}, {}},
        {"one Range", {"Host: x\r\n", range, "Accept: */*\r\n"}, {1}},
        {"any case, no space after the colon", {"RANGE:bytes=0-1\r\n", "range: x\r\n", "rAnGe: \r\n"}, {0, 1, 2}},
        {"next to each other and last", {"Host: x\r\n", range, range}, {1, 2}},
        {"a value of 8 KiB, line end included", {line8k}, {0}},
        {"a line past 8 KiB", {"Range: 1" + line8k.substr(7)}, {}},
        {"names that only contain it", {"If-Range: x\r\n", "X-Range: x\r\n", "Ranges: x\r\n", "Content-Range: x\r\n"},
         {}},
        {"a value that names it", {"X: Range: bytes=0-1\r\n"}, {}},
    };
    // Example for "one Range": the request line is 16 bytes and Host is 9, so the Range line's
    // span is {25, 18}.
    for (const auto& c : cases) {
        std::string head = request_line;
        std::vector<ByteSpan> want;
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            if (std::find(c.ignored.begin(), c.ignored.end(), i) != c.ignored.end())
                want.push_back({head.size(), c.lines[i].size()});
            head += c.lines[i];
        }
        head += "\r\n";
        // The head must first frame as Complete, so the spans are checked only on heads the framer
        // accepts.
        ASSERT_EQ(frame_request(head, HeadLimits{}, kBodyLimit, kTakesAll).state, State::Complete) << c.what;
        // Spans are compared in order, as ignored_fields returns them from the start of the head.
        EXPECT_EQ(ignored_fields(head), want) << c.what;
    }
}
