/*
 * Swaps Win32 functions for local ones through ImportPatch, either to record what the code under
 * test calls or to answer as a system in a chosen state would. Each helper class follows one
 * pattern: its constructor fills file-level state and then emplaces a set of patches, and its
 * destructor resets the patches before it clears what they read. The replacements reach the system
 * through saved pointers such as g_real, since a plain call could land in a replacement again.
 * WindowsCallLog guards its state with a mutex and refuses a second log; the other helpers keep
 * theirs in unguarded globals, so use one object of each at a time and set it up before other
 * threads make the patched calls.
 */
#include "tests/win32/WindowsCallLog.h"

#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>
#include <utility>

#include "platform/win32/ScopedHandle.h"
#include "platform/win32/SystemFunction.h"
#include "tests/win32/ImportPatch.h"

namespace quiven::win32test {
namespace {

// The real functions, as the loader filled them in. Set before the first patch and never changed: a call that
// reaches a stand-in on another thread while a log stops still finds them.
struct RealFunctions {
  // The members bear the names of the functions they point to, so the leading :: is needed to name
  // the Win32 function rather than the member.
  decltype(&::FlushFileBuffers) FlushFileBuffers = nullptr;
  decltype(&::MoveFileExW) MoveFileExW = nullptr;
  decltype(&::TerminateProcess) TerminateProcess = nullptr;
  decltype(&::WaitForSingleObject) WaitForSingleObject = nullptr;
  decltype(&::WaitForMultipleObjects) WaitForMultipleObjects = nullptr;
  decltype(&::CreateFileW) CreateFileW = nullptr;
  decltype(&::CopyFileW) CopyFileW = nullptr;
  decltype(&::DeleteFileW) DeleteFileW = nullptr;
  decltype(&::GetFileAttributesW) GetFileAttributesW = nullptr;
  decltype(&::GetFileAttributesExW) GetFileAttributesExW = nullptr;
  decltype(&::SetFileAttributesW) SetFileAttributesW = nullptr;
  decltype(&::FindFirstFileW) FindFirstFileW = nullptr;
  decltype(&::SetFileInformationByHandle) SetFileInformationByHandle = nullptr;
  decltype(&::MessageBoxW) MessageBoxW = nullptr;
  decltype(&::GetLongPathNameW) GetLongPathNameW = nullptr;
  decltype(&::ReadFile) ReadFile = nullptr;
  decltype(&::CreateHardLinkW) CreateHardLinkW = nullptr;
};
// Patches hands each of these pointers to the ImportPatch of the same function; the recorders
// below call through them and not by plain name.
RealFunctions g_real;

// Declared ahead because Patches needs their addresses, while their bodies need Recording, which
// in turn holds the Patches.
BOOL WINAPI RecordFlushFileBuffers(HANDLE file);
BOOL WINAPI RecordMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags);
BOOL WINAPI RecordTerminateProcess(HANDLE process, UINT exitCode);
DWORD WINAPI RecordWaitForSingleObject(HANDLE object, DWORD milliseconds);
DWORD WINAPI RecordWaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds);
HANDLE WINAPI RecordCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile);
BOOL WINAPI RecordCopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists);
BOOL WINAPI RecordDeleteFileW(LPCWSTR path);
DWORD WINAPI RecordGetFileAttributesW(LPCWSTR path);
BOOL WINAPI RecordGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information);
BOOL WINAPI RecordSetFileAttributesW(LPCWSTR path, DWORD attributes);
HANDLE WINAPI RecordFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found);
BOOL WINAPI RecordSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                             DWORD size);
int WINAPI RecordMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type);
DWORD WINAPI RecordGetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD capacity);
BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped);
BOOL WINAPI RecordCreateHardLinkW(LPCWSTR newName, LPCWSTR existing, LPSECURITY_ATTRIBUTES security);

// One patch for each recorded function. Emplacing the optional in Recording constructs them all
// and resetting it destroys them all. A new function needs a pointer in RealFunctions, a recorder
// and an entry here.
struct Patches {
  ImportPatch<decltype(::FlushFileBuffers)> FlushFileBuffers{"FlushFileBuffers", &RecordFlushFileBuffers,
                                                             g_real.FlushFileBuffers, PatchKind::Recorder};
  ImportPatch<decltype(::MoveFileExW)> MoveFileExW{"MoveFileExW", &RecordMoveFileExW, g_real.MoveFileExW,
                                                   PatchKind::Recorder};
  ImportPatch<decltype(::TerminateProcess)> TerminateProcess{"TerminateProcess", &RecordTerminateProcess,
                                                             g_real.TerminateProcess, PatchKind::Recorder};
  ImportPatch<decltype(::WaitForSingleObject)> WaitForSingleObject{"WaitForSingleObject", &RecordWaitForSingleObject,
                                                                   g_real.WaitForSingleObject, PatchKind::Recorder};
  ImportPatch<decltype(::WaitForMultipleObjects)> WaitForMultipleObjects{
      "WaitForMultipleObjects", &RecordWaitForMultipleObjects, g_real.WaitForMultipleObjects, PatchKind::Recorder};
  ImportPatch<decltype(::CreateFileW)> CreateFileW{"CreateFileW", &RecordCreateFileW, g_real.CreateFileW,
                                                   PatchKind::Recorder};
  ImportPatch<decltype(::CopyFileW)> CopyFileW{"CopyFileW", &RecordCopyFileW, g_real.CopyFileW, PatchKind::Recorder};
  ImportPatch<decltype(::DeleteFileW)> DeleteFileW{"DeleteFileW", &RecordDeleteFileW, g_real.DeleteFileW,
                                                   PatchKind::Recorder};
  ImportPatch<decltype(::GetFileAttributesW)> GetFileAttributesW{"GetFileAttributesW", &RecordGetFileAttributesW,
                                                                 g_real.GetFileAttributesW, PatchKind::Recorder};
  ImportPatch<decltype(::GetFileAttributesExW)> GetFileAttributesExW{
      "GetFileAttributesExW", &RecordGetFileAttributesExW, g_real.GetFileAttributesExW, PatchKind::Recorder};
  ImportPatch<decltype(::SetFileAttributesW)> SetFileAttributesW{"SetFileAttributesW", &RecordSetFileAttributesW,
                                                                 g_real.SetFileAttributesW, PatchKind::Recorder};
  ImportPatch<decltype(::FindFirstFileW)> FindFirstFileW{"FindFirstFileW", &RecordFindFirstFileW, g_real.FindFirstFileW,
                                                         PatchKind::Recorder};
  ImportPatch<decltype(::SetFileInformationByHandle)> SetFileInformationByHandle{
      "SetFileInformationByHandle", &RecordSetFileInformationByHandle, g_real.SetFileInformationByHandle,
      PatchKind::Recorder};
  ImportPatch<decltype(::MessageBoxW)> MessageBoxW{"MessageBoxW", &RecordMessageBoxW, g_real.MessageBoxW,
                                                   PatchKind::Recorder};
  ImportPatch<decltype(::GetLongPathNameW)> GetLongPathNameW{"GetLongPathNameW", &RecordGetLongPathNameW,
                                                             g_real.GetLongPathNameW, PatchKind::Recorder};
  ImportPatch<decltype(::ReadFile)> ReadFile{"ReadFile", &RecordReadFile, g_real.ReadFile, PatchKind::Recorder};
  ImportPatch<decltype(::CreateHardLinkW)> CreateHardLinkW{"CreateHardLinkW", &RecordCreateHardLinkW,
                                                           g_real.CreateHardLinkW, PatchKind::Recorder};
};

