// A FakeConsole.exe child of the test, ended and waited for when the object
// goes, whatever the test's way out.
#pragma once

#include <string>

#include "platform/Handles.h"

namespace pelmo::test {

class ChildProcess {
public:
    // Starts FakeConsole.exe (beside the test program) with the arguments;
    // its output, when asked for, goes to a pipe that ReadOutput reads.
    ChildProcess(const std::wstring& arguments, bool captureOutput = false);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    bool Started() const { return bool(m_process); }
    DWORD Pid() const { return m_pid; }
    const std::wstring& Program() const { return m_program; }
    const std::wstring& CommandLine() const { return m_commandLine; }
    // Up to `bytes` bytes of the child's output, waiting for them; fewer
    // when the child ends first.
    std::string ReadOutput(size_t bytes);

private:
    std::wstring m_program, m_commandLine;
    UniqueHandle m_process, m_thread, m_output;
    DWORD m_pid = 0;
};

}  // namespace pelmo::test
