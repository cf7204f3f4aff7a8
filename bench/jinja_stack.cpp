// The stack that parsing and rendering a chat template touches: for each of
// the hostile templates of the engine's tests (as deep as the parser lets
// each recursion go) and for each template file named on the command line
// (rendered with a short conversation), the deepest byte of a thread's stack
// that the work reached, and how the render ended.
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

#include <csignal>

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
    std::size_t stack_bytes = 0;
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

std::string render_outcome(const std::string& source) {
    Options options;
    options.trim_blocks = true;
    options.lstrip_blocks = true;
    auto tmpl = Template::parse(source, options);
    if (!tmpl) return "parse error: " + tmpl.error().long_form();
    auto out = tmpl->render(conversation());
    if (!out) return "error: " + out.error().long_form();
    return "ok, " + std::to_string(out->size()) + " bytes";
}

// Runs on the measuring thread: drops every page below the current frame,
// does the work, and finds the lowest page it made resident again.
void measure_here(const std::string& source, Measure& m) {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstack(&attr, &base, &size);
    pthread_attr_destroy(&attr);
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const auto low = reinterpret_cast<std::uintptr_t>(base);
    const std::uintptr_t top = low + size;
    const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
    const std::uintptr_t unused_end = (here & ~(page - 1)) - 4 * page;
    madvise(base, unused_end - low, MADV_DONTNEED);
    m.outcome = render_outcome(source);
    std::vector<unsigned char> resident(size / page);
    mincore(base, size, resident.data());
    for (std::size_t i = 0; i < resident.size(); ++i) {
        if (resident[i] & 1) {
            m.stack_bytes = top - (low + i * page);
            return;
        }
    }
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

// The child writes the figure, a space and the outcome to the pipe.
Measure measure(const std::string& source) {
    int fds[2];
    if (pipe(fds) != 0) return {0, "no pipe"};
    const pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        // An overflow ends the child: the sanitizer's report of it is not wanted here.
        (void)!freopen("/dev/null", "w", stderr);
        const Measure m = measure_on_a_thread(source);
        const std::string text = std::to_string(m.stack_bytes) + " " + m.outcome;
        (void)!write(fds[1], text.data(), text.size());
        _exit(0);
    }
    close(fds[1]);
    const std::string text = read_all(fds[0]);
    close(fds[0]);
    int status = 0;
    waitpid(child, &status, 0);
    if (text.empty()) return {kMeasuringStack, "crashed: it needs more than the measuring stack"};
    const std::size_t space = text.find(' ');
    return {std::stoull(text.substr(0, space)), text.substr(space + 1)};
}

void report(const std::string& name, const std::string& source) {
    const Measure m = measure(source);
    std::string outcome = m.outcome.substr(0, 90);
    std::printf("%9.1f KiB  %-58s %s\n", static_cast<double>(m.stack_bytes) / 1024.0, name.c_str(), outcome.c_str());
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
    std::printf("deepest stack touched (parse and render, thread storage included)\n");
    report("an empty template", "");
    for (int i = 1; i < argc; ++i) report(argv[i], read_file(argv[i]));
    for (const auto& t : velmor::jinja::test::hostile_templates()) report(t.name, t.source);
    return 0;
}