// The state of the one log that may run at a time. Lock covers all of it, because recorders can be
// entered on any thread while the test starts or stops the log. The mutex is not recursive, so a
// recorder must release it before it calls Add.
struct Recording {
  std::mutex Lock;
  // Holds a value exactly while a log records; RecordingHere and the constructor's check for a
  // second log both rely on that.
  std::optional<Patches> Patched;
  DWORD Thread = 0;  // only this thread's calls are recorded
  std::vector<WindowsCall> Calls;
  // Zero ends a process at once; anything above zero makes RecordTerminateProcess hand the ending
  // to a thread.
  std::chrono::milliseconds EndDelay{0};
  // Threads that still have a process to end. They must be joined before they are destroyed, which
  // the log's destructor does; destroying a joinable std::thread would terminate the program.
  std::vector<std::thread> PendingEnds;
  WindowsCallLog::RenameInfoEx RenameAnswer = WindowsCallLog::RenameInfoEx::AsThisSystem;
  // The error set when RenameAnswer is Refused; the other answers do not read it.
  DWORD RenameRefusal = ERROR_INVALID_PARAMETER;
  bool LiteralLongPathNames = false;
};

// A function-local static, so it is built on first use and every recorder and the log object see
// the same one.
Recording& TheRecording() {
  static Recording recording;
  return recording;
}

// Set while a stand-in does work of its own (asking who a file is, through CreateFileW), which is no call of the
// code under test.
thread_local bool t_inStandIn = false;

// Raises the flag for a scope, early returns included. It does not nest: the end of an inner guard
// would clear the flag for the outer one too.
class InStandIn {
 public:
  InStandIn() { t_inStandIn = true; }
  ~InStandIn() { t_inStandIn = false; }
  InStandIn(const InStandIn&) = delete;
  InStandIn& operator=(const InStandIn&) = delete;
};

// The question each recorder asks first: if the answer is no, the call goes straight to the real
// function and leaves no entry. The flag is thread-local and is read before the lock is taken. The
// lock is released on return, so the recorder is free to take it again.
bool RecordingHere() {
  if (t_inStandIn) return false;
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  return recording.Patched.has_value() && recording.Thread == GetCurrentThreadId();
}

// Keeps the last error of the real call for its caller.
void Add(WindowsCall call) {
  const DWORD error = GetLastError();
  Recording& recording = TheRecording();
  {
    const std::lock_guard lock(recording.Lock);
    recording.Calls.push_back(std::move(call));
  }
  SetLastError(error);
}

BOOL WINAPI RecordFlushFileBuffers(HANDLE file) {
  if (!RecordingHere()) return g_real.FlushFileBuffers(file);
  WindowsCall call;
  call.What = WindowsCall::Function::FlushFileBuffers;
  // Asked before the real flush, so that the last error the caller sees comes from the flush and
  // not from this query.
  call.File = FileIdOf(file);
  const BOOL result = g_real.FlushFileBuffers(file);
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

// Records which file is moved as well as both names. The identity has to be taken before the real
// call: after a successful move the old name no longer leads to the file.
BOOL WINAPI RecordMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (!RecordingHere()) return g_real.MoveFileExW(from, to, flags);
  WindowsCall call;
  call.What = WindowsCall::Function::MoveFileExW;
  if (from != nullptr) {
    // FileIdOf opens the path with CreateFileW, which is patched as well. Without the guard that
    // open would appear in the log as a call of the code under test.
    const InStandIn own;
    call.File = FileIdOf(std::wstring(from));
    call.From = from;
  }
  // The target may be null, as for a deletion put off until restart; it is then recorded as an
  // empty string.
  if (to != nullptr) call.To = to;
  call.Paths = {call.From, call.To};
  call.Flags = flags;
  const BOOL result = g_real.MoveFileExW(from, to, flags);
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

// Without a delay this passes the call on. With one, it reports success once it has a handle of
// its own and a thread to use it, and the process lives on until the delay has passed. A test can
// thus see what its caller does in the time between asking for the end and the end itself.
BOOL WINAPI RecordTerminateProcess(HANDLE process, UINT exitCode) {
  if (!RecordingHere()) return g_real.TerminateProcess(process, exitCode);
  WindowsCall call;
  call.What = WindowsCall::Function::TerminateProcess;
  call.Handle = process;
  Recording& recording = TheRecording();
  std::chrono::milliseconds delay;
  {
    const std::lock_guard lock(recording.Lock);
    delay = recording.EndDelay;
  }
  BOOL result = FALSE;
  if (delay > std::chrono::milliseconds(0)) {
    // Ended later through a handle of its own: the caller may close this one at once.
    HANDLE copy = nullptr;
    result = DuplicateHandle(GetCurrentProcess(), process, GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS);
    if (result) {
      const auto terminate = g_real.TerminateProcess;
      // The thread owns the copied handle and carries its own copy of the delay, the function
      // pointer and the exit code, so it needs neither the caller's handle nor the recording's
      // lock.
      std::thread end([owned = ScopedHandle(copy), delay, terminate, exitCode] {
        std::this_thread::sleep_for(delay);
        terminate(owned.Get(), exitCode);
      });
      // Held only to the end of this block; Add below locks the same mutex.
      const std::lock_guard lock(recording.Lock);
      recording.PendingEnds.push_back(std::move(end));
    }
  } else {
    result = g_real.TerminateProcess(process, exitCode);
  }
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

DWORD WINAPI RecordWaitForSingleObject(HANDLE object, DWORD milliseconds) {
  if (!RecordingHere()) return g_real.WaitForSingleObject(object, milliseconds);
  // The wait runs before the entry is made, so the entry stands in the log where the wait ended.
  // Only WAIT_OBJECT_0 counts as success; a timeout is recorded as a wait that did not succeed.
  const DWORD result = g_real.WaitForSingleObject(object, milliseconds);
  WindowsCall call;
  call.What = WindowsCall::Function::Wait;
  call.Handle = object;
  call.Milliseconds = milliseconds;
  call.Succeeded = result == WAIT_OBJECT_0;
  Add(std::move(call));
  return result;
}

// Writes one entry per handle, so that a test can look for a handle without caring whether it was
// waited for alone or in a group. Waiting for one of three with the result WAIT_OBJECT_0 + 1, only
// the entry for objects[1] is marked as succeeded. A timeout marks none of them.
DWORD WINAPI RecordWaitForMultipleObjects(DWORD count, const HANDLE* objects, BOOL waitAll, DWORD milliseconds) {
  if (!RecordingHere()) return g_real.WaitForMultipleObjects(count, objects, waitAll, milliseconds);
  const DWORD result = g_real.WaitForMultipleObjects(count, objects, waitAll, milliseconds);
  // Saved across the loop, which builds several entries, and put back for the caller.
  const DWORD error = GetLastError();
  for (DWORD i = 0; i < count; ++i) {
    WindowsCall call;
    call.What = WindowsCall::Function::Wait;
    call.Handle = objects[i];
    call.Milliseconds = milliseconds;
    // Waiting for all, any WAIT_OBJECT_0 + n says all were signaled; waiting for one, it names which.
    call.Succeeded = waitAll ? result < WAIT_OBJECT_0 + count : result == WAIT_OBJECT_0 + i;
    Add(std::move(call));
  }
  SetLastError(error);
  return result;
}

// A call that takes paths: what it was handed, and whether it did what it was asked.
void AddPathCall(WindowsCall::Function what, bool succeeded, std::initializer_list<LPCWSTR> paths) {
  WindowsCall call;
  call.What = what;
  call.Succeeded = succeeded;
  for (const LPCWSTR path : paths) call.Paths.emplace_back(path != nullptr ? path : L"");
  Add(std::move(call));
}

HANDLE WINAPI RecordCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                DWORD disposition, DWORD flags, HANDLE templateFile) {
  if (!RecordingHere()) return g_real.CreateFileW(path, access, share, security, disposition, flags, templateFile);
  // The last error matters even when this succeeds: with CREATE_ALWAYS or OPEN_ALWAYS,
  // ERROR_ALREADY_EXISTS tells the caller that the file was there before. Add leaves it in place.
  const HANDLE result = g_real.CreateFileW(path, access, share, security, disposition, flags, templateFile);
  AddPathCall(WindowsCall::Function::CreateFileW, result != INVALID_HANDLE_VALUE, {path});
  return result;
}

BOOL WINAPI RecordCopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  if (!RecordingHere()) return g_real.CopyFileW(from, to, failIfExists);
  const BOOL result = g_real.CopyFileW(from, to, failIfExists);
  AddPathCall(WindowsCall::Function::CopyFileW, result != FALSE, {from, to});
  return result;
}

