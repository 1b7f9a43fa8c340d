#pragma once
// What the Windows test programs that drive real processes share: starting a program, finding the boxes and
// windows it shows and answering them as a user would, and reading and writing whole files.

#include <windows.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/win32/ScopedHandle.h"

namespace quiven::testsupport {

// Where the test runs. Under Wine (ntdll exports wine_get_version): its version, such as "8.0"; on Windows:
// nothing. Where Wine and Windows answer one call differently, a test asserts the answer of the system it runs
// on, so that a run on Windows checks what we predict of Windows.
std::optional<std::string> WineVersion();
inline bool UnderWine() { return WineVersion().has_value(); }

// For messages, and for instruction files in UTF-8.
std::string Utf8(std::wstring_view text);
// The system's text for an error, without the trailing line break.
std::wstring SystemErrorText(DWORD error);

// The user's temporary folder as GetTempPathW gives it (with its closing backslash), in its long form: TEMP may
// be written with short (8.3) names (the hosted CI runners' C:\Users\RUNNER~1\...), where paths that Windows gives
// back (full paths, a module's name) carry the long ones. As given where it cannot be read.
std::wstring TemporaryFolder();

// `path` (a full path: "C:\..." or "\\server\share\...") in its extended-length form ("\\?\C:\...") where it is
// longer than the old limit, as it is: a test's own file calls then reach what Quiven reaches on a Windows that
// does not enable long paths for programs (LongPathsEnabled), manifest or not.
std::wstring ExtendedLength(const std::wstring& path);

// A whole file (the path may be beyond the old limit); nothing when it cannot be opened. Opened with full sharing, so a test can read a file that a
// program under test still holds.
std::optional<std::string> ReadFileBytes(const std::wstring& path);
// Creates or truncates the file and writes the bytes; 0, or the error that stopped it.
DWORD WriteFileBytes(const std::wstring& path, std::string_view bytes);

struct StartedProcess {
  ScopedHandle Process;
  DWORD Id = 0;
  DWORD Error = 0;  // why it could not be started; then Process is empty
};

// Starts `program` with `folder` as its current directory, and the arguments after its quoted path.
StartedProcess StartProgram(const std::wstring& program, const std::wstring& folder,
                            std::wstring_view arguments = {});

// The top-level windows of a process: its message boxes and the others. Wine's hidden IME windows are left
// out, and with `visibleOnly` every hidden window.
struct ProcessWindows {
  std::vector<HWND> Boxes;
  std::vector<HWND> Others;
};
ProcessWindows WindowsOf(DWORD processId, bool visibleOnly);

std::wstring WindowText(HWND window);
std::wstring ClassOf(HWND window);
// The text of a message box, as the user reads it.
std::wstring BoxText(HWND box);
// Presses a box's OK button, by a message to the button: no window manager runs here, so focus and simulated
// keys are unreliable.
void PressOk(HWND box);

}  // namespace quiven::testsupport
