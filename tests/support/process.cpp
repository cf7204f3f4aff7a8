/*
 * Runs child processes for tests and collects their results. run_program forks through spawn_child
 * with both output streams on pipes. It drains them with poll until both close, enforces the
 * timeout with SIGKILL against a monotonic clock, then reaps the child and maps its wait status to
 * an exit code, or to 128 plus the signal. BackgroundProcess instead sends output to files in its
 * own directory, which out() and err() reread on each call. It remembers whether the child was
 * reaped, so wait_exit, kill_and_wait and the destructor reap it only once. TempDir makes a unique
 * directory and removes it recursively when destroyed.
 */
#include "support/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace velmor::test {

const char* velmor_binary() { return VELMOR_BINARY; }
std::filesystem::path source_dir() { return VELMOR_SOURCE_DIR; }

namespace {

// Forks and executes `program` with its standard output and error on the given
// descriptors and standard input on /dev/null.
pid_t spawn_child(const std::string& program, const std::vector<std::string>& args, const RunOptions& options,
                  int out_fd, int err_fd) {
    // The parent gets the child's pid back. Everything below runs only in the child, which leaves
    // through execv or _exit and never returns.
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid > 0) return pid;
    // The passed descriptors are close-on-exec, so the originals close at execv while the dup2
    // copies on 1 and 2 stay open.
    dup2(out_fd, 1);
    dup2(err_fd, 2);
    const int devnull = open("/dev/null", O_RDONLY);
    // If /dev/null cannot be opened, standard input stays as inherited.
    if (devnull >= 0) dup2(devnull, 0);
    // A value sets the variable and nullopt removes it, in the child only.
    for (const auto& [k, v] : options.env) {
        if (v) setenv(k.c_str(), v->c_str(), 1);
        else unsetenv(k.c_str());
    }
    // Setup failures exit with 126, distinct from 127 for a failed exec; both reach the caller as
    // the status.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(126);
    if (options.address_space_limit) {
        // Setting the hard limit too keeps the child from raising the soft one again.
        const rlimit cap{*options.address_space_limit, *options.address_space_limit};
        if (setrlimit(RLIMIT_AS, &cap) != 0) _exit(126);
    }
    if (options.stack_limit) {
        const rlimit cap{*options.stack_limit, *options.stack_limit};
        if (setrlimit(RLIMIT_STACK, &cap) != 0) _exit(126);
    }
    // argv[0] is the program path, followed by the arguments and a terminating null.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
}

}  // namespace

RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options) {
    // Close-on-exec keeps the read ends, and the parent's copies, out of this and any other child.
    int out_pipe[2], err_pipe[2];
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe failed");
    const pid_t pid = spawn_child(program, args, options, out_pipe[1], err_pipe[1]);
    // The parent must drop its write ends; otherwise reads would never see end of file after the
    // child exits.
    close(out_pipe[1]);
    close(err_pipe[1]);
    RunResult result;
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string* sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    bool killed = false;
    while (open_fds > 0) {
        // The 200 ms poll timeout lets the loop check the clock even while the child prints
        // nothing.
        int r = poll(fds, 2, 200);
        if (r < 0 && errno != EINTR) break;
        for (int k = 0; k < 2; ++k) {
            // Hang-up and error events also lead to a read, whose 0 or error result closes that
            // stream.
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            char buf[65536];
            ssize_t n = read(fds[k].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[k]->append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_fds;
            }
        }
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        // Only whole seconds are compared. After SIGKILL the loop keeps draining until both pipes
        // close.
        if (!killed && now.tv_sec - start.tv_sec > options.timeout_seconds * kChildTimeScale) {
            kill(pid, SIGKILL);
            killed = true;
        }
    }
    // Closes descriptors left open when poll failed with something other than EINTR.
    for (auto& f : fds)
        if (f.fd >= 0) close(f.fd);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    // A signal death becomes 128 plus the signal number, so SIGKILL gives 137.
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
    return result;
}

RunResult run_velmor(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(velmor_binary(), args, options);
}

RunResult run_python(const std::vector<std::string>& args, const RunOptions& options) {
    return run_program(VELMOR_PYTHON, args, options);
}

BackgroundProcess::BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                                     const RunOptions& options) {
    const std::string out_path = (dir_ / "stdout").string(), err_path = (dir_ / "stderr").string();
    // The child writes straight into these owner-only files, so out() and err() see whatever has
    // been written so far.
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0 || err < 0) throw std::runtime_error("cannot create output files");
    pid_ = spawn_child(program, args, options, out, err);
    close(out);
    close(err);
}

// An unreaped child is killed and reaped here, so it does not outlive the object.
BackgroundProcess::~BackgroundProcess() {
    if (!reaped_) kill_and_wait();
}

std::string BackgroundProcess::out() const { return read_file(dir_.path() / "stdout"); }
std::string BackgroundProcess::err() const { return read_file(dir_.path() / "stderr"); }

// Checks stderr every 20 ms. Once the child has exited, one last read decides, since no more
// output can come.
bool BackgroundProcess::wait_for_err(const std::string& text, int timeout_ms) {
    for (int waited = 0; waited <= timeout_ms; waited += 20) {
        if (err().find(text) != std::string::npos) return true;
        if (wait_exit(0) != -1) return err().find(text) != std::string::npos;
        usleep(20000);
    }
    return false;
}

// Returns -1 for a status that is neither an exit nor a signal.
static int decode_status(int wstatus) {
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return -1;
}

// Polls waitpid without blocking every 10 ms; timeout 0 checks once. After reaping, the cached
// status is returned without waiting again.
int BackgroundProcess::wait_exit(int timeout_ms) {
    if (reaped_) return status_;
    for (int waited = 0;; waited += 10) {
        int wstatus = 0;
        const pid_t r = waitpid(pid_, &wstatus, WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            status_ = decode_status(wstatus);
            return status_;
        }
        if (waited >= timeout_ms) return -1;
        usleep(10000);
    }
}

int BackgroundProcess::kill_and_wait() {
    if (reaped_) return status_;
    // SIGKILL is sent even to a child that has exited but is still unreaped; the blocking wait
    // then collects it.
    kill(pid_, SIGKILL);
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    status_ = decode_status(wstatus);
    return status_;
}

TempDir::TempDir() {
    // mkdtemp replaces the six X's in place, which needs the string's writable buffer.
    std::string tmpl = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() {
    // Errors go to ec, so the destructor never throws.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // Truncates an existing file. The single check after writing also catches a failed open.
    std::ofstream f(path, std::ios::binary);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) throw std::runtime_error("cannot write " + path.string());
}

// A missing file reads as an empty string rather than throwing.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream f(path, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

}  // namespace velmor::test
