/*
 * Starts FakeConsole.exe from the application folder with the given arguments, optionally
 * capturing its stdout and stderr through one anonymous pipe, and kills the process on
 * destruction. ReadOutput drains that pipe.
 */
#include "tests/helper/fakes/ChildProcess.h"

#include <algorithm>

#include "platform/Text.h"

namespace pelmo::test {

ChildProcess::ChildProcess(const std::wstring& arguments, bool captureOutput)
    : m_program(ApplicationFolder() + L"FakeConsole.exe"), m_commandLine(L"\"" + m_program + L"\" " + arguments)
{
    STARTUPINFOW si{};
    si.cb = sizeof(si);
    // Held locally so the parent's write end closes when the constructor returns, leaving the
    // child as the only writer; reads then end once it exits.
    UniqueHandle writer;
    if (captureOutput) {
        SECURITY_ATTRIBUTES inherit{sizeof(inherit), nullptr, TRUE};
        HANDLE readEnd = nullptr, writeEnd = nullptr;
        if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) return;
        m_output.reset(readEnd);
        writer.reset(writeEnd);
        SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdOutput = writeEnd;
        si.hStdError = writeEnd;
    }
    // CreateProcessW may modify the command-line buffer, so it gets a writable copy.
    std::wstring commandLine = m_commandLine;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(m_program.c_str(), commandLine.data(), nullptr, nullptr, captureOutput, CREATE_NO_WINDOW,
                        nullptr, nullptr, &si, &pi))
        return;
    m_process.reset(pi.hProcess);
    m_thread.reset(pi.hThread);
    m_pid = pi.dwProcessId;
}

ChildProcess::~ChildProcess()
{
    if (!m_process) return;
    TerminateProcess(m_process.get(), 0);
    // Waits up to ten seconds for the kill to finish.
    WaitForSingleObject(m_process.get(), 10000);
}

std::string ChildProcess::ReadOutput(size_t bytes)
{
    std::string out;
    // A failed or empty read stops early, so fewer bytes than asked may return.
    while (m_output && out.size() < bytes) {
        char buf[256];
        DWORD got = 0;
        if (!ReadFile(m_output.get(), buf, DWORD(std::min(sizeof(buf), bytes - out.size())), &got, nullptr) || got == 0)
            break;
        out.append(buf, got);
    }
    return out;
}

}  // namespace pelmo::test
