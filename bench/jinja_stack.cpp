// The stack that parsing and rendering a chat template touches: for each of
// the hostile templates of the engine's tests (as deep as the parser lets
// each recursion go) and for each template file named on the command line
// (rendered with a short conversation), the deepest byte of a thread's stack
// that parsing reached, and rendering, and how the render ended.
//
// Each is measured in a child process, so that a template that overflows
// the measuring stack is reported as such.
//
// Usage: bench_jinja_stack [TEMPLATE_FILE...]
// Build it in the sanitized configuration too (VELMOR_SANITIZE=ON with
// VELMOR_BENCH=ON) for the sanitized build's figures.
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/thread_start.h"
#include "text/jinja/hostile_templates.h"
#include "text/jinja/jinja.h"

namespace {

using namespace velmor::jinja;

// The address sanitizer takes a stack over 64 MiB for a switch of stacks
// when an exception unwinds it, and then reports errors that are not there.
constexpr std::size_t kMeasuringStack = 60u << 20;

struct Measure {
    std::size_t parse_bytes = 0;
    std::size_t render_bytes = 0;
    std::string outcome;
};

Context conversation() {
    const auto message = [](const char* role, const char* content) {
        return Value::map({{"role", Value(role)}, {"content", Value(content)}});
    };
    return Context{{"messages", Value::list({message("system", "Be brief."), message("user", "Hello!"),
                                              message("assistant", "Hi. How can I help?"),
                                              message("user", "Name three primes.")})},
                   {"add_generation_prompt", Value(true)},
                   {"bos_token", Value("<s>")},
                   {"eos_token", Value("</s>")},
                   {"raise_exception", raise_exception_function()}};
}

// The stack of the calling thread: reset() drops its pages below the
// caller's frame, deepest() finds the lowest page made resident since,
// counted from the top of the stack (the thread's own storage included).
class StackProbe {
public:
    StackProbe() {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &base_, &size_);
        pthread_attr_destroy(&attr);
    }
    void reset() const {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        const std::uintptr_t unused_end = (here & ~(page_ - 1)) - 4 * page_;
        madvise(base_, unused_end - low(), MADV_DONTNEED);
    }
    std::size_t deepest() const {
        std::vector<unsigned char> resident(size_ / page_);
        mincore(base_, size_, resident.data());
        for (std::size_t i = 0; i < resident.size(); ++i)
            if (resident[i] & 1) return size_ - i * page_;
        return 0;
    }

private:
    std::uintptr_t low() const { return reinterpret_cast<std::uintptr_t>(base_); }
    void* base_ = nullptr;
    std::size_t size_ = 0;
    const std::uintptr_t page_ = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
};

// Runs on the measuring thread, with the options of chat rendering.
void measure_here(const std::string& source, Measure& m) {
    Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    const StackProbe probe;
    probe.reset();
    auto tmpl = Template::parse(source, options);
    m.parse_bytes = probe.deepest();
    if (!tmpl) {
        m.outcome = "parse error: " + tmpl.error().long_form();
        return;
    }
    const Context context = conversation();
    probe.reset();
    auto out = tmpl->render(context);
    m.render_bytes = probe.deepest();
    m.outcome = out ? "ok, " + std::to_string(out->size()) + " bytes" : "error: " + out.error().long_form();
}

Measure measure_on_a_thread(const std::string& source) {
    Measure m;
    velmor::JoinableThread thread;
    if (!thread.start({"jinja-stack", kMeasuringStack}, [&] { measure_here(source, m); })) m.outcome = "no thread";
    thread.join();
    return m;
}

std::string read_all(int fd) {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

// The child writes both figures and the outcome to the pipe, separated by spaces.
Measure measure(const std::string& source) {
    int fds[2];
    if (pipe(fds) != 0) return {0, 0, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // An overflow ends the child: the sanitizer's report of it is not wanted here.
        (void)!freopen("/dev/null", "w", stderr);
        const Measure m = measure_on_a_thread(source);
        const std::string text = std::to_string(m.parse_bytes) + " " + std::to_string(m.render_bytes) + " " + m.outcome;
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    const std::string text = read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (text.empty()) return {0, kMeasuringStack, "crashed: it needs more than the measuring stack"};
    std::istringstream fields(text);
    Measure m;
    fields >> m.parse_bytes >> m.render_bytes;
    std::getline(fields >> std::ws, m.outcome);
    return m;
}

void report(const std::string& name, const std::string& source) {
    const Measure m = measure(source);
    const auto kib = [](std::size_t bytes) { return static_cast<double>(bytes) / 1024.0; };
    std::printf("%9.1f %9.1f  %-58s %s\n", kib(m.parse_bytes), kib(m.render_bytes), name.c_str(),
                m.outcome.substr(0, 80).c_str());
    std::fflush(stdout);
}

std::string read_file(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("deepest stack touched in KiB, thread storage included\n    parse    render\n");
    report("an empty template", "");
    for (int i = 1; i < argc; ++i) report(argv[i], read_file(argv[i]));
    for (const auto& t : velmor::jinja::test::hostile_templates()) report(t.name, t.source);
    return 0;
}
