// Scheduled tasks as the `schtasks` command lists them ("task.txt").
// EnumTasks raises Error when "task.txt" cannot be written; the driver guards
// it.
#pragma once

#include <memory>
#include <string>

#include "collectors/CommandRunner.h"
#include "platform/Text.h"

namespace pelmo {

class TRegistry;

// Runs the task summary and keeps the names of the root folder's tasks that
// come before the first line that does not fit.
void CollectTaskNames(LineList& names, DWORD timeoutMs = kCommandTimeoutMs);
// The command line that lists one task: through cmd.exe, or, for a name
// that cmd.exe would read as more than text (% " ^ & | < >), schtasks.exe
// started directly with the same arguments.
std::wstring TaskQueryCommandLine(const std::wstring& name);
// Task names from the lines of "schtasks /query /FO csv".
void TaskNamesFromCsv(const LineList& raw, LineList& names);
// How long the whole task listing may take (ms), whatever the number of tasks.
constexpr DWORD kTaskStepBudgetMs = 10 * 60 * 1000;

// Each command has the bound timeoutMs, and all of them together budgetMs:
// once it is spent, the tasks not yet listed are left out and logged.
void GetScheduledTasks(LineList& lines, DWORD timeoutMs = kCommandTimeoutMs, DWORD budgetMs = kTaskStepBudgetMs);
// Writes the task lines to path in the ANSI code page, CR LF after each.
void EnumTasks(const std::wstring& filePath, DWORD timeoutMs = kCommandTimeoutMs,
               DWORD budgetMs = kTaskStepBudgetMs);

// The console code page of cmd.exe set to 437 for the life of the object,
// then put back (or removed when it was not there, with the console key when
// that was not there either), on every path.
class ConsoleCodePage437 {
public:
    ConsoleCodePage437();
    ~ConsoleCodePage437();
    ConsoleCodePage437(const ConsoleCodePage437&) = delete;
    ConsoleCodePage437& operator=(const ConsoleCodePage437&) = delete;
    // False when the value exists but cannot be read: nothing was changed.
    bool Usable() const { return m_usable; }

private:
    enum class State { Unchanged, Changed, Created };
    std::unique_ptr<TRegistry> m_key;  // the console key, open while the object lives
    State m_state = State::Unchanged;
    DWORD m_old = 0;
    bool m_usable = false;
    bool m_keyCreated = false;
};

}  // namespace pelmo