BOOL WINAPI RecordDeleteFileW(LPCWSTR path) {
  if (!RecordingHere()) return g_real.DeleteFileW(path);
  WindowsCall call;
  call.What = WindowsCall::Function::DeleteFileW;
  // Taken before the deletion, while the name still leads to the file. The flag asks about a link
  // itself and not its target, as DeleteFileW removes the link.
  call.File = KernelFileIdOf(path, FILE_FLAG_OPEN_REPARSE_POINT);
  call.Paths.emplace_back(path != nullptr ? path : L"");
  const BOOL result = g_real.DeleteFileW(path);
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

BOOL WINAPI RecordCreateHardLinkW(LPCWSTR newName, LPCWSTR existing, LPSECURITY_ATTRIBUTES security) {
  if (!RecordingHere()) return g_real.CreateHardLinkW(newName, existing, security);
  WindowsCall call;
  call.What = WindowsCall::Function::CreateHardLinkW;
  // The identity is that of the existing file, which the new name will share; Paths holds the new
  // name first, in the order of the arguments.
  call.File = KernelFileIdOf(existing, FILE_FLAG_OPEN_REPARSE_POINT);
  call.Paths.emplace_back(newName != nullptr ? newName : L"");
  call.Paths.emplace_back(existing != nullptr ? existing : L"");
  const BOOL result = g_real.CreateHardLinkW(newName, existing, security);
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

DWORD WINAPI RecordGetFileAttributesW(LPCWSTR path) {
  if (!RecordingHere()) return g_real.GetFileAttributesW(path);
  const DWORD result = g_real.GetFileAttributesW(path);
  AddPathCall(WindowsCall::Function::GetFileAttributesW, result != INVALID_FILE_ATTRIBUTES, {path});
  return result;
}

BOOL WINAPI RecordGetFileAttributesExW(LPCWSTR path, GET_FILEEX_INFO_LEVELS level, LPVOID information) {
  if (!RecordingHere()) return g_real.GetFileAttributesExW(path, level, information);
  const BOOL result = g_real.GetFileAttributesExW(path, level, information);
  AddPathCall(WindowsCall::Function::GetFileAttributesExW, result != FALSE, {path});
  return result;
}

BOOL WINAPI RecordSetFileAttributesW(LPCWSTR path, DWORD attributes) {
  if (!RecordingHere()) return g_real.SetFileAttributesW(path, attributes);
  const BOOL result = g_real.SetFileAttributesW(path, attributes);
  AddPathCall(WindowsCall::Function::SetFileAttributesW, result != FALSE, {path});
  return result;
}

HANDLE WINAPI RecordFindFirstFileW(LPCWSTR pattern, LPWIN32_FIND_DATAW found) {
  if (!RecordingHere()) return g_real.FindFirstFileW(pattern, found);
  const HANDLE result = g_real.FindFirstFileW(pattern, found);
  // FindFirstFileW fails with INVALID_HANDLE_VALUE and not with null, so that is what counts as
  // failure here.
  AddPathCall(WindowsCall::Function::FindFirstFileW, result != INVALID_HANDLE_VALUE, {pattern});
  return result;
}

// FILE_RENAME_INFO with the flags of FileRenameInfoEx in place of its BOOLEAN (their low byte); the name follows.
struct RenameHead {
  DWORD Flags;
  HANDLE RootDirectory;
  DWORD FileNameLength;
};
// RecordSetFileInformationByHandle copies the bytes before FileName into a RenameHead, so the
// offsets must agree and the head must be large enough. With 8-byte handles the name starts at
// offset 20 and the head takes 24 bytes; with 4-byte handles both numbers are 12.
static_assert(offsetof(RenameHead, RootDirectory) == offsetof(FILE_RENAME_INFO, RootDirectory) &&
                  offsetof(RenameHead, FileNameLength) == offsetof(FILE_RENAME_INFO, FileNameLength) &&
                  sizeof(RenameHead) >= offsetof(FILE_RENAME_INFO, FileName),
              "FILE_RENAME_INFO's layout");
constexpr auto kFileRenameInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(3);
constexpr auto kFileRenameInfoExClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);

// A deletion through the handle: what it was asked, and of which file.
BOOL RecordDisposition(HANDLE file, LPVOID information, DWORD size) {
  WindowsCall call;
  call.What = WindowsCall::Function::SetFileInformationByHandle;
  call.InfoClass = static_cast<DWORD>(FileDispositionInfo);
  call.Flags = static_cast<const FILE_DISPOSITION_INFO*>(information)->DeleteFile != FALSE ? 1 : 0;
  call.Handle = file;
  {
    // The guard ends before the real call, so that it covers only the query about the file.
    const InStandIn own;
    call.File = FileIdOf(file);
  }
  const BOOL result = g_real.SetFileInformationByHandle(file, FileDispositionInfo, information, size);
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

// Records deletions and renames through a handle and passes every other class on without an entry.
// A rename in the newer class can be answered in three ways: by this system, by a refusal with a
// chosen error, or by doing the rename through the older class. The entry keeps the class and
// flags that the caller asked for, whichever way it was answered.
BOOL WINAPI RecordSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID information,
                                             DWORD size) {
  if (RecordingHere() && kind == FileDispositionInfo && information != nullptr &&
      size >= sizeof(FILE_DISPOSITION_INFO)) {
    return RecordDisposition(file, information, size);
  }
  const bool rename = kind == kFileRenameInfoClass || kind == kFileRenameInfoExClass;
  // A buffer too short to hold the fixed part goes to the system unread, which gives its own
  // answer to it.
  if (!RecordingHere() || !rename || size < offsetof(FILE_RENAME_INFO, FileName)) {
    return g_real.SetFileInformationByHandle(file, kind, information, size);
  }
  RenameHead head{};
  std::memcpy(&head, information, offsetof(FILE_RENAME_INFO, FileName));
  const auto* name = reinterpret_cast<const wchar_t*>(static_cast<const unsigned char*>(information) +
                                                       offsetof(FILE_RENAME_INFO, FileName));
  WindowsCall call;
  call.What = WindowsCall::Function::SetFileInformationByHandle;
  call.InfoClass = static_cast<DWORD>(kind);
  // The older class has a BOOLEAN in the first byte and padding after it, so only the low byte is
  // looked at and the result is 0 or 1. The newer class uses all 32 bits.
  call.Flags = kind == kFileRenameInfoExClass ? head.Flags : (head.Flags & 0xFF) != 0 ? 1 : 0;
  // FileNameLength counts bytes and the name need not end in a NUL: "C:\a" has a length of 8,
  // which gives 4 characters.
  call.To.assign(name, head.FileNameLength / sizeof(wchar_t));
  call.Paths = {call.To};
  call.Handle = file;
  {
    const InStandIn own;
    call.File = FileIdOf(file);
  }
  Recording& recording = TheRecording();
  WindowsCallLog::RenameInfoEx answer;
  DWORD refusal;
  {
    const std::lock_guard lock(recording.Lock);
    // Both settings are copied out under the lock, which is then released before the real call and
    // before Add.
    answer = recording.RenameAnswer;
    refusal = recording.RenameRefusal;
  }
  BOOL result = FALSE;
  if (kind != kFileRenameInfoExClass || answer == WindowsCallLog::RenameInfoEx::AsThisSystem) {
    result = g_real.SetFileInformationByHandle(file, kind, information, size);
  } else if (answer == WindowsCallLog::RenameInfoEx::Refused) {
    // The real function is not called, so the file keeps its name.
    SetLastError(refusal);
  } else {
    // Windows 10's answer, through the older class: the same buffer, asked to replace where the flags ask it.
    std::vector<unsigned char> older(static_cast<const unsigned char*>(information),
                                     static_cast<const unsigned char*>(information) + size);
    // Only the lowest flag has a counterpart in the older class: flags of 0x3 become 1, and flags
    // of 0x2 become 0. The write covers all four bytes, so no other flag is left in the padding
    // behind the BOOLEAN. It goes into a copy because the caller's buffer is not to change.
    const DWORD replace = (head.Flags & 0x1) != 0 ? 1 : 0;
    std::memcpy(older.data(), &replace, sizeof replace);
    result = g_real.SetFileInformationByHandle(file, kFileRenameInfoClass, older.data(), size);
  }
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

int WINAPI RecordMessageBoxW(HWND owner, LPCWSTR text, LPCWSTR caption, UINT type) {
  if (!RecordingHere()) return g_real.MessageBoxW(owner, text, caption, type);
  // Blocks until the box is closed, so the entry appears only after a button was pressed. A result
  // of 0 means that no box could be shown.
  const int result = g_real.MessageBoxW(owner, text, caption, type);
  WindowsCall call;
  call.What = WindowsCall::Function::MessageBoxW;
  call.Flags = type;
  call.Succeeded = result != 0;
  Add(std::move(call));
  return result;
}

// The long form of a literal path as Windows gives it: the long form of the rest, behind the same prefix.
DWORD LiteralLongPathName(LPCWSTR shortPath, LPWSTR longPath, DWORD capacity) {
  constexpr std::wstring_view kLiteral = L"\\\\?\\";
  // The caller has checked that the path starts with the prefix, so skipping its four characters
  // stays inside the string.
  const std::wstring rest(shortPath + kLiteral.size());
  // Asked without a buffer, the function returns the size with the terminating NUL; asked with one
  // that is large enough, it returns the length without it. The resize below therefore drops the
  // NUL again.
  const DWORD needed = g_real.GetLongPathNameW(rest.c_str(), nullptr, 0);
  if (needed == 0) return 0;
  std::wstring expanded(needed, L'\0');
  expanded.resize(g_real.GetLongPathNameW(rest.c_str(), expanded.data(), needed));
  if (expanded.empty()) return 0;
  expanded.insert(0, kLiteral);
  // Follows the same convention towards the caller. For "C:\Long name", 12 characters and 16 with
  // the prefix, a capacity of 16 returns 17 and writes nothing, while a capacity of 17 copies the
  // text and returns 16.
  if (capacity <= expanded.size()) return static_cast<DWORD>(expanded.size() + 1);
  std::memcpy(longPath, expanded.c_str(), (expanded.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(expanded.size());
}

DWORD WINAPI RecordGetLongPathNameW(LPCWSTR shortPath, LPWSTR longPath, DWORD capacity) {
  if (!RecordingHere()) return g_real.GetLongPathNameW(shortPath, longPath, capacity);
  Recording& recording = TheRecording();
  bool asWindows;
  {
    const std::lock_guard lock(recording.Lock);
    asWindows = recording.LiteralLongPathNames;
  }
  // Only the drive form counts as literal here. What follows "\\?\UNC\" is not a path on its own
  // once the first four characters are gone, so such paths go to the real function as they are.
  const bool literal = shortPath != nullptr && std::wstring_view(shortPath).starts_with(L"\\\\?\\") &&
                       !std::wstring_view(shortPath).starts_with(L"\\\\?\\UNC\\");
  const DWORD result = asWindows && literal ? LiteralLongPathName(shortPath, longPath, capacity)
                                            : g_real.GetLongPathNameW(shortPath, longPath, capacity);
  // Any result but 0 counts as success, so a call that only learned the size it needs is recorded
  // as succeeded too.
  AddPathCall(WindowsCall::Function::GetLongPathNameW, result != 0, {shortPath});
  return result;
}

BOOL WINAPI RecordReadFile(HANDLE file, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED overlapped) {
  if (!RecordingHere()) return g_real.ReadFile(file, buffer, size, got, overlapped);
  const BOOL result = g_real.ReadFile(file, buffer, size, got, overlapped);
  WindowsCall call;
  call.What = WindowsCall::Function::ReadFile;
  call.Handle = file;
  // A synchronous read at the end of a file succeeds with no bytes, so the last read of a loop is
  // normally recorded as succeeded as well.
  call.Succeeded = result != FALSE;
  Add(std::move(call));
  return result;
}

}  // namespace

// The volume's serial number and the two halves of the file index together tell whether two
// handles or names lead to the same file. An empty result means that the handle could not be
// asked.
std::optional<FileId> FileIdOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(file, &info)) return std::nullopt;
  return FileId{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// The backup flag is what lets a folder be opened as well as a file. A symbolic link is followed,
// so the answer describes its target. The open is a plain CreateFileW call, so recorders wrap this
// function in InStandIn.
std::optional<FileId> FileIdOf(const std::wstring& path) {
  // No access asked for: neither a lock nor a read-only attribute hides who the file is.
  const ScopedHandle file(CreateFileW(path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.IsValid()) return std::nullopt;
  return FileIdOf(file.Get());
}

WindowsCallLog::WindowsCallLog() {
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  // Thrown before anything is changed, so the log that is already running keeps its calls and
  // settings.
  if (recording.Patched) throw std::logic_error("only one WindowsCallLog may record at a time");
  // Only calls of the thread that creates the log are kept; work that the code under test hands to
  // other threads leaves no entries.
  recording.Thread = GetCurrentThreadId();
  recording.Calls.clear();
  // The state outlives each log, so settings made for an earlier test are put back to their
  // defaults here.
  recording.EndDelay = std::chrono::milliseconds(0);
  recording.RenameAnswer = RenameInfoEx::AsThisSystem;
  recording.LiteralLongPathNames = false;
  // Comes last, so the recorders meet a complete state; a call on another thread waits in
  // RecordingHere until the lock is free.
  recording.Patched.emplace();
}

// From here to the end of this log, "\\?\" paths other than the UNC form are expanded by
// LiteralLongPathName; the next log starts without it.
void WindowsCallLog::AnswerLiteralLongPathNames() {
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  recording.LiteralLongPathNames = true;
}

// The error matters only for Refused. Renames in the older class are not affected by the answer
// chosen here.
void WindowsCallLog::AnswerRenameInfoEx(RenameInfoEx answer, DWORD error) {
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  recording.RenameAnswer = answer;
  recording.RenameRefusal = error;
}

WindowsCallLog::~WindowsCallLog() {
  Stop();
  Recording& recording = TheRecording();
  std::vector<std::thread> pending;
  {
    const std::lock_guard lock(recording.Lock);
    // Moved out under the lock and joined without it: a join can last as long as the delay, and
    // recorders on other threads must not wait for that.
    pending.swap(recording.PendingEnds);
  }
  // Once the log is gone, each delayed TerminateProcess call has been made, and no thread is left
  // over for the next test.
  for (std::thread& end : pending) end.join();
}

// Applies to later TerminateProcess calls of the recorded thread; ends that are already waiting
// keep the delay they started with.
void WindowsCallLog::DelayProcessEnds(std::chrono::milliseconds delay) {
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  recording.EndDelay = delay;
}

namespace {

// Pairs the identity the system gives a file with the one to report in its place.
struct MadeUp {
  FileId Real;
  MadeUpIdentity Identity;
};

// FILE_ID_INFO, which the Vista headers do not declare; the layout is the system's.
struct FileIdInfo {
  ULONGLONG VolumeSerialNumber;
  BYTE FileId[16];
};
constexpr auto kFileIdInfoClass = static_cast<FILE_INFO_BY_HANDLE_CLASS>(18);

struct IdentityFunctions {
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = nullptr;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx = nullptr;
  decltype(&::GetFinalPathNameByHandleW) GetFinalPathNameByHandleW = nullptr;
};
IdentityFunctions g_realIdentity;
// Filled before the identity patches go in and cleared after they come out, so a replacement does
// not see it change.
std::vector<MadeUp> g_madeUp;

// Finds the entry by the file's real identity and not by its path, so each handle to the file
// matches, whichever of its hard links was opened. The saved real function is essential: the
// patched one would call back into this lookup. Null means that the answer is left to the system.
const MadeUpIdentity* MadeUpFor(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!g_realIdentity.GetFileInformationByHandle(file, &info)) return nullptr;
  const FileId real{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  for (const MadeUp& entry : g_madeUp) {
    if (entry.Real == real) return &entry.Identity;
  }
  return nullptr;
}

BOOL WINAPI MadeUpGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  // Looked up first, so that the last error left behind is that of the real call below.
  const MadeUpIdentity* madeUp = MadeUpFor(file);
  const BOOL result = g_realIdentity.GetFileInformationByHandle(file, info);
  // Only the identity is replaced; size, times and attributes remain those of the real file, and a
  // failed call is left alone.
  if (result && madeUp != nullptr && madeUp->MadeUpNumbers) {
    info->dwVolumeSerialNumber = madeUp->Volume;
    // The 64-bit index is split as the structure wants it: 0x0000000500000007 gives a high part of
    // 5 and a low part of 7.
    info->nFileIndexHigh = static_cast<DWORD>(madeUp->Index >> 32);
    info->nFileIndexLow = static_cast<DWORD>(madeUp->Index & 0xFFFFFFFFu);
  }
  return result;
}

BOOL WINAPI MadeUpGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer,
                                               DWORD size) {
  // The lookup is made only for the class that carries the 128-bit identity; other classes go to
  // the system unchanged.
  const MadeUpIdentity* madeUp = kind == kFileIdInfoClass ? MadeUpFor(file) : nullptr;
  if (madeUp == nullptr || !madeUp->MadeUpNumbers) {
    return g_realIdentity.GetFileInformationByHandleEx(file, kind, buffer, size);
  }
  if (!madeUp->Has128) {
    SetLastError(ERROR_INVALID_PARAMETER);  // what a system without the class answers
    return FALSE;
  }
  if (size < sizeof(FileIdInfo)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  FileIdInfo info{madeUp->Volume128, {}};
  std::memcpy(info.FileId, madeUp->Id128, sizeof info.FileId);
  std::memcpy(buffer, &info, sizeof info);
  return TRUE;
}

DWORD WINAPI MadeUpGetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD capacity, DWORD flags) {
  const MadeUpIdentity* madeUp = MadeUpFor(file);
  // An entry without a path leaves the question to the system, while an entry with an empty path
  // makes the call fail below.
  if (madeUp == nullptr || !madeUp->FinalPath) {
    return g_realIdentity.GetFinalPathNameByHandleW(file, buffer, capacity, flags);
  }
  // The made-up path is the DOS form ("\\?\C:\...", "\\?\UNC\..."); no other form of it is known here.
  if ((flags & (VOLUME_NAME_GUID | VOLUME_NAME_NT | VOLUME_NAME_NONE)) != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  const std::wstring& path = *madeUp->FinalPath;
  if (path.empty()) {
    SetLastError(ERROR_PATH_NOT_FOUND);  // what a volume without a drive letter answers
    return 0;
  }
  // As the system answers: the length without the NUL, or, where it does not fit, the size needed with it.
  if (capacity <= path.size()) return static_cast<DWORD>(path.size() + 1);
  std::memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
  return static_cast<DWORD>(path.size());
}

struct IdentityPatches {
  ImportPatch<decltype(::GetFileInformationByHandle)> GetFileInformationByHandle{
      "GetFileInformationByHandle", &MadeUpGetFileInformationByHandle, g_realIdentity.GetFileInformationByHandle};
  ImportPatch<decltype(::GetFileInformationByHandleEx)> GetFileInformationByHandleEx{
      "GetFileInformationByHandleEx", &MadeUpGetFileInformationByHandleEx,
      g_realIdentity.GetFileInformationByHandleEx};
  ImportPatch<decltype(::GetFinalPathNameByHandleW)> GetFinalPathNameByHandleW{
      "GetFinalPathNameByHandleW", &MadeUpGetFinalPathNameByHandleW, g_realIdentity.GetFinalPathNameByHandleW};
};
std::optional<IdentityPatches> g_identityPatches;

}  // namespace

// Takes the real identities before any patch of this set is in, since these are what MadeUpFor
// compares with. A path that cannot be opened throws, and then nothing has been patched.
MadeUpFileIdentities::MadeUpFileIdentities(const std::vector<std::pair<std::wstring, MadeUpIdentity>>& files) {
  g_madeUp.clear();
  for (const auto& [path, identity] : files) {
    const std::optional<FileId> real = FileIdOf(path);
    if (!real) throw std::runtime_error("no such file to give an identity to");
    g_madeUp.push_back({*real, identity});
  }
  g_identityPatches.emplace();
}

MadeUpFileIdentities::~MadeUpFileIdentities() {
  // The patches go first, so that no replacement looks through a list that is being cleared.
  g_identityPatches.reset();
  g_madeUp.clear();
}

// Ends the recording and hands the calls over. A second Stop, or the one in the destructor,
// returns an empty list and touches nothing, which keeps it from ending a later log. Delayed
// process ends are not waited for here; the destructor does that.
std::vector<WindowsCall> WindowsCallLog::Stop() {
  if (!recording_) return {};
  recording_ = false;
  Recording& recording = TheRecording();
  const std::lock_guard lock(recording.Lock);
  recording.Patched.reset();
  recording.Thread = 0;
  return std::exchange(recording.Calls, {});
}

namespace {

struct ShellFunctions {
  decltype(&::ShellExecuteExW) ShellExecuteExW = nullptr;
  decltype(&::ShellExecuteW) ShellExecuteW = nullptr;
  decltype(&::GetUserObjectInformationW) GetUserObjectInformationW = nullptr;
};
ShellFunctions g_realShell;
std::vector<ShellLaunch> g_launches;
// Empty means that the question about the window station is to fail.
std::optional<DWORD> g_stationFlags;

// Notes the request and starts nothing. It reports success, so the code under test goes on as
// after a real start. Strings are copied because the caller's structure need not outlive the call;
// null strings become empty ones, and for parameters and folder only their presence is kept.
BOOL WINAPI RecordShellExecuteExW(SHELLEXECUTEINFOW* info) {
  ShellLaunch launch;
  launch.Mask = info->fMask;
  launch.Verb = info->lpVerb != nullptr ? info->lpVerb : L"";
  launch.File = info->lpFile != nullptr ? info->lpFile : L"";
  launch.HasParameters = info->lpParameters != nullptr;
  launch.HasDirectory = info->lpDirectory != nullptr;
  launch.Show = info->nShow;
  g_launches.push_back(std::move(launch));
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(33));  // what success leaves there
  return TRUE;
}

HINSTANCE WINAPI RecordShellExecuteW(HWND, LPCWSTR verb, LPCWSTR file, LPCWSTR parameters, LPCWSTR directory,
                                     INT show) {
  g_launches.push_back({0, verb != nullptr ? verb : L"", file != nullptr ? file : L"", parameters != nullptr,
                        directory != nullptr, show});
  // ShellExecuteW reports failure by a value of 32 or less, and this is one. Code that starts
  // through this function is thus told that it failed, though the launch is in the log, with a
  // mask of 0.
  return reinterpret_cast<HINSTANCE>(static_cast<INT_PTR>(SE_ERR_ACCESSDENIED));
}

BOOL WINAPI MadeUpGetUserObjectInformationW(HANDLE object, int index, PVOID information, DWORD size,
                                            LPDWORD needed) {
  // Only the flags of this process's own window station are made up; questions about other objects
  // or other properties go to the system.
  if (index != UOI_FLAGS || object != GetProcessWindowStation()) {
    return g_realShell.GetUserObjectInformationW(object, index, information, size, needed);
  }
  if (!g_stationFlags) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // Written before the size is checked, so a caller that passes a size of 0 to learn what it needs
  // gets the 12 bytes of USEROBJECTFLAGS along with the error.
  if (needed != nullptr) *needed = sizeof(USEROBJECTFLAGS);
  if (size < sizeof(USEROBJECTFLAGS)) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  USEROBJECTFLAGS flags{};
  flags.dwFlags = *g_stationFlags;
  std::memcpy(information, &flags, sizeof flags);
  return TRUE;
}

struct ShellPatches {
  ImportPatch<decltype(::ShellExecuteExW)> ShellExecuteExW{"ShellExecuteExW", &RecordShellExecuteExW,
                                                           g_realShell.ShellExecuteExW};
  ImportPatch<decltype(::ShellExecuteW)> ShellExecuteW{"ShellExecuteW", &RecordShellExecuteW,
                                                       g_realShell.ShellExecuteW};
};
std::optional<ShellPatches> g_shellPatches;

// Kept apart from the shell patches, so a test can make up the window station without catching
// launches, and the other way round.
struct StationPatches {
  ImportPatch<decltype(::GetUserObjectInformationW)> GetUserObjectInformationW{
      "GetUserObjectInformationW", &MadeUpGetUserObjectInformationW, g_realShell.GetUserObjectInformationW};
};
std::optional<StationPatches> g_stationPatches;

}  // namespace

ShellLaunchLog::ShellLaunchLog() {
  // Cleared at the start and not at the end, so each log begins empty whatever the one before it
  // left.
  g_launches.clear();
  g_shellPatches.emplace();
}

ShellLaunchLog::~ShellLaunchLog() { g_shellPatches.reset(); }

std::vector<ShellLaunch> ShellLaunchLog::Launches() const { return g_launches; }

// The flags are set before the patch goes in, so the first question already gets the made-up
// answer. An empty value makes the question fail with an access error.
MadeUpWindowStationFlags::MadeUpWindowStationFlags(std::optional<DWORD> flags) {
  g_stationFlags = flags;
  g_stationPatches.emplace();
}

MadeUpWindowStationFlags::~MadeUpWindowStationFlags() { g_stationPatches.reset(); }

}  // namespace quiven::win32test

namespace quiven::win32test {
namespace {

struct LinkFunctions {
  decltype(&::CreateFileW) CreateFileW = nullptr;
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = nullptr;
  decltype(&::GetFileAttributesW) GetFileAttributesW = nullptr;
};
LinkFunctions g_realLink;

// An ordinary file that is to pass for a link: its real identity, and the path to open in its
// place.
struct MadeUpLinkIds {
  FileId Link;
  std::wstring Target;
};
std::vector<MadeUpLinkIds> g_links;

// Uses the saved real function, because GetFileInformationByHandle is itself replaced by a
// function that calls this one.
const MadeUpLinkIds* MadeUpLinkOf(HANDLE file) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!g_realLink.GetFileInformationByHandle(file, &info)) return nullptr;
  const FileId id{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
  for (const MadeUpLinkIds& link : g_links) {
    if (link.Link == id) return &link;
  }
  return nullptr;
}

// Opens the path first and asks afterwards which file that was, so a link is recognised under any
// name that leads to it. A failed open, an open of the link as itself and a file that is no link
// are all returned as they are.
HANDLE WINAPI MadeUpLinkCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                    DWORD disposition, DWORD flags, HANDLE templateFile) {
  const HANDLE opened = g_realLink.CreateFileW(path, access, share, security, disposition, flags, templateFile);
  if (opened == INVALID_HANDLE_VALUE || (flags & FILE_FLAG_OPEN_REPARSE_POINT) != 0) return opened;
  const MadeUpLinkIds* link = MadeUpLinkOf(opened);
  if (link == nullptr) return opened;
  // Followed, as Windows follows a symbolic link that is not opened as itself.
  CloseHandle(opened);
  // Goes to the real function, so a target that is itself one of the made-up links is opened as a
  // plain file and not followed further.
  return g_realLink.CreateFileW(link->Target.c_str(), access, share, security, disposition, flags, templateFile);
}

// Marks a handle as a reparse point only where it is open on the link file itself. A handle that
// was followed belongs to the target and shows the target's attributes.
BOOL WINAPI MadeUpLinkGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const bool isLink = MadeUpLinkOf(file) != nullptr;
  const BOOL result = g_realLink.GetFileInformationByHandle(file, info);
  if (result && isLink) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return result;
}

