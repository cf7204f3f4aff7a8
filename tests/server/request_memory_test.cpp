#include "server/request_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

using namespace velmor;

namespace {
std::string pattern(std::size_t n, std::size_t seed) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}
}  // namespace

// Bytes survive growth, shrinking and hand-over, on both sides of the size
// from which buffers are mappings of their own.
TEST(RequestBuffer, KeepsItsBytesThroughEveryChange) {
    for (std::size_t size : {std::size_t{10}, std::size_t{60000}, std::size_t{70000}, std::size_t{3} << 20}) {
        RequestBuffer b;
        std::string want;
        for (std::size_t at = 0; at < size;) {
            const std::size_t n = std::min<std::size_t>(size - at, 4093);
            const std::string piece = pattern(n, at);
            b.append(piece.data(), piece.size());
            want += piece;
            at += n;
        }
        ASSERT_EQ(b.view(), want) << size;
        b.erase_front(size / 3);
        want.erase(0, size / 3);
        ASSERT_EQ(b.view(), want) << size;
        RequestBuffer front = b.take_front(size / 5);
        EXPECT_EQ(front.view(), want.substr(0, size / 5)) << size;
        EXPECT_EQ(b.view(), want.substr(size / 5)) << size;
        RequestBuffer rest = b.take_front(b.size());
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(b.capacity(), 0u);
        EXPECT_EQ(rest.view(), want.substr(size / 5)) << size;
        RequestBuffer moved = std::move(rest);
        EXPECT_EQ(moved.view(), want.substr(size / 5)) << size;
        moved.release();
        EXPECT_EQ(moved.capacity(), 0u);
    }
}

// A request taken off the front of a connection's bytes, with pipelined bytes
// after it or before a large one: whichever part is the larger keeps the
// buffer as it is, so only the smaller part is copied.
TEST(RequestBuffer, TakeFrontCopiesOnlyTheSmallerPart) {
    const struct {
        std::size_t front, rest;
    } cases[] = {
        {300, 10}, {10, 300}, {150, 150}, {(9u << 18) + 300, 500}, {500, 1u << 20}, {(9u << 18) + 300, 0}, {0, 700},
    };
    for (const auto& c : cases) {
        const std::string bytes = pattern(c.front + c.rest, c.front);
        RequestBuffer b;
        b.reserve(bytes.size());
        b.append(bytes.data(), bytes.size());
        const char* const buffer = b.view().data();
        RequestBuffer front = b.take_front(c.front);
        EXPECT_EQ(front.view(), bytes.substr(0, c.front)) << c.front << " + " << c.rest;
        EXPECT_EQ(b.view(), bytes.substr(c.front)) << c.front << " + " << c.rest;
        const RequestBuffer& larger = c.front >= c.rest ? front : b;
        EXPECT_EQ(larger.view().data(), buffer) << c.front << " + " << c.rest;
    }
}

// A reserved buffer holds exactly what was asked for: a body of known
// length takes no room beyond it.
TEST(RequestBuffer, ReserveIsExact) {
    RequestBuffer b;
    const std::string head = pattern(300, 1);
    b.append(head.data(), head.size());
    const std::size_t want = (2u << 20) + 300;
    b.reserve(want);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_GE(b.capacity(), want);
    EXPECT_LT(b.capacity(), want + page);  // whole pages, no more
    const std::size_t reserved = b.capacity();
    const std::string body = pattern(2u << 20, 2);
    b.append(body.data(), body.size());
    EXPECT_EQ(b.capacity(), reserved);
    EXPECT_EQ(b.view(), head + body);
}

TEST(BodyBudget, SharesAreTakenAndGivenBack) {
    BodyBudget budget(100);
    BodyReservation a = budget.reserve(60);
    ASSERT_TRUE(a);
    EXPECT_FALSE(budget.reserve(41));
    BodyReservation b = budget.reserve(40);
    ASSERT_TRUE(b);
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(budget.reserve(1));
    a.release();
    EXPECT_EQ(budget.in_use(), 40u);
    {
        BodyReservation moved = std::move(b);
        EXPECT_EQ(budget.in_use(), 40u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_FALSE(budget.reserve(101));
}
