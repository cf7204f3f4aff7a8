#pragma once
// The velmor binary serving on a loopback port of its own: every test that
// starts a server process starts it here.
//
// A port found free and released can be taken before the server binds it:
// by another program's outgoing connection when it lies in the range the
// system hands those out from, or by another test's server. So the port is
// chosen below that range, where only a listener can take it, and a server
// that stops with "cannot bind" because its port was taken all the same is
// started again on another.
#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace velmor::test {

class ServerProcess {
public:
    // Runs `velmor {args} --server PORT` and waits up to `wait_ms` for its
    // listening line. A server that stops or never listens for another
    // reason is left as it is, for the test to look at.
    explicit ServerProcess(const std::vector<std::string>& args, const RunOptions& options = {},
                           int wait_ms = 30000);

    // The listening line came, for this object's port.
    bool listening() const { return listening_; }
    int port() const { return port_; }
    int pid() const { return process_->pid(); }
    BackgroundProcess& process() { return *process_; }
    const BackgroundProcess& process() const { return *process_; }
    // How many servers were started before one kept its port.
    int attempts() const { return attempts_; }

private:
    std::unique_ptr<BackgroundProcess> process_;
    int port_ = 0;
    int attempts_ = 0;
    bool listening_ = false;
};

// A loopback port with no listener now, below the range of ports the system
// gives outgoing connections (inside it when that range leaves no room).
int unused_listening_port();

}  // namespace velmor::test
