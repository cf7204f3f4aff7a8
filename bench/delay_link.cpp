// A point-to-point link with latency, for measuring the server over a real
// network's round trip on a machine whose kernel has no netem qdisc: two TUN
// devices, and this process carries each packet from one to the other after
// a fixed one-way delay, optionally at a bounded rate behind a drop-tail
// queue. The kernel's TCP on either side sees the delay as a real link's.
//
// Usage (root):
//   bench_delay_link --names vdl0,vdl1 --one-way-ms 25 [--rate-mbit 100] [--queue-packets 1000]
// It creates both devices in the current network namespace, prints "ready",
// and forwards until it is killed (SIGTERM) or --seconds S have passed
// (3,600 by default). Move the devices into namespaces and give them
// addresses afterwards, e.g.
//   ip link set vdl0 netns srv; ip -n srv addr add 10.231.0.1 peer 10.231.0.2 dev vdl0
// bench/stream_latency.py does all of it.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
std::atomic<bool> stopping{false};

int open_tun(const std::string& name) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

struct Link {
    double one_way_ms = 0;
    double rate_bytes_per_s = 0;  // 0: as fast as this process forwards
    double queue_bytes = 1000 * 1500.0;
};

struct Packet {
    Clock::time_point due;
    std::vector<char> bytes;
};

// Carries packets read from `in` to `out`: each leaves the rate's queue in
// turn (dropped when the queue holds more than its limit) and arrives the
// delay later.
void forward(int in, int out, const Link& link, std::atomic<long>& dropped) {
    std::deque<Packet> flight;
    const auto delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double, std::milli>(link.one_way_ms));
    Clock::time_point last_departure = Clock::now();
    std::vector<char> buf(65536);
    while (!stopping) {
        auto now = Clock::now();
        while (!flight.empty() && flight.front().due <= now) {
            (void)!::write(out, flight.front().bytes.data(), flight.front().bytes.size());
            flight.pop_front();
        }
        timespec wait{0, 50 * 1000 * 1000};
        if (!flight.empty()) {
            const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(flight.front().due - now).count();
            wait = {static_cast<time_t>(left / 1000000000), static_cast<long>(left % 1000000000)};
        }
        pollfd p{in, POLLIN, 0};
        if (::ppoll(&p, 1, &wait, nullptr) <= 0) continue;
        for (int i = 0; i < 256; ++i) {
            const ssize_t n = ::read(in, buf.data(), buf.size());
            if (n <= 0) break;
            now = Clock::now();
            Clock::time_point departure = now;
            if (link.rate_bytes_per_s > 0) {
                const double backlog = std::chrono::duration<double>(last_departure - now).count() * link.rate_bytes_per_s;
                if (backlog > link.queue_bytes) {
                    ++dropped;
                    continue;
                }
                departure = std::max(now, last_departure) +
                            std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(static_cast<double>(n) / link.rate_bytes_per_s));
                last_departure = departure;
            }
            flight.push_back({departure + delay, std::vector<char>(buf.begin(), buf.begin() + n)});
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string names = "vdl0,vdl1";
    Link link;
    double seconds = 3600;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string arg = argv[i];
        const char* value = argv[i + 1];
        if (arg == "--names") names = value;
        else if (arg == "--one-way-ms") link.one_way_ms = std::atof(value);
        else if (arg == "--rate-mbit") link.rate_bytes_per_s = std::atof(value) * 1e6 / 8;
        else if (arg == "--queue-packets") link.queue_bytes = std::atof(value) * 1500;
        else if (arg == "--seconds") seconds = std::atof(value);
        else {
            std::fprintf(stderr, "unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const std::size_t comma = names.find(',');
    if (comma == std::string::npos) return 2;
    const int a = open_tun(names.substr(0, comma)), b = open_tun(names.substr(comma + 1));
    if (a < 0 || b < 0) {
        std::fprintf(stderr, "cannot create TUN devices %s: %s\n", names.c_str(), std::strerror(errno));
        return 1;
    }
    std::signal(SIGTERM, [](int) { stopping = true; });
    std::signal(SIGINT, [](int) { stopping = true; });
    std::atomic<long> dropped{0};
    std::thread there([&] { forward(a, b, link, dropped); });
    std::thread back([&] { forward(b, a, link, dropped); });
    std::printf("ready: %s, %.1f ms each way, %s\n", names.c_str(), link.one_way_ms,
                link.rate_bytes_per_s > 0 ? (std::to_string(link.rate_bytes_per_s * 8 / 1e6) + " Mbit/s").c_str()
                                          : "no rate limit");
    std::fflush(stdout);
    const auto start = Clock::now();
    while (!stopping && std::chrono::duration<double>(Clock::now() - start).count() < seconds)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stopping = true;
    there.join();
    back.join();
    std::printf("dropped %ld packets at the rate's queue\n", dropped.load());
    return 0;
}
