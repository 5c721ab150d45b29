// Child process plumbing for the reference half: pipes both ways, bounded waits and lines.
#include "reference_process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Runs a Node child process and trades JSON lines with it over two pipes. The constructor returns
// only after the child has reported itself ready, so measure can be called at once. Each measure
// call writes one request and waits for one answer through read_line, which keeps bytes beyond the
// first newline in m_buffer for the next call. Failures surface as std::runtime_error through
// fail.
constexpr int kAnswerTimeoutMs = 600'000; // a run of 1,000 messages through Node on a busy machine
constexpr std::size_t kMaxLine = 1 << 20;

[[noreturn]] void fail(const std::string &why)
{
    throw std::runtime_error("reference: " + why);
}

} // namespace

ReferenceProcess::ReferenceProcess(
    const std::string &script, const std::string &interop_dir, const std::string &counts)
{
    std::signal(SIGPIPE, SIG_IGN); // a reference that died is reported by write, not fatal
    int to[2], from[2];
    // Close-on-exec removes the raw pipe ends from node, while the dup2 copies survive. Otherwise
    // node would hold a write end of its own input and never see it end.
    if (pipe2(to, O_CLOEXEC) != 0)
        fail("no pipe");
    if (pipe2(from, O_CLOEXEC) != 0) {
        close(to[0]);
        close(to[1]);
        fail("no pipe");
    }
    m_pid = fork();
    if (m_pid == 0) {
        dup2(to[0], STDIN_FILENO);
        dup2(from[1], STDOUT_FILENO);
        execlp("node", "node", script.c_str(), interop_dir.c_str(), counts.c_str(),
            static_cast<char *>(nullptr));
        // Reached only when exec fails; _exit skips the exit handlers and stdio buffers copied
        // from the parent, which then reads end of file.
        _exit(127);
    }
    // The parent must drop its copy of the child's write end, or read would never return 0 after
    // node dies.
    close(to[0]);
    close(from[1]);
    m_to = to[1];
    m_from = from[0];
    if (m_pid < 0)
        fail("cannot start node");
    const auto ready = nlohmann::json::parse(read_line());
    if (!ready.value("ready", false))
        fail("did not start: " + ready.dump());
}

ReferenceProcess::~ReferenceProcess()
{
    if (m_to >= 0)
        close(m_to); // the script ends with its input
    if (m_from >= 0)
        close(m_from);
    if (m_pid <= 0)
        return;
    // Fifty polls of 100 ms give node about 5 seconds to leave before it is killed and reaped.
    for (int i = 0; i < 50; ++i) {
        if (waitpid(m_pid, nullptr, WNOHANG) == m_pid)
            return;
        usleep(100'000);
    }
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
}

std::string ReferenceProcess::read_line()
{
    for (;;) {
        const auto end = m_buffer.find('\n');
        if (end != std::string::npos) {
            std::string line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return line;
        }
        if (m_buffer.size() > kMaxLine)
            fail("answer too long");
        pollfd p {m_from, POLLIN, 0};
        const int ready = poll(&p, 1, kAnswerTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            fail("no answer in time");
        char chunk[4096];
        const ssize_t n = read(m_from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("node ended (is npm ci done in libs/signal/tests/interop?)");
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

double ReferenceProcess::measure(const std::string &name)
{
    const std::string request = nlohmann::json {{"measure", name}}.dump() + "\n";
    for (std::size_t at = 0; at < request.size();) {
        const ssize_t n = write(m_to, request.data() + at, request.size() - at);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write to node");
        at += static_cast<std::size_t>(n);
    }
    const auto answer = nlohmann::json::parse(read_line());
    if (answer.contains("error"))
        fail(name + ": " + answer["error"].get<std::string>());
    return answer.at("us").get<double>();
}
