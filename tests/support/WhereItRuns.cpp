/*
 * Answers each question by asking the system anew; nothing is kept between calls. Functions that
 * some systems lack are looked up by name through FindSystemFunction, and a null result leads to a
 * fallback. A failed query gives a zero, false or empty answer instead of an error, so callers
 * can't tell it from a real "no". RenameWithPosixSemanticsWorks builds on the others: it joins
 * UnderWine, RunningWindows and FileSystemOf.
 */
#include "tests/support/WhereItRuns.h"

#include <iterator>

#include "platform/win32/ScopedHandle.h"
#include "platform/win32/SystemFunction.h"

namespace quiven::testsupport {

WindowsVersion RunningWindows() {
  WindowsVersion version;
  RTL_OSVERSIONINFOEXW info{};
  // The size tells RtlGetVersion which form of the structure it may fill, so it must be set before
  // the call.
  info.dwOSVersionInfoSize = sizeof info;
  const auto rtlGetVersion = FindSystemFunction<LONG WINAPI(RTL_OSVERSIONINFOEXW*)>(L"ntdll.dll", "RtlGetVersion");
  // The function returns an NTSTATUS, where 0 is success. Otherwise the numbers stay 0, and
  // RenameWithPosixSemanticsWorks takes the system for too old.
  if (rtlGetVersion != nullptr && rtlGetVersion(&info) == 0) {
    version.Major = info.dwMajorVersion;
    version.Minor = info.dwMinorVersion;
    version.Build = info.dwBuildNumber;
    version.ServicePack = info.szCSDVersion;
  }
  return version;
}

namespace {

std::wstring NameOfMachine(USHORT machine) {
  switch (machine) {
    case IMAGE_FILE_MACHINE_AMD64: return L"x64";
    case IMAGE_FILE_MACHINE_I386: return L"x86";
    case 0xAA64: return L"ARM64";  // IMAGE_FILE_MACHINE_ARM64, newer than the headers' Vista
    case IMAGE_FILE_MACHINE_ARMNT: return L"ARM";
    // An unlisted machine keeps its number in decimal: 0x0200 becomes "machine 512".
    default: return L"machine " + std::to_wstring(machine);
  }
}

}  // namespace

std::wstring MachineArchitecture() {
  // Windows 10 1709 and later name the machine itself: an x64 program on ARM64 is told x64 by GetNativeSystemInfo.
  const auto isWow64Process2 =
      FindSystemFunction<BOOL WINAPI(HANDLE, USHORT*, USHORT*)>(L"kernel32.dll", "IsWow64Process2");
  // Receives IMAGE_FILE_MACHINE_UNKNOWN for a program outside WoW64, so only the second result can
  // name the machine.
  USHORT process = 0;
  USHORT native = 0;
  if (isWow64Process2 != nullptr && isWow64Process2(GetCurrentProcess(), &process, &native)) {
    return NameOfMachine(native);
  }
  // GetSystemInfo would tell a 32-bit program under WoW64 that the processor is x86; the native
  // call does not.
  SYSTEM_INFO info{};
  GetNativeSystemInfo(&info);
  switch (info.wProcessorArchitecture) {
    case PROCESSOR_ARCHITECTURE_AMD64: return L"x64";
    case PROCESSOR_ARCHITECTURE_INTEL: return L"x86";
    case 12: return L"ARM64";  // PROCESSOR_ARCHITECTURE_ARM64
    default: return L"processor " + std::to_wstring(info.wProcessorArchitecture);
  }
}

std::wstring ProgramArchitecture() {
  static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "a 32-bit or a 64-bit build");
  return sizeof(void*) == 8 ? L"x64" : L"x86";
}

bool Is64BitWindows() {
  // A 64-bit program runs on 64-bit Windows only; a 32-bit one has to ask whether it is under
  // WoW64.
  if (sizeof(void*) == 8) return true;
  BOOL wow64 = FALSE;
  return IsWow64Process(GetCurrentProcess(), &wow64) && wow64 != FALSE;
}

