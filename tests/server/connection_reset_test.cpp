// How the connection loop ends a connection whose client does not take its
// answer: with a reset, so that no socket the server has let go of is kept by
// the kernel with bytes its client will never take; and how it ends one whose
// answer was handed to the socket whole: with an orderly close, so that the
// client still gets every byte.
#include "server/connection_reactor.h"

#include <gtest/gtest.h>

#include <httplib.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "reactor_fixture.h"
#include "support/eventually.h"
#include "support/proc_stat.h"

using namespace velmor;
using namespace velmor::test;
using namespace std::chrono_literals;

namespace {

// When a client sends its last byte: never, right after its requests, or
// once the server is done with the connection and lingers on it.
enum class HalfClose { Never, AfterRequests, IntoLinger };

// A client that takes what arrives only when told to, through a receive
// buffer of `receive_buffer` bytes (set before connecting, so that it sizes
// the window it offers).
class Client {
public:
    Client(int port, int receive_buffer) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(port));
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~Client() { ::close(fd_); }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connected() const { return connected_; }

    int local_port() const {
        sockaddr_in addr{};
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        return ntohs(addr.sin_port);
    }

    // Whole requests, few enough that they fit in the socket buffers at once;
    // with `then_half_close`, the client's last bytes.
    bool send(const std::string& bytes, bool then_half_close = false) {
        if (::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size())) return false;
        return !then_half_close || half_close();
    }

    // The client sends nothing more (shutdown(SHUT_WR)).
    bool half_close() { return ::shutdown(fd_, SHUT_WR) == 0; }

    // How the connection ended: what arrived, then the error of the last
    // receive (0 for an orderly end, ETIMEDOUT when it had not ended by
    // `timeout`).
    struct End {
        std::string bytes;
        int error = ETIMEDOUT;
    };
    End read_to_end(std::chrono::milliseconds timeout) {
        End end;
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            pollfd p{fd_, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return end;
            char buf[65536];
            const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
            if (n > 0) {
                end.bytes.append(buf, static_cast<std::size_t>(n));
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            end.error = n == 0 ? 0 : errno;
            return end;
        }
    }

private:
    int fd_ = -1;
    bool connected_ = false;
};

// The server's sockets on `port`, as /proc/net/tcp and tcp6 list them: the
// local address ends in the port in hex, the remote one in its client's
// port, and the state is the hex code after the remote address.
struct ServerSocket {
    int client_port;
    std::string state;
};
std::vector<ServerSocket> server_sockets(int port) {
    char port_hex[8];
    std::snprintf(port_hex, sizeof port_hex, ":%04X", port);
    std::vector<ServerSocket> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (!local.ends_with(port_hex) || remote.find(':') == std::string::npos) continue;
            sockets.push_back({std::stoi(remote.substr(remote.find(':') + 1), nullptr, 16), state});
        }
    }
    return sockets;
}

// Shut for writing, with bytes its client has not acknowledged.
constexpr const char* kFinWait1 = "04";

// The server's sockets on `port` that the kernel still holds after their
// close, waiting to send what is left (FIN-WAIT-1, CLOSING, LAST-ACK).
int sockets_left_closing(int port) {
    const std::vector<ServerSocket> sockets = server_sockets(port);
    return static_cast<int>(std::count_if(sockets.begin(), sockets.end(), [](const ServerSocket& s) {
        return s.state == kFinWait1 || s.state == "0B" || s.state == "09";
    }));
}

