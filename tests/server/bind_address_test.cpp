// The server's address text and how it is resolved and bound.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdlib>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "server/bind_address.h"

using namespace velmor;

namespace {

// Sets VELMOR_BIND (or removes it) for one scope.
class BindEnv {
public:
    // Saves the current VELMOR_BIND before changing it, so the destructor can restore it. An empty
    // optional means the variable is removed rather than set.
    explicit BindEnv(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("VELMOR_BIND")) old_ = old;
        if (value) ::setenv("VELMOR_BIND", value->c_str(), 1);
        else ::unsetenv("VELMOR_BIND");
    }
    ~BindEnv() {
        if (old_) ::setenv("VELMOR_BIND", old_->c_str(), 1);
        else ::unsetenv("VELMOR_BIND");
    }

private:
    // The value VELMOR_BIND had when the object was made. It is nullopt when the variable was not
    // set, and then the destructor unsets it.
    std::optional<std::string> old_;
};

// Tries to bind a TCP socket to ::1 on port 0, so the IPv6 case below runs only where an IPv6
// loopback exists.
bool ipv6_loopback_available() {
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

}  // namespace

TEST(BindAddress, HostFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::string text;
    } cases[] = {
        {std::nullopt, "127.0.0.1:18081"},
        {"0.0.0.0", "0.0.0.0:18081"},
        {"[::1]", "[::1]:18081"},
        {"", ":18081"},                       // taken unchanged, even when empty
        {" localhost ", " localhost :18081"},  // no trimming
        {std::string("\xff\xfe"), "127.0.0.1:18081"},  // not valid UTF-8
        {std::string("h\xc3\xa9"), "h\xc3\xa9:18081"},
    };
    // A fresh BindEnv each pass sets the variable for that case alone. The old value comes back
    // when the pass ends.
    for (const auto& c : cases) {
        BindEnv env(c.env);
        EXPECT_EQ(server_address_text(18081), c.text);
    }
    BindEnv unset(std::nullopt);
    // With the variable unset the default host is used, and port 0 is written unchanged.
    EXPECT_EQ(server_address_text(0), "127.0.0.1:0");
}

TEST(BindAddress, ResolvesAndTestsTheAddress) {
    // Port 0 lets the system pick any free port when binding, yet the result still reports port 0.
    auto loopback = find_bindable_address("127.0.0.1:0");
    ASSERT_TRUE(loopback.has_value()) << loopback.error().long_form();
    EXPECT_EQ(loopback->numeric_host, "127.0.0.1");
    EXPECT_EQ(loopback->port, 0);

    auto any = find_bindable_address("0.0.0.0:0");
    ASSERT_TRUE(any.has_value());
    EXPECT_EQ(any->numeric_host, "0.0.0.0");

    auto named = find_bindable_address("localhost:0");
    ASSERT_TRUE(named.has_value()) << named.error().long_form();
    // localhost may resolve to either the IPv4 or the IPv6 loopback, so both are accepted.
    EXPECT_TRUE(named->numeric_host == "127.0.0.1" || named->numeric_host == "::1") << named->numeric_host;

    if (ipv6_loopback_available()) {
        auto v6 = find_bindable_address("[::1]:0");
        ASSERT_TRUE(v6.has_value()) << v6.error().long_form();
        EXPECT_EQ(v6->numeric_host, "::1");
    }

    // Most malformed texts fail at name lookup. Only a text with no colon, or a port above 65535,
    // gets its own message.
    const std::string lookup = "failed to lookup address information: ";
    struct Refusal {
        std::string text, message_prefix;
    } refusals[] = {
        {":0", lookup},
        {"[localhost]:0", lookup},    // brackets only around an IPv6 literal
        {"[127.0.0.1]:0", lookup},
        {"127.0.0.1:80:0", lookup},   // the port is after the last colon
        {"no-such-host.invalid:0", lookup},
        {"127.0.0.1", "invalid socket address"},
        {"127.0.0.1:65536", "invalid port value"},
    };
    for (const auto& r : refusals) {
        auto result = find_bindable_address(r.text);
        ASSERT_FALSE(result.has_value()) << r.text;
        EXPECT_TRUE(result.error().long_form().starts_with(r.message_prefix))
            << r.text << ": " << result.error().long_form();
    }
}

TEST(BindAddress, PortInUseGivesTheSystemError) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding to port 0 makes the system choose a free port, which getsockname then reads back.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const int port = ntohs(a.sin_port);
    // The lookup runs while fd still listens on that port, so its test bind fails. The socket is
    // closed only afterwards.
    auto result = find_bindable_address("127.0.0.1:" + std::to_string(port));
    ::close(fd);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().long_form(), "Address already in use (os error 98)");
}