Rights RightsOfThisProcess() {
  Rights rights;
  HANDLE opened = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &opened)) return rights;
  const ScopedHandle token(opened);
  BYTE sid[SECURITY_MAX_SID_SIZE] = {};
  DWORD sidSize = sizeof sid;
  BOOL member = FALSE;
  // With a null token the check uses the caller's own, and it counts the group only where it is
  // enabled.
  if (CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sidSize) &&
      CheckTokenMembership(nullptr, sid, &member)) {
    rights.Elevated = member != FALSE;
  }
  // An administrator whose token UAC has filtered holds the group only for denying: not a member now, but an
  // administrator all the same (a prompt away from its rights).
  TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
  DWORD size = 0;
  const bool limited = GetTokenInformation(token.Get(), TokenElevationType, &type, sizeof type, &size) &&
                       type == TokenElevationTypeLimited;
  // A filtered administrator gives Elevated false and Administrator true; with UAC off the token
  // type is the default one, and membership alone makes both true.
  rights.Administrator = rights.Elevated || limited;
  return rights;
}

std::wstring FileSystemOf(const std::wstring& path) {
  // The volume's root comes back with the closing backslash that GetVolumeInformationW requires;
  // for a folder where another volume is mounted, it is that volume's root.
  wchar_t volume[MAX_PATH + 1] = {};
  if (!GetVolumePathNameW(path.c_str(), volume, static_cast<DWORD>(std::size(volume)))) return {};
  wchar_t name[MAX_PATH + 1] = {};
  if (!GetVolumeInformationW(volume, nullptr, 0, nullptr, nullptr, nullptr, name,
                             static_cast<DWORD>(std::size(name)))) {
    return {};
  }
  return name;
}

bool RenameWithPosixSemanticsWorks(const std::wstring& path) {
  if (UnderWine()) return false;
  const WindowsVersion windows = RunningWindows();
  // The build counts only within version 10: 6.1.7601 and 10.0.14393 are too old, 10.0.16299 is
  // enough.
  const bool new_enough = windows.Major > 10 || (windows.Major == 10 && windows.Build >= kWindows10Build1709);
  return new_enough && FileSystemOf(path) == L"NTFS";
}

bool WindowStationIsVisible() {
  // Nobody has seen session 0 since Windows Vista, whatever its window station says.
  DWORD session = 0;
  if (ProcessIdToSessionId(GetCurrentProcessId(), &session) && session == 0) {
    return false;
  }
  USEROBJECTFLAGS flags{};
  DWORD needed = 0;
  // This handle is borrowed from the process and must not be closed.
  const HWINSTA station = GetProcessWindowStation();
  if (station == nullptr || !GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, &needed)) {
    return false;
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

bool WineFixturesPromised() {
  wchar_t value[64] = {};
  // Unset or empty gives 0. A value too long for the buffer gives the size it needs, so it still
  // counts as set.
  return GetEnvironmentVariableW(L"QUIVEN_WINE_FIXTURES", value, static_cast<DWORD>(std::size(value))) > 0;
}

std::vector<std::wstring> DrivesOfKind(UINT kind) {
  std::vector<std::wstring> drives;
  // Each root takes four characters ("C:\" and its null), so 26 drives and the final null need 105
  // of these 109.
  wchar_t roots[27 * 4 + 1] = {};
  const DWORD length = GetLogicalDriveStringsW(static_cast<DWORD>(std::size(roots)), roots);
  if (length == 0 || length >= std::size(roots)) return drives;
  // The roots follow one another, each ended by a null, and an empty string ends the list.
  // GetDriveTypeW gets the root with its backslash; the result keeps only "N:".
  for (const wchar_t* root = roots; *root != L'\0'; root += wcslen(root) + 1) {
    if (GetDriveTypeW(root) == kind) drives.push_back(std::wstring(root, 2));
  }
  return drives;
}

}  // namespace quiven::testsupport
