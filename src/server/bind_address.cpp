/*
 * Builds the server's "host:port" text and turns it into an address the listener can bind. The
 * port is parsed by hand, a bracketed IPv6 literal is unwrapped, and the host is resolved with
 * getaddrinfo. Each IPv4 or IPv6 result is given the port and tried with a throw-away socket, and
 * the first one that both binds and listens is returned as its numeric host and port.
 */
#include "server/bind_address.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "core/utf8.h"

namespace velmor {

std::string server_address_text(std::uint16_t port) {
    std::string host = "127.0.0.1";
    if (const char* bind = std::getenv("VELMOR_BIND"); bind && utf8_valid(std::string_view(bind)))
        host = bind;
    return host + ":" + std::to_string(port);
}

namespace {

// Accepts only one to five decimal digits, so no sign, space or int overflow gets through. Five
// digits cap the value at 99999 before the range check, so "65536" is refused and "0" passes.
bool parse_port(std::string_view text, int& port) {
    if (text.empty() || text.size() > 5) return false;
    int value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    if (value > 65535) return false;
    port = value;
    return true;
}

// Binds a throw-away socket to `addr` to learn whether the real listener can.
int try_bind(const addrinfo& ai) {
    // SO_REUSEADDR below lets the real listener bind the same address right after this probe
    // socket is closed.
    const int fd = ::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol);
    if (fd < 0) return errno;
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    int err = 0;
    // Listening as well as binding means an address that binds but cannot listen counts as a
    // failure. The descriptor is closed either way.
    if (::bind(fd, ai.ai_addr, ai.ai_addrlen) != 0 || ::listen(fd, 1) != 0) err = errno;
    ::close(fd);
    return err;
}

// NI_NUMERICHOST yields the address digits, never a looked-up name. The result is empty when
// getnameinfo fails.
std::string numeric_host(const addrinfo& ai) {
    char host[NI_MAXHOST];
    if (::getnameinfo(ai.ai_addr, ai.ai_addrlen, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return host;
}

}  // namespace

Result<BindTarget> find_bindable_address(const std::string& address_text) {
    // The last colon splits off the port, so "[::1]:8080" gives host "[::1]" and port 8080. An
    // unbracketed "::1:80" also splits at its last colon.
    const auto colon = address_text.rfind(':');
    int port = 0;
    if (colon == std::string::npos) return fail("invalid socket address");
    if (!parse_port(std::string_view(address_text).substr(colon + 1), port)) return fail("invalid port value");
    std::string host = address_text.substr(0, colon);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    // Brackets belong to an IPv6 literal only; any other bracketed text goes
    // to the resolver as it is (and names no host).
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        addrinfo literal = hints;
        literal.ai_family = AF_INET6;
        literal.ai_flags = AI_NUMERICHOST;
        // The brackets are dropped only when the inner text parses as a numeric IPv6 address. The
        // probe list is then freed and reset so that the main lookup starts empty.
        if (::getaddrinfo(host.substr(1, host.size() - 2).c_str(), nullptr, &literal, &list) == 0)
            host = host.substr(1, host.size() - 2);
        if (list) ::freeaddrinfo(list);
        list = nullptr;
    }
    const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
    if (rc != 0) {
        // A failing system call inside the resolver is reported as that call's error.
        if (rc == EAI_SYSTEM) return fail(os_error(errno));
        return fail(std::string("failed to lookup address information: ") + ::gai_strerror(rc));
    }
    int last_error = 0;
    bool any = false;
    BindTarget target;
    for (addrinfo* ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
        any = true;
        // The resolver was given no service, so each address gets the port written in before it is
        // tried.
        if (ai->ai_family == AF_INET) reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_port = htons(port);
        else reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_port = htons(port);
        last_error = try_bind(*ai);
        if (last_error == 0) {
            target = BindTarget{numeric_host(*ai), port};
            break;
        }
    }
    ::freeaddrinfo(list);
    if (!any) return fail("could not resolve to any address");
    // This is the error of the last address tried. It is 0 after a successful bind, because the
    // loop breaks there.
    if (last_error != 0) return fail(os_error(last_error));
    return target;
}

}  // namespace velmor
