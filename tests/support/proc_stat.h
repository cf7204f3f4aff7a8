#pragma once
// What /proc/PID/stat says of a running process: its processor time and
// page faults so far.
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace velmor::test {

// The numeric fields of /proc/PID/stat from the third on (the state), as
// proc(5) numbers them: field(3) is the first.
class ProcStat {
public:
    explicit ProcStat(int pid) {
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::istringstream fields(all.substr(all.rfind(')') + 2));
        for (std::string f; fields >> f;) fields_.push_back(f);
    }
    double field(std::size_t n) const { return n - 3 < fields_.size() ? std::stod(fields_[n - 3]) : 0.0; }

private:
    std::vector<std::string> fields_;
};

// User and system processor time of a process, in seconds.
inline double cpu_seconds(int pid) {
    const ProcStat stat(pid);
    return (stat.field(14) + stat.field(15)) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Page faults of a process so far, minor and major.
inline long page_faults(int pid) {
    const ProcStat stat(pid);
    return static_cast<long>(stat.field(10) + stat.field(12));
}

}  // namespace velmor::test
