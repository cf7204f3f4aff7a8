#pragma once
// Runs the built velmor binary (or any program) as a child process and
// captures its exit status, standard output and standard error.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velmor::test {

struct RunResult {
    int status = -1;   // exit status, or 128 + signal number when killed
    std::string out;   // standard output
    std::string err;   // standard error
};

// The address sanitizer reserves terabytes of address space up front, so a
// child built with it cannot run under an address-space cap.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSpaceCanBeCapped = false;
#else
inline constexpr bool kAddressSpaceCanBeCapped = true;
#endif

// How many times longer a child may run than its timeout says: a sanitized
// build runs the image pipelines several times slower.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr int kChildTimeScale = 3;
#else
inline constexpr int kChildTimeScale = 1;
#endif

// How long a child may take to generate until a context of 2,048 tokens is
// full. The CUDA emulation runs each token's attention over every cached
// position one emulated thread after another: some 30 processor seconds for
// the tiny test models, and on a machine busy with other work over 120 s
// were seen.
inline constexpr std::chrono::seconds kUntilTheContextIsFull{300};

struct RunOptions {
    // Environment entries to set (value) or remove (nullopt) for the child.
    std::map<std::string, std::optional<std::string>> env;
    std::filesystem::path cwd;  // empty: inherit
    int timeout_seconds = 120;  // the child is killed after this (times kChildTimeScale)
    // The child's address space in bytes (soft and hard limit), so that an
    // allocation beyond it fails in the child instead of taking the machine's
    // memory; unset: inherited. See kAddressSpaceCanBeCapped.
    std::optional<std::uint64_t> address_space_limit;
    // The child's stack limit in bytes (soft and hard, as `ulimit -s`), which
    // is also the stack size of the threads it starts without one of their
    // own; unset: inherited.
    std::optional<std::uint64_t> stack_limit;
};

// Runs `program` with `args` (not including argv[0]).
RunResult run_program(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});

// Runs the velmor binary under test.
RunResult run_velmor(const std::vector<std::string>& args, const RunOptions& options = {});

// Runs a Python script with the system interpreter that has numpy/jinja2.
RunResult run_python(const std::vector<std::string>& args, const RunOptions& options = {});

const char* velmor_binary();
std::filesystem::path source_dir();

// A fresh temporary directory, removed with the object.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// A child process left running (a server), its output collected in files.
// It is killed when the object goes.
class BackgroundProcess {
public:
    BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& options = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    int pid() const { return pid_; }
    std::string out() const;
    std::string err() const;
    // Waits until standard error contains `text`; false on timeout or exit.
    bool wait_for_err(const std::string& text, int timeout_ms = 30000);
    // Sends SIGKILL and reaps the child; returns its status as run_program does.
    int kill_and_wait();
    // Waits for the child to end by itself (up to timeout); -1 when still running.
    int wait_exit(int timeout_ms);

private:
    TempDir dir_;
    int pid_ = -1;
    int status_ = -1;
    bool reaped_ = false;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace velmor::test
