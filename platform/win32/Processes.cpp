// Processes: the list of those that run, the session of each, and ending them.

#include <windows.h>
#include <tlhelp32.h>

#include <cwchar>
#include <optional>
#include <vector>

#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

// The snapshot walk only works when dwSize is exactly the size this system expects; the 32-bit and the 64-bit
// layouts differ by the padding around th32DefaultHeapID (a ULONG_PTR).
static_assert(sizeof(PROCESSENTRY32W) == (sizeof(void*) == 4 ? 556 : 568), "unexpected PROCESSENTRY32W layout");

std::uint64_t FromFileTime(const FILETIME& time) {
  return (static_cast<std::uint64_t>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
}

std::optional<std::uint32_t> SessionOf(DWORD processId) {
  DWORD session = 0;
  if (!ProcessIdToSessionId(processId, &session)) {
    return std::nullopt;
  }
  return session;
}

// When the open process was created, in the system's 100 ns units; nothing where it cannot be asked.
std::optional<std::uint64_t> CreationTimeOf(HANDLE process) {
  FILETIME created{};
  FILETIME exited{};
  FILETIME kernel{};
  FILETIME user{};
  if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) {
    return std::nullopt;
  }
  return FromFileTime(created);
}

}  // namespace

std::vector<ProcessEntry> Win32Platform::ListProcesses() {
  std::vector<ProcessEntry> processes;
  // Taken before the snapshot: every process that the snapshot lists was created by then. One created later
  // under an id that the list holds (the listed one ended and its id was given again) is another program.
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  const std::uint64_t listedAt = FromFileTime(now);
  ScopedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snapshot.IsValid()) {
    return processes;
  }
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  for (BOOL filled = Process32FirstW(snapshot.Get(), &entry); filled;
       filled = Process32NextW(snapshot.Get(), &entry)) {
    const std::size_t length = wcsnlen(entry.szExeFile, std::size(entry.szExeFile));
    processes.push_back({entry.th32ProcessID, win32::FromWide(entry.szExeFile, length), std::nullopt, listedAt});
  }
  // The snapshot holds a copy of the whole process table; let it go as soon as the walk is over.
  snapshot.Close();
  for (ProcessEntry& process : processes) {
    process.SessionId = SessionOf(process.ProcessId);
  }
  return processes;
}

std::uint32_t Win32Platform::CurrentProcessId() {
  return GetCurrentProcessId();
}

std::uint32_t Win32Platform::CurrentSessionId() {
  // Where even our own session cannot be told, none: no process is then taken for one of ours.
  return SessionOf(GetCurrentProcessId()).value_or(0xFFFFFFFFU);
}

std::vector<WinError> Win32Platform::EndProcesses(std::span<const ProcessEntry> processes,
                                                  std::chrono::milliseconds bound) {
  struct Target {
    ScopedHandle Process;
    bool CanWait = false;
    bool AwaitExit = false;
    WinError Result = win_error::Success;
  };
  std::vector<Target> targets(processes.size());

  for (std::size_t i = 0; i < processes.size(); ++i) {
    Target& target = targets[i];
    const DWORD id = processes[i].ProcessId;
    // SYNCHRONIZE is what lets us wait for the end; a process may grant the right to end it but not that one. The
    // right to ask when it was created is what tells it from a process that took its id since it was listed.
    constexpr DWORD kEndAndAsk = PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION;
    target.Process.Set(OpenProcess(kEndAndAsk | SYNCHRONIZE, FALSE, id));
    target.CanWait = target.Process.IsValid();
    if (!target.CanWait) {
      target.Process.Set(OpenProcess(kEndAndAsk, FALSE, id));
    }
    if (!target.Process.IsValid()) {
      // Refused, or the process ended (and its id was released) since it was listed.
      target.Result = GetLastError();
      continue;
    }
    // A process id is given again as soon as its process has gone; a caller that exits at once frees its id just
    // between the list and this call, and any program may take it. Only the process that was listed is ended:
    // one created after the list is another program, and the listed one has gone.
    const std::optional<std::uint64_t> created = CreationTimeOf(target.Process.Get());
    if (!created) {
      target.Result = GetLastError();
      target.Process.Close();
    } else if (*created > processes[i].ListedAt) {
      target.Result = win_error::Success;
      target.Process.Close();
    }
  }

  // Every process is asked to end before the first wait, so that they all die at the same time and the wait is
  // for the slowest of them rather than the sum.
  for (Target& target : targets) {
    if (!target.Process.IsValid()) {
      continue;
    }
    if (TerminateProcess(target.Process.Get(), 0)) {
      target.AwaitExit = target.CanWait;
      continue;
    }
    target.Result = GetLastError();
    // A process that ended by itself after we opened it refuses TerminateProcess; it is gone all the same.
    if (target.CanWait && WaitForSingleObject(target.Process.Get(), 0) == WAIT_OBJECT_0) {
      target.Result = win_error::Success;
    }
  }

  // TerminateProcess only starts the end: until the process has gone its image file stays mapped and cannot be
  // replaced. One deadline bounds all the waits together.
  const ULONGLONG deadline = GetTickCount64() + win32::ClampToWaitMilliseconds(bound.count());
  for (Target& target : targets) {
    if (!target.AwaitExit) {
      continue;
    }
    const ULONGLONG now = GetTickCount64();
    const DWORD remaining = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    switch (WaitForSingleObject(target.Process.Get(), remaining)) {
      case WAIT_OBJECT_0:
        target.Result = win_error::Success;
        break;
      case WAIT_TIMEOUT:
        target.Result = win_error::WaitTimeout;
        break;
      default:
        target.Result = GetLastError();
        break;
    }
  }

  std::vector<WinError> results;
  results.reserve(targets.size());
  for (const Target& target : targets) {
    results.push_back(target.Result);
  }
  return results;
}

}  // namespace quiven