// Each client half-closes `into` after the server's side of its connection
// begins to linger, which shuts it for writing: a client that takes nothing
// leaves it in FIN-WAIT-1 from then on. A connection the server let go of
// before that (reset once its client took nothing for the stall) is left
// alone. Returns the clients that half-closed.
int half_close_into_linger(int port, const std::vector<Client*>& clients, std::chrono::milliseconds into) {
    using Clock = std::chrono::steady_clock;
    std::vector<std::optional<Clock::time_point>> lingering_since(clients.size());
    std::vector<bool> done(clients.size(), false);
    std::vector<int> ports;
    for (const Client* client : clients) ports.push_back(client->local_port());
    int half_closed = 0;
    const auto until = Clock::now() + 60s;
    while (std::count(done.begin(), done.end(), false) > 0 && Clock::now() < until) {
        const std::vector<ServerSocket> sockets = server_sockets(port);
        const auto now = Clock::now();
        for (std::size_t i = 0; i < clients.size(); ++i) {
            if (done[i]) continue;
            const auto it = std::find_if(sockets.begin(), sockets.end(), [&](const ServerSocket& s) {
                return s.client_port == ports[i];
            });
            if (it == sockets.end()) {
                done[i] = true;
                continue;
            }
            if (!lingering_since[i] && it->state == kFinWait1) lingering_since[i] = now;
            if (lingering_since[i] && now >= *lingering_since[i] + into) {
                // Fails only on a connection reset since the look.
                if (clients[i]->half_close()) ++half_closed;
                done[i] = true;
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    return half_closed;
}

std::string answer_of(std::size_t body_bytes) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body_bytes) + "\r\n\r\n" +
           std::string(body_bytes, 'a');
}

std::string repeated(const std::string& request, int times) {
    std::string all;
    for (int i = 0; i < times; ++i) all += request;
    return all;
}

// Taken whole into the loop's buffer, then served one at a time.
const std::string kQuick = "GET /quick HTTP/1.1\r\n\r\n";
// Answered with more than the socket buffers on both sides hold, so that
// some of it waits in the connection's pending output until the client reads.
const std::string kLarge = "GET /large HTTP/1.1\r\n\r\n";
// A body the server reads: its answer streams on a slot of its own.
const std::string kStream = "POST /stream HTTP/1.1\r\nContent-Length: 1\r\n\r\nx";
// Bare line ends: refused with 400, then the connection lingers.
const std::string kMalformed = "GET / HTTP/1.1\nHost: x\n\n";
// Its answer closes the connection.
const std::string kClosing = "GET /last HTTP/1.1\r\nConnection: close\r\n\r\n";

const std::string kQuickAnswer = answer_of(1000);
// Far more than the socket buffers on both sides hold.
const std::string kLargeAnswer = answer_of(1 << 20);
const std::string kStreamedAnswer = answer_of(4 << 20);

// A quick request is answered with kQuickAnswer, or kLargeAnswer for kLarge;
// a streaming one with kStreamedAnswer, written 64 KiB at a time as httplib
// writes a stream (a look whether the client is there before each write).
// `answered` counts the quick answers written.
ConnectionReactor serving(ConnectionLimits limits, std::atomic<int>& answered) {
    limits.reads_body = [](std::string_view method, std::string_view, std::string_view) { return method == "POST"; };
    return ConnectionReactor(limits, [&answered](httplib::Stream& s, const ExchangeFacts& facts) {
        char buf[4096];
        const ssize_t n = s.read(buf, sizeof buf);
        while (s.read(buf, sizeof buf) > 0) {
        }
        const std::string_view head(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
        if (!head.starts_with("POST")) {
            const std::string& answer = head.starts_with(kLarge) ? kLargeAnswer : kQuickAnswer;
            s.write(answer.data(), answer.size());
            ++answered;
            return facts.close;
        }
        constexpr std::size_t kWrite = 64 * 1024;
        for (std::size_t at = 0; at < kStreamedAnswer.size(); at += kWrite) {
            const std::size_t size = std::min(kWrite, kStreamedAnswer.size() - at);
            if (!s.is_writable() || s.write(kStreamedAnswer.data() + at, size) < 0) return true;
        }
        return facts.close;
    });
}

}  // namespace

// Clients that never read, with the smallest receive buffers, whose answers
// outgrow every buffer between them and the server, are dropped once they
// have taken nothing for the write stall (or the server stops), and their
// connections are reset: the server's sockets go at once, none left with the
// kernel holding unsent bytes, and each client sees the reset rather than an
// orderly end. The server reads every request whole first, so it is not the
// kernel's own reset of a socket closed with bytes unread.
TEST(ConnectionReset, ClientsThatTakeNothingAreReset) {
    const struct {
        const char* what;
        std::string requests;
        bool server_stops = false;  // before the stall, which is then far off
        HalfClose half_closes = HalfClose::Never;
        std::chrono::milliseconds into_linger{};  // when the client half-closes into the linger
    } cases[] = {
        // The answers wait in the connection's pending output, as the
        // client takes nothing.
        {"quick answers never read", repeated(kQuick, 300)},
        // The stream slot's write gives up on the client.
        {"a stream never read", kStream},
        // Every answer is handed to the socket, but the client's side
        // acknowledges only what its window takes; the refusal that follows
        // lingers, and the client takes nothing through the linger and past
        // the stall.
        {"a refusal never read", repeated(kQuick, 30) + kMalformed},
        // Whenever the stop comes, part of the answer has not been handed
        // to the socket: it is cut short.
        {"a large answer never read, then the server stops", kLarge, true},
        // Every answer is handed to the socket and the server is done with
        // the connection (it asked to close, it was idle past the timeout,
        // its next request did not come whole in time), but the client
        // takes nothing.
        {"an answer that closes the connection, never read", repeated(kQuick, 30) + kClosing},
        {"answers never read past the idle timeout", repeated(kQuick, 30)},
        {"answers never read, then a request not whole in time", repeated(kQuick, 30) + "GET /late HTTP/1.1\r\n"},
        // The same endings with the client's side half-closed after its
        // requests: the server sees the end of what it sends at once, and
        // is done with the connection as soon as every answer is handed to
        // the socket.
        {"answers never read, the client half-closed", repeated(kQuick, 30), false, HalfClose::AfterRequests},
        {"an answer that closes the connection, never read, the client half-closed",
         repeated(kQuick, 30) + kClosing, false, HalfClose::AfterRequests},
        {"a refusal never read, the client half-closed", repeated(kQuick, 30) + kMalformed, false,
         HalfClose::AfterRequests},
        {"answers never read, then half a request and a half-close", repeated(kQuick, 30) + "GET /late HTTP/1.1\r\n",
         false, HalfClose::AfterRequests},
        // The client half-closes once the server is done with the connection
        // and lingers on it, its answers handed over but not taken: the end
        // of stream is read while lingering, and the bytes still owed hold
        // the connection to the stall. The refusal lingers 2 s; the closing
        // answer only as long as its client takes bytes, here the stall.
        {"a refusal never read, the client half-closed half a second into the linger",
         repeated(kQuick, 30) + kMalformed, false, HalfClose::IntoLinger, 500ms},
        {"an answer that closes the connection, never read, the client half-closed as the server lingers",
         repeated(kQuick, 30) + kClosing, false, HalfClose::IntoLinger, 100ms},
    };
    constexpr int kClients = 24;
    for (const auto& c : cases) {
        Listener listener;
        ConnectionLimits limits;
        limits.write_stall = c.server_stops ? 10min : 300ms;
        limits.idle_timeout = limits.head_deadline = 200ms;
        std::atomic<int> answered{0};
        ConnectionReactor reactor = serving(limits, answered);
        std::vector<std::unique_ptr<Client>> clients;
        for (int i = 0; i < kClients; ++i) {
            clients.push_back(std::make_unique<Client>(listener.port(), 2048));
            ASSERT_TRUE(clients.back()->connected()) << c.what;
            reactor.add(listener.accept());
            ASSERT_TRUE(clients.back()->send(c.requests, c.half_closes == HalfClose::AfterRequests)) << c.what;
        }
        if (c.half_closes == HalfClose::IntoLinger) {
            std::vector<Client*> all;
            for (auto& client : clients) all.push_back(client.get());
            half_close_into_linger(listener.port(), all, c.into_linger);
        }
        if (c.server_stops) {
            ASSERT_TRUE(eventually([&] { return answered == kClients; }, 60s)) << c.what;
            reactor.stop();
        }
        ASSERT_TRUE(eventually([&] { return reactor.open_connections() == 0; }, 60s))
            << c.what << ": " << reactor.open_connections() << " still open";
        // The last to go may be counted before its socket is closed: shut
        // for writing, it is in FIN-WAIT-1 already.
        int left = 0;
        EXPECT_TRUE(eventually([&] { return (left = sockets_left_closing(listener.port())) == 0; }, 5s))
            << c.what << ": " << left << " left closing";
        int reset = 0;
        std::string other;  // how the first client not reset saw its end
        for (auto& client : clients) {
            const Client::End end = client->read_to_end(30s);
            if (end.error == ECONNRESET) ++reset;
            else if (other.empty())
                other = std::string(std::strerror(end.error)) + " after " + std::to_string(end.bytes.size()) + " bytes";
        }
        EXPECT_EQ(reset, kClients) << c.what << ": " << other;
    }
}

// Clients that half-close after their requests and never read are held
// while the write stall runs, like any client that has not taken its
// answers, rather than closed in order at once with their answers left to
// the kernel; and holding them costs next to nothing: their end of stream is
// seen once, not at every turn of the loop.
TEST(ConnectionReset, HalfClosedClientsThatTakeNothingAreHeldWithoutBeingReadAgain) {
    constexpr int kClients = 24, kRequests = 30;
    Listener listener;
    ConnectionLimits limits;
    limits.write_stall = 10min;
    std::atomic<int> answered{0};
    ConnectionReactor reactor = serving(limits, answered);
    std::vector<std::unique_ptr<Client>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(std::make_unique<Client>(listener.port(), 2048));
        ASSERT_TRUE(clients.back()->connected());
        reactor.add(listener.accept());
        ASSERT_TRUE(clients.back()->send(repeated(kQuick, kRequests), true));
    }
    ASSERT_TRUE(eventually([&] { return answered == kClients * kRequests; }, 60s)) << answered << " answered";
    // Spinning on the ends of stream, the loop would take a processor's
    // worth of time; held, it looks at each connection a few times a second.
    const double before = cpu_seconds(::getpid());
    std::this_thread::sleep_for(2s);
    const double spent = cpu_seconds(::getpid()) - before;
    EXPECT_LT(spent, 0.5) << "processor seconds over 2 s of holding";
    EXPECT_EQ(reactor.open_connections(), static_cast<std::size_t>(kClients));
}

