#include "server/request_memory.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>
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
// buffer as it is, its bytes unmoved, so only the smaller part is copied.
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
        // The larger part's bytes stay where they were, not even moved.
        const bool front_larger = c.front >= c.rest;
        const RequestBuffer& larger = front_larger ? front : b;
        EXPECT_EQ(larger.view().data(), buffer + (front_larger ? 0 : c.front)) << c.front << " + " << c.rest;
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
    BodyReservation a(budget), b(budget);
    ASSERT_TRUE(a.resize(60));
    EXPECT_FALSE(b.resize(41));
    ASSERT_TRUE(b.resize(40));
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_FALSE(BodyReservation(budget).resize(1));
    a.release();
    EXPECT_EQ(budget.in_use(), 40u);
    {
        BodyReservation moved = std::move(b);
        EXPECT_EQ(budget.in_use(), 40u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_FALSE(BodyReservation(budget).resize(101));
}

// A share grows only within its budget, shrinks always, may be pushed past
// the limit for memory already held, and gives back exactly what it took.
TEST(BodyBudget, ReservationsResizeWithinTheLimit) {
    BodyBudget budget(100);
    BodyReservation a(budget), b(budget);
    EXPECT_TRUE(a.resize(70));
    EXPECT_FALSE(b.resize(31));
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_TRUE(b.resize(30));
    EXPECT_EQ(budget.in_use(), 100u);
    EXPECT_TRUE(a.resize(20));
    EXPECT_EQ(budget.in_use(), 50u);
    b.resize_past_limit(120);
    EXPECT_EQ(budget.in_use(), 140u);
    EXPECT_FALSE(a.resize(21));  // nothing grows while the budget is over
    EXPECT_TRUE(a.resize(0));
    b.release();
    EXPECT_FALSE(b);
    EXPECT_EQ(budget.in_use(), 0u);
    BodyReservation none;
    EXPECT_TRUE(none.resize(1u << 30));  // of no budget: holds nothing
    EXPECT_EQ(none.bytes(), 0u);
}

// A buffer of a budget holds a share for its capacity past the unbudgeted
// room, and only that: growth that does not fit is refused with nothing
// changed, and the share follows the buffer through every change.
TEST(RequestBuffer, DrawsOnItsBudgetPastTheUnbudgetedRoom) {
    constexpr std::size_t kRoom = 64 * 1024;
    BodyBudget budget(1u << 20);
    RequestBuffer b(budget, kRoom);
    const std::string head = pattern(1000, 3);
    b.append(head.data(), head.size());
    EXPECT_EQ(budget.in_use(), 0u);  // within the room of a head
    ASSERT_TRUE(b.try_reserve(300000));
    EXPECT_EQ(budget.in_use(), b.capacity() - kRoom);
    EXPECT_EQ(b.budgeted(), budget.in_use());
    const std::size_t capacity = b.capacity();
    EXPECT_FALSE(b.try_reserve((1u << 20) + kRoom + 1));
    EXPECT_EQ(b.capacity(), capacity);
    EXPECT_EQ(b.view(), head);
    EXPECT_EQ(budget.in_use(), capacity - kRoom);
    {
        RequestBuffer other(budget, kRoom);
        EXPECT_FALSE(other.try_reserve((1u << 20) - (capacity - kRoom) + kRoom + 4096));
        EXPECT_TRUE(other.try_reserve(200000));
        EXPECT_EQ(budget.in_use(), capacity + other.capacity() - 2 * kRoom);
    }
    EXPECT_EQ(budget.in_use(), capacity - kRoom);
    // The request taken off the front keeps the buffer and its share.
    const std::string body = pattern(250000, 4);
    b.append(body.data(), body.size());
    const std::string pipelined = pattern(100, 5);
    b.append(pipelined.data(), pipelined.size());
    RequestBuffer request = b.take_front(head.size() + body.size());
    EXPECT_EQ(request.budgeted(), capacity - kRoom);
    EXPECT_EQ(b.budgeted(), 0u);
    EXPECT_EQ(b.view(), pipelined);
    RequestBuffer moved = std::move(request);
    EXPECT_EQ(budget.in_use(), capacity - kRoom);
    moved.release();
    EXPECT_EQ(budget.in_use(), 0u);
}

// Whatever is done to buffers of one budget, each holds the bytes it was
// given, and the budget holds exactly what their capacities take past the
// unbudgeted room: nothing leaks, nothing is given back twice.
TEST(RequestBuffer, BytesAndBudgetHeldMatchThroughAnySequence) {
    constexpr std::size_t kRoom = 4096;
    BodyBudget budget(3u << 20);
    std::vector<RequestBuffer> buffers;
    std::vector<std::string> want(4);
    for (int i = 0; i < 4; ++i) buffers.emplace_back(budget, kRoom);
    const auto held = [&] {
        std::size_t sum = 0;
        for (const RequestBuffer& b : buffers) sum += b.capacity() > kRoom ? b.capacity() - kRoom : 0;
        return sum;
    };
    std::uint32_t state = 12345;
    const auto next = [&](std::uint32_t n) {
        state = state * 1664525u + 1013904223u;
        return (state >> 8) % n;
    };
    const std::string bytes = pattern(900000, 6);
    const auto append = [&](std::size_t i, std::size_t n) {
        const std::size_t from = next(static_cast<std::uint32_t>(bytes.size() - n));
        buffers[i].append(bytes.data() + from, n);
        want[i] += bytes.substr(from, n);
    };
    for (int step = 0; step < 4000; ++step) {
        const std::size_t i = next(4), j = next(4);
        RequestBuffer& b = buffers[i];
        switch (next(8)) {
            case 0: (void)b.try_reserve(b.size() + next(900000)); break;
            case 1: {
                const std::size_t n = next(200000);
                if (b.try_reserve(b.size() + n)) append(i, n);
                break;
            }
            case 2: {
                const std::size_t n = next(static_cast<std::uint32_t>(b.size()) + 1);
                b.erase_front(n);
                want[i].erase(0, n);
                break;
            }
            case 3: {
                const std::size_t n = next(static_cast<std::uint32_t>(b.size()) + 1);
                RequestBuffer front = b.take_front(n);
                ASSERT_EQ(front.view(), std::string_view(want[i]).substr(0, n)) << "step " << step;
                want[i].erase(0, n);
                if (next(2) == 0) {
                    buffers[j] = std::move(front);
                    want[j] = std::string(buffers[j].view());
                }
                break;
            }
            case 4: b.release(); want[i].clear(); break;
            case 5:
                if (i != j) {
                    b = std::move(buffers[j]);
                    want[i] = std::exchange(want[j], {});
                }
                break;
            case 6: append(i, next(100000)); break;  // counted even past the limit
            case 7:  // a pipeline taken one small request at a time
                for (int k = 0; k < 50 && !b.empty(); ++k) {
                    const std::size_t n = std::min<std::size_t>(b.size(), 1 + next(300));
                    RequestBuffer front = b.take_front(n);
                    ASSERT_EQ(front.view(), std::string_view(want[i]).substr(0, n)) << "step " << step;
                    want[i].erase(0, n);
                }
                break;
        }
        for (std::size_t k = 0; k < 4; ++k) ASSERT_EQ(buffers[k].view(), want[k]) << "step " << step << ", buffer " << k;
        ASSERT_EQ(budget.in_use(), held()) << "step " << step;
    }
    buffers.clear();
    EXPECT_EQ(budget.in_use(), 0u);
}