DWORD WINAPI MadeUpLinkGetFileAttributesW(LPCWSTR path) {
  const DWORD attributes = g_realLink.GetFileAttributesW(path);
  if (attributes == INVALID_FILE_ATTRIBUTES) return attributes;
  // Saved because the identity lookup that follows may change the last error, while the attribute
  // query before it succeeded.
  const DWORD error = GetLastError();
  const std::optional<FileId> id = KernelFileIdOf(path, FILE_FLAG_OPEN_REPARSE_POINT);
  const bool isLink = id && std::any_of(g_links.begin(), g_links.end(),
                                        [&](const MadeUpLinkIds& link) { return link.Link == *id; });
  SetLastError(error);
  return isLink ? attributes | FILE_ATTRIBUTE_REPARSE_POINT : attributes;
}

struct LinkPatches {
  ImportPatch<decltype(::CreateFileW)> CreateFileW{"CreateFileW", &MadeUpLinkCreateFileW, g_realLink.CreateFileW};
  ImportPatch<decltype(::GetFileInformationByHandle)> GetFileInformationByHandle{
      "GetFileInformationByHandle", &MadeUpLinkGetFileInformationByHandle, g_realLink.GetFileInformationByHandle};
  ImportPatch<decltype(::GetFileAttributesW)> GetFileAttributesW{"GetFileAttributesW", &MadeUpLinkGetFileAttributesW,
                                                                 g_realLink.GetFileAttributesW};
};
std::optional<LinkPatches> g_linkPatches;

}  // namespace

