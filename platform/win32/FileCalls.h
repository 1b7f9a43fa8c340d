#pragma once
// What the rooms of the Windows platform share on the way to a file call: how a path is judged and handed over,
// how a file is opened only to be asked about, and how its answers are read. Internal to platform/win32.

#include <windows.h>

#include <cstddef>
#include <optional>
#include <string>

#include "platform/Platform.h"
#include "platform/win32/ScopedHandle.h"

namespace quiven::win32 {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "our UTF-16 strings are handed to the API as wchar_t");

inline constexpr DWORD ShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A file is read in pieces of this size: large enough that the calls cost nothing beside what is done with what
// they bring, small enough that the buffer is nothing beside the program, whatever the file's size.
inline constexpr DWORD ReadPieceSize = 64U << 10;

inline const wchar_t* Wide(const std::u16string& text) { return reinterpret_cast<const wchar_t*>(text.c_str()); }
inline std::u16string FromWide(const wchar_t* text, std::size_t length) {
  return std::u16string(reinterpret_cast<const char16_t*>(text), length);
}

// Why a path must not reach any call, or Success: a NUL inside it (the call would stop there and name another
// file: for "App.exe<NUL>.bak", App.exe), or more units than Windows opens, which is refused here rather than left
// to the system, because resolving it would first take its "." and ".." out and might find another file in what
// is left.
WinError PathRefusal(const std::u16string& path);

// The path as Windows resolves it (GetFullPathNameW), a literal one ("\\?\", "\??\") as it stands; empty when it
// cannot be resolved.
std::u16string ResolveFullPath(const std::u16string& path);

// The one gate between our paths and the file calls. The path is resolved here as Windows would resolve it and
// handed over in extended-length form, so that the old limit of 260 characters binds neither a target nor its
// temporary copy; the file reached is the one the written path names. A path that cannot be resolved goes as
// written, and Windows says what is wrong with it. Nothing for a path that PathRefusal refuses.
std::optional<std::u16string> FilePath(const std::u16string& path);

// The file or folder at `path`, opened with no access rights: neither a lock held by another program nor a
// read-only file stands in the way of asking about it. A link is followed unless `flags` say otherwise.
ScopedHandle OpenToAsk(const wchar_t* path, DWORD flags = 0);

std::optional<BY_HANDLE_FILE_INFORMATION> FileInformation(HANDLE file);

// The path by which the system reaches an open file or folder, every link on the way followed, as the file
// system spells it: "\\?\C:\..." on a drive, "\\?\UNC\server\share\..." on a share (a mapped drive letter
// included). Nothing where the system will not tell it: a volume without a drive letter, a part of the way that
// this user may not read (error 5), a share that refuses the question.
std::optional<std::u16string> FinalPathOf(HANDLE file);

// The longest finite wait that WaitForSingleObject and Sleep take, for a span in milliseconds.
DWORD ClampToWaitMilliseconds(long long milliseconds);

}  // namespace quiven::win32
