// The reference half of the benchmark as a child process (node reference.mjs) spoken to in JSON
// lines, one measure per request, so that its runs can alternate with ours.
#pragma once

#include <string>
#include <sys/types.h>

class ReferenceProcess
{
public:
    // Starts node with the script and waits until it has set up its sessions.
    ReferenceProcess(
        const std::string &script, const std::string &interop_dir, const std::string &counts);
    ~ReferenceProcess();
    ReferenceProcess(const ReferenceProcess &) = delete;
    ReferenceProcess &operator=(const ReferenceProcess &) = delete;

    // One run of the named measure, in microseconds.
    double measure(const std::string &name);

private:
    std::string read_line();

    pid_t m_pid = -1;
    int m_to = -1;
    int m_from = -1;
    std::string m_buffer;
};