// A connection closed after its answers were handed to the socket whole
// closes in order, though its client has taken little of them when the
// server is done with it: the client reads every byte when it reads, then
// the end, and the server lets the connection go once the client has taken
// it all. The client reads once the server is done: an answer that closes
// the connection is handed over at once, the answers of an idle connection
// are followed by the close at its idle timeout, and a refusal lingers 2 s.
TEST(ConnectionReset, ConnectionsWhoseAnswersWereHandedOverWholeCloseInOrder) {
    const std::string refusal = "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    const struct {
        const char* what;
        std::string requests, answers;
        std::chrono::milliseconds before_reading;  // after the requests, or the half-close into the linger
        HalfClose half_closes = HalfClose::Never;
        std::chrono::milliseconds into_linger{};  // when the client half-closes into the linger
    } cases[] = {
        {"an answer that closes the connection", repeated(kQuick, 20) + kClosing, repeated(kQuickAnswer, 21), 500ms},
        {"answers read after the idle timeout", repeated(kQuick, 20), repeated(kQuickAnswer, 20), 1500ms},
        // However the loop is delayed, or, on a machine slow enough, before
        // the linger is over.
        {"a refusal read after the linger", repeated(kQuick, 20) + kMalformed, repeated(kQuickAnswer, 20) + refusal,
         3s},
        // The server is done with these as soon as the answers are handed
        // over, and holds them until the client has taken all.
        {"answers, the client half-closed", repeated(kQuick, 20), repeated(kQuickAnswer, 20), 500ms,
         HalfClose::AfterRequests},
        {"a refusal, the client half-closed", repeated(kQuick, 20) + kMalformed, repeated(kQuickAnswer, 20) + refusal,
         500ms, HalfClose::AfterRequests},
        // The end of stream arrives while the server lingers, with bytes
        // still owed: the connection is held for the client, not reset.
        {"a refusal, the client half-closed half a second into the linger", repeated(kQuick, 20) + kMalformed,
         repeated(kQuickAnswer, 20) + refusal, 500ms, HalfClose::IntoLinger, 500ms},
        {"an answer that closes the connection, the client half-closed as the server lingers",
         repeated(kQuick, 20) + kClosing, repeated(kQuickAnswer, 21), 500ms, HalfClose::IntoLinger, 100ms},
    };
    for (const auto& c : cases) {
        Listener listener;
        ConnectionLimits limits;
        // Far longer than the client waits before reading.
        limits.write_stall = 10min;
        limits.idle_timeout = 500ms;
        std::atomic<int> answered{0};
        ConnectionReactor reactor = serving(limits, answered);
        Client client(listener.port(), 2048);
        ASSERT_TRUE(client.connected()) << c.what;
        reactor.add(listener.accept());
        ASSERT_TRUE(client.send(c.requests, c.half_closes == HalfClose::AfterRequests)) << c.what;
        if (c.half_closes == HalfClose::IntoLinger) {
            EXPECT_EQ(half_close_into_linger(listener.port(), {&client}, c.into_linger), 1) << c.what;
        }
        std::this_thread::sleep_for(c.before_reading);
        const Client::End end = client.read_to_end(30s);
        EXPECT_EQ(end.error, 0) << c.what << ": " << std::strerror(end.error);
        EXPECT_TRUE(end.bytes == c.answers) << c.what << ": " << end.bytes.size() << " of " << c.answers.size()
                                            << " bytes";
        EXPECT_TRUE(eventually([&] { return reactor.open_connections() == 0; }, 30s)) << c.what;
    }
}
