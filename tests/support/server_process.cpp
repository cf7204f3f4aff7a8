#include "support/server_process.h"

#include <arpa/inet.h>
#include <fstream>
#include <netinet/in.h>
#include <random>
#include <sys/socket.h>
#include <unistd.h>

namespace velmor::test {

namespace {

// Servers started before one keeps its port: each lost port is a listener
// that took it between the choice and the bind, which is rare.
constexpr int kStartAttempts = 20;

// The first port of the range the system picks outgoing connections' ports
// from (32768 when it cannot be read).
int first_ephemeral_port() {
    std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (range >> low >> high && low > 0) return low;
    return 32768;
}

// Binding `port` on the loopback succeeds now (nothing listens on it, and no
// connection of it lingers).
bool port_is_free(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

bool lost_its_port(const std::string& err) {
    return err.find("cannot bind ") != std::string::npos && err.find("in use") != std::string::npos;
}

// A port the system hands out now: inside the range of outgoing connections.
int ephemeral_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

int unused_listening_port() {
    constexpr int kLowest = 10000;
    const int high = first_ephemeral_port() - 1;
    if (high - kLowest < 1000) return ephemeral_port();
    static thread_local std::mt19937 pick(std::random_device{}());
    std::uniform_int_distribution<int> port(kLowest, high);
    for (int tries = 0; tries < 1000; ++tries)
        if (const int p = port(pick); port_is_free(p)) return p;
    return ephemeral_port();
}

ServerProcess::ServerProcess(const std::vector<std::string>& args, const RunOptions& options, int wait_ms) {
    for (attempts_ = 1;; ++attempts_) {
        port_ = unused_listening_port();
        std::vector<std::string> full = args;
        full.push_back("--server");
        full.push_back(std::to_string(port_));
        process_ = std::make_unique<BackgroundProcess>(velmor_binary(), full, options);
        const std::string line_end = ":" + std::to_string(port_) + "\n";
        if (process_->wait_for_err("velmor server listening on http://", wait_ms)) {
            // The line is whole once its port and newline are there.
            listening_ = process_->wait_for_err(line_end, 2000);
            return;
        }
        if (attempts_ == kStartAttempts || !lost_its_port(process_->err())) return;
    }
}

}  // namespace velmor::test
