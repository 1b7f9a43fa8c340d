#pragma once
// What the Windows tests and the kit's runner need to know of the system they run on: which Windows (or Wine), on
// which machine, with which rights, on which file system, and which drives it has. Where Windows and Wine answer one
// call differently, or one Windows otherwise than another, a test asks here which answer to assert, so a run on
// Windows checks what we predict of Windows and a run under Wine what Wine does.

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/WindowsTestSupport.h"

namespace quiven::testsupport {

struct WindowsVersion {
  DWORD Major = 0;
  DWORD Minor = 0;
  DWORD Build = 0;
  std::wstring ServicePack;
};
// The version the system says it is (RtlGetVersion, which no compatibility shim bends; GetVersionEx answers a
// program without a manifest entry for the newest Windows with an older one). Under Wine: the Windows it plays.
WindowsVersion RunningWindows();
// Windows 10 1709 (build 16299) and later: the rename with POSIX semantics (FileRenameInfoEx) exists.
constexpr DWORD kWindows10Build1709 = 16299;

// The machine's processor as Windows names it ("x64", "x86", "ARM64"), whatever this program was built for.
std::wstring MachineArchitecture();
// What this program was built for: "x64" or "x86".
std::wstring ProgramArchitecture();
// A 64-bit Windows (where a 32-bit program runs under WoW64 and System32 is redirected for it).
bool Is64BitWindows();

struct Rights {
  bool Administrator = false;  // a member of the Administrators group, elevated or not
  bool Elevated = false;       // the token has the group's rights now (not filtered by UAC)
};
Rights RightsOfThisProcess();

// The file system of the volume that holds `path` ("NTFS", "ReFS", "FAT32", "exFAT"...); empty when not told.
std::wstring FileSystemOf(const std::wstring& path);

// Whether a rename with POSIX semantics (FileRenameInfoEx, replacing a target that is open with delete sharing)
// works for a file at `path`: on Windows 10 1709 and later on NTFS it does; an older Windows and FAT answer 87,
// 1607 answers 1, ReFS and some shares 50. Wine 8 knows no such rename (87).
bool RenameWithPosixSemanticsWorks(const std::wstring& path);

// Whether the process's window station is one that a user sees (WSF_VISIBLE): a logged-on user's desktop, not a
// service's or a scheduled task's that runs whether the user is logged on or not. Quiven shows no box where no one
// could see it, so the tests of its boxes need one. Never in session 0, which nobody has seen since Vista.
bool WindowStationIsVisible();
// Why the tests that run Quiven skip where the window station is not visible.
inline constexpr const char* kNoOneSeesBoxes =
    "no one can see boxes in this window station (a service's, or a task's that runs whether the user is logged on "
    "or not): Quiven shows none here, and these tests answer its boxes as a user would; run the kit from a "
    "logged-on user's desktop";

// Under ctest on Linux the Wine runner makes what only our Wine set-up can (a drive of each kind declared in the
// prefix's registry, a network share), and says so to every test (QUIVEN_WINE_FIXTURES). A test that needs such
// a thing and finds none fails there; elsewhere (the test kit on Windows, or under a plain Wine) it looks for the
// real thing and skips, with its reason, where the machine has none.
bool WineFixturesPromised();

// The drive roots ("N:") of one kind (DRIVE_REMOTE, DRIVE_CDROM, ...), as GetLogicalDriveStringsW lists them.
std::vector<std::wstring> DrivesOfKind(UINT kind);

}  // namespace quiven::testsupport