MadeUpSymbolicLinks::MadeUpSymbolicLinks(const std::vector<MadeUpLink>& links) {
  g_links.clear();
  for (const MadeUpLink& link : links) {
    // Read before the link patches are installed, so each identity is that of the file at the
    // link's own path and not of the target.
    const std::optional<FileId> id = FileIdOf(link.Link);
    if (!id) throw std::runtime_error("no such file to make a link of");
    g_links.push_back({*id, link.Target});
  }
  g_linkPatches.emplace();
}

MadeUpSymbolicLinks::~MadeUpSymbolicLinks() {
  g_linkPatches.reset();
  g_links.clear();
}

}  // namespace quiven::win32test

namespace quiven::win32test {
namespace {

decltype(&::ProcessIdToSessionId) g_realProcessIdToSessionId = nullptr;
// Process ids with the session each is to report; an empty session stands for a process that may
// not be asked.
std::vector<std::pair<DWORD, std::optional<DWORD>>> g_sessions;

// The first entry for an id decides. Ids that are not listed get the system's answer, so a test
// names only the processes it cares about.
BOOL WINAPI MadeUpProcessIdToSessionId(DWORD processId, DWORD* session) {
  for (const auto& [id, madeUp] : g_sessions) {
    if (id != processId) continue;
    if (!madeUp) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    *session = *madeUp;
    return TRUE;
  }
  return g_realProcessIdToSessionId(processId, session);
}

std::optional<ImportPatch<decltype(::ProcessIdToSessionId)>> g_sessionPatch;

}  // namespace

MadeUpSessions::MadeUpSessions(const std::vector<std::pair<DWORD, std::optional<DWORD>>>& sessions) {
  // Copied, so the caller's list may be a temporary, as a braced list in a test is.
  g_sessions = sessions;
  g_sessionPatch.emplace("ProcessIdToSessionId", &MadeUpProcessIdToSessionId, g_realProcessIdToSessionId);
}

MadeUpSessions::~MadeUpSessions() {
  g_sessionPatch.reset();
  g_sessions.clear();
}

namespace {

// --- ClockSetBack -------------------------------------------------------------------------------------------------

decltype(&::GetSystemTimeAsFileTime) g_realGetSystemTimeAsFileTime = nullptr;
// In units of 100 ns, as FILETIME counts.
std::uint64_t g_clockEarly = 0;

void WINAPI EarlyGetSystemTimeAsFileTime(LPFILETIME time) {
  g_realGetSystemTimeAsFileTime(time);
  // The halves are joined before subtracting, so that a borrow carries from the low half to the
  // high one. With a high part of 1, a low part of 0 and one second to go back, the result is 0
  // and 4,284,967,296.
  const std::uint64_t now = ((static_cast<std::uint64_t>(time->dwHighDateTime) << 32) | time->dwLowDateTime) -
                            g_clockEarly;
  time->dwLowDateTime = static_cast<DWORD>(now);
  time->dwHighDateTime = static_cast<DWORD>(now >> 32);
}

std::optional<ImportPatch<decltype(::GetSystemTimeAsFileTime)>> g_clockPatch;

}  // namespace

ClockSetBack::ClockSetBack(std::chrono::seconds early) {
  // One second is ten million units of 100 ns, so an hour becomes 36,000,000,000. Set before the
  // patch goes in, so no call sees an old offset. The clock still runs on; it is only behind by a
  // fixed amount.
  g_clockEarly = static_cast<std::uint64_t>(early.count()) * 10'000'000U;
  g_clockPatch.emplace("GetSystemTimeAsFileTime", &EarlyGetSystemTimeAsFileTime, g_realGetSystemTimeAsFileTime);
}

ClockSetBack::~ClockSetBack() { g_clockPatch.reset(); }

namespace {

// --- MadeUpReparsePoints ---------------------------------------------------------------------------------------

struct ReparseFunctions {
  decltype(&::GetFileInformationByHandle) GetFileInformationByHandle = nullptr;
  decltype(&::GetFileInformationByHandleEx) GetFileInformationByHandleEx = nullptr;
};
ReparseFunctions g_realReparse;
std::vector<std::pair<FileId, DWORD>> g_reparsePoints;

// Compares identities, so the tag belongs to the file and not to one of its names. An empty result
// means either that the file is not listed or that its identity could not be read; both leave the
// answer to the system.
std::optional<DWORD> MadeUpTagOf(HANDLE file) {
  const std::optional<FileId> id = KernelFileIdOf(file);
  if (!id) return std::nullopt;
  for (const auto& [point, tag] : g_reparsePoints) {
    if (point == *id) return tag;
  }
  return std::nullopt;
}

// Adds the reparse attribute to the real answer and leaves the rest, the identity included, as the
// system gave it. The lookup comes first, so that it cannot disturb the last error of the real
// call.
BOOL WINAPI MadeUpReparseGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  const bool isPoint = MadeUpTagOf(file).has_value();
  const BOOL result = g_realReparse.GetFileInformationByHandle(file, info);
  if (result && isPoint) info->dwFileAttributes |= FILE_ATTRIBUTE_REPARSE_POINT;
  return result;
}

BOOL WINAPI MadeUpReparseGetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID buffer,
                                                      DWORD size) {
  // Other classes skip the lookup and go straight to the system.
  const std::optional<DWORD> tag = kind == FileAttributeTagInfo ? MadeUpTagOf(file) : std::nullopt;
  if (!tag) return g_realReparse.GetFileInformationByHandleEx(file, kind, buffer, size);
  if (buffer == nullptr || size < sizeof(FILE_ATTRIBUTE_TAG_INFO)) {
    SetLastError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!g_realReparse.GetFileInformationByHandle(file, &info)) return FALSE;
  FILE_ATTRIBUTE_TAG_INFO answer{};
  // Built from the file's real attributes plus the same bit that the replaced
  // GetFileInformationByHandle adds, so both ways of asking agree.
  answer.FileAttributes = info.dwFileAttributes | FILE_ATTRIBUTE_REPARSE_POINT;
  answer.ReparseTag = *tag;
  std::memcpy(buffer, &answer, sizeof answer);
  return TRUE;
}

struct ReparsePatches {
  ImportPatch<decltype(::GetFileInformationByHandle)> GetFileInformationByHandle{
      "GetFileInformationByHandle", &MadeUpReparseGetFileInformationByHandle,
      g_realReparse.GetFileInformationByHandle};
  ImportPatch<decltype(::GetFileInformationByHandleEx)> GetFileInformationByHandleEx{
      "GetFileInformationByHandleEx", &MadeUpReparseGetFileInformationByHandleEx,
      g_realReparse.GetFileInformationByHandleEx};
};
std::optional<ReparsePatches> g_reparsePatches;

// --- MadeUpDeleteRefusals --------------------------------------------------------------------------------------

decltype(&::CreateFileW) g_realRefusingCreateFileW = nullptr;
std::vector<FileId> g_refusedDeletes;

HANDLE WINAPI RefusingCreateFileW(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
  // GENERIC_ALL includes the right to delete, so it is refused as well. Opens that ask only for
  // reading or writing go through, so a file can be readable and still refuse deletion.
  if ((access & (DELETE | GENERIC_ALL)) != 0) {
    const DWORD error = GetLastError();
    // The caller's own flag is passed on, so the identity is that of a link or of its target,
    // whichever this open would reach. A path that leads to no file gives no identity, and the
    // real call then reports the error.
    const std::optional<FileId> id = KernelFileIdOf(path, flags & FILE_FLAG_OPEN_REPARSE_POINT);
    if (id && std::find(g_refusedDeletes.begin(), g_refusedDeletes.end(), *id) != g_refusedDeletes.end()) {
      SetLastError(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    // Puts back what the lookup may have changed, so the real call starts from the caller's last
    // error.
    SetLastError(error);
  }
  return g_realRefusingCreateFileW(path, access, share, security, disposition, flags, templateFile);
}

struct RefusalPatches {
  ImportPatch<decltype(::CreateFileW)> CreateFileW{"CreateFileW", &RefusingCreateFileW, g_realRefusingCreateFileW};
};
std::optional<RefusalPatches> g_refusalPatches;

// --- MadeUpAttributeErrors -------------------------------------------------------------------------------------

decltype(&::GetFileAttributesW) g_realAttributesW = nullptr;
std::vector<MadeUpAttributeError> g_attributeErrors;

// The path without the extended-length prefix: "\\?\C:\x" as "C:\x", "\\?\UNC\server\x" as "\\server\x".
std::wstring WithoutExtendedPrefix(std::wstring_view path) {
  // Tested first, since the shorter prefix below matches these paths too and would turn
  // "\\?\UNC\server\x" into "UNC\server\x".
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\\\" + std::wstring(path.substr(8));
  if (path.starts_with(L"\\\\?\\")) return std::wstring(path.substr(4));
  return std::wstring(path);
}

// Works on the text of the path and not on the file's identity, so an error can be made up for a
// path where nothing exists. The first matching entry decides, and a null path goes to the system.
DWORD WINAPI MadeUpGetFileAttributesW(LPCWSTR path) {
  if (path != nullptr) {
    const std::wstring handed = WithoutExtendedPrefix(path);
    for (const MadeUpAttributeError& made : g_attributeErrors) {
      // Both sides lose the prefix and case is ignored, so "\\?\C:\Dir\x" in the list matches a
      // question about "c:\dir\X".
      if (_wcsicmp(WithoutExtendedPrefix(made.Path).c_str(), handed.c_str()) == 0) {
        SetLastError(made.Error);
        return INVALID_FILE_ATTRIBUTES;
      }
    }
  }
  return g_realAttributesW(path);
}

struct AttributePatches {
  ImportPatch<decltype(::GetFileAttributesW)> GetFileAttributesW{"GetFileAttributesW", &MadeUpGetFileAttributesW,
                                                                 g_realAttributesW};
};
std::optional<AttributePatches> g_attributePatches;

// --- ScannerAtTheCopy and MadeUpCopyError ----------------------------------------------------------------------

decltype(&::CopyFileW) g_realCopyFileW = nullptr;
ScannerAtTheCopy::Hold g_scannerHold = ScannerAtTheCopy::Hold::UntilLetGo;
// Handles kept open past the copy; while one is here, its file cannot be opened for reading,
// writing or deleting by others.
std::vector<ScopedHandle> g_scannerHandles;
std::optional<FileId> g_scanned;
DWORD g_copyError = 0;

// Opens the target before the copy runs, so it takes effect only where the target exists already.
// The handle shares nothing, so the real copy cannot open that file for writing while it is held.
// Depending on the hold, the handle is closed right after the copy or kept until LetGo.
BOOL WINAPI ScannedCopyFileW(LPCWSTR from, LPCWSTR to, BOOL failIfExists) {
  static auto* const open = KernelFunction<decltype(::CreateFileW)>("CreateFileW");
  // As a scanner opens a fresh file: to read it, sharing nothing.
  ScopedHandle scanner(open(to, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  // Empty when the target could not be opened, so a test can tell whether a file was really held.
  g_scanned = scanner.IsValid() ? KernelFileIdOf(scanner.Get()) : std::nullopt;
  const BOOL result = g_realCopyFileW(from, to, failIfExists);
  // Saved at once, since moving or closing the handle below could change what the copy reported.
  const DWORD error = GetLastError();
  if (g_scannerHold == ScannerAtTheCopy::Hold::UntilLetGo && scanner.IsValid()) {
    g_scannerHandles.push_back(std::move(scanner));
  }
  // Has nothing left to close if the handle was moved to the list; otherwise the hold ends here,
  // after the copy.
  scanner.Close();
  SetLastError(error);
  return result;
}

// Touches no file: neither source nor target is looked at, and each copy fails with the chosen
// error.
BOOL WINAPI FailingCopyFileW(LPCWSTR, LPCWSTR, BOOL) {
  SetLastError(g_copyError);
  return FALSE;
}

struct ScannerPatches {
  ImportPatch<decltype(::CopyFileW)> CopyFileW{"CopyFileW", &ScannedCopyFileW, g_realCopyFileW};
};
std::optional<ScannerPatches> g_scannerPatches;

struct CopyErrorPatches {
  ImportPatch<decltype(::CopyFileW)> CopyFileW{"CopyFileW", &FailingCopyFileW, g_realCopyFileW};
};
std::optional<CopyErrorPatches> g_copyErrorPatches;

decltype(&::CreateHardLinkW) g_realCreateHardLinkW = nullptr;
DWORD g_hardLinkError = 0;
int g_hardLinksRefused = 0;

// Creates no link and counts the attempt, so a test can check that the code tried a hard link
// before it turned to something else.
BOOL WINAPI RefusingCreateHardLinkW(LPCWSTR, LPCWSTR, LPSECURITY_ATTRIBUTES) {
  ++g_hardLinksRefused;
  SetLastError(g_hardLinkError);
  return FALSE;
}

struct HardLinkPatches {
  ImportPatch<decltype(::CreateHardLinkW)> CreateHardLinkW{"CreateHardLinkW", &RefusingCreateHardLinkW,
                                                           g_realCreateHardLinkW};
};
std::optional<HardLinkPatches> g_hardLinkPatches;

}  // namespace

MadeUpReparsePoints::MadeUpReparsePoints(const std::vector<MadeUpReparsePoint>& files) {
  g_reparsePoints.clear();
  for (const MadeUpReparsePoint& file : files) {
    // Asks about the file at the path itself, without following it if it is a real link, and does
    // so before the reparse patches are in.
    const std::optional<FileId> id = KernelFileIdOf(file.File.c_str(), FILE_FLAG_OPEN_REPARSE_POINT);
    if (!id) throw std::runtime_error("no such file to make a reparse point of");
    g_reparsePoints.emplace_back(*id, file.Tag);
  }
  g_reparsePatches.emplace();
}

MadeUpReparsePoints::~MadeUpReparsePoints() {
  g_reparsePatches.reset();
  g_reparsePoints.clear();
}

MadeUpDeleteRefusals::MadeUpDeleteRefusals(const std::vector<std::wstring>& files) {
  g_refusedDeletes.clear();
  for (const std::wstring& file : files) {
    // The identity is kept instead of the path, so the refusal also holds when the file is opened
    // under another spelling or after a rename on the same volume.
    const std::optional<FileId> id = KernelFileIdOf(file.c_str(), FILE_FLAG_OPEN_REPARSE_POINT);
    if (!id) throw std::runtime_error("no such file to refuse deleting");
    g_refusedDeletes.push_back(*id);
  }
  g_refusalPatches.emplace();
}

MadeUpDeleteRefusals::~MadeUpDeleteRefusals() {
  g_refusalPatches.reset();
  g_refusedDeletes.clear();
}

// Nothing is looked up or opened here, so the paths need not exist and an unknown one does not
// throw.
MadeUpAttributeErrors::MadeUpAttributeErrors(const std::vector<MadeUpAttributeError>& paths) {
  g_attributeErrors = paths;
  g_attributePatches.emplace();
}

MadeUpAttributeErrors::~MadeUpAttributeErrors() {
  g_attributePatches.reset();
  g_attributeErrors.clear();
}

ScannerAtTheCopy::ScannerAtTheCopy(Hold hold) {
  g_scannerHold = hold;
  g_scanned.reset();
  g_scannerPatches.emplace();
}

ScannerAtTheCopy::~ScannerAtTheCopy() {
  g_scannerPatches.reset();
  // Comes after the patch is out, so no further copy can add a handle; files still held are
  // released for the removal of the test's folder.
  LetGo();
}

// Tells which file the latest copy found at its target. The answer stays after LetGo and after a
// hold that ended with the copy, so it does not say that the file is held now.
std::optional<FileId> ScannerAtTheCopy::Held() const { return g_scanned; }

// Dropping the owners closes the handles, after which a repeated copy can open the file.
void ScannerAtTheCopy::LetGo() { g_scannerHandles.clear(); }

MadeUpCopyError::MadeUpCopyError(DWORD error) {
  g_copyError = error;
  g_copyErrorPatches.emplace();
}

MadeUpCopyError::~MadeUpCopyError() { g_copyErrorPatches.reset(); }

MadeUpHardLinkRefusal::MadeUpHardLinkRefusal(DWORD error) {
  g_hardLinkError = error;
  // Starts from zero for each object, so attempts from an earlier test are not counted.
  g_hardLinksRefused = 0;
  g_hardLinkPatches.emplace();
}

MadeUpHardLinkRefusal::~MadeUpHardLinkRefusal() { g_hardLinkPatches.reset(); }

int MadeUpHardLinkRefusal::Refused() const { return g_hardLinksRefused; }

}  // namespace quiven::win32test
