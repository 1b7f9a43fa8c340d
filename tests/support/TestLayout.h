#pragma once
// Where a Windows test program finds the programs it runs: at run time, from its own folder, never from a path
// written in at build time. The build tree and the test kit have one layout (cmake/test-kit.cmake):
//   <root>\Quiven.exe                   the program under test (in the kit, the very file the release ships)
//   <root>\helpers\                     the stand-in application and the other helper programs
//   <root>\samples\Quiven.lst.sample    the sample instruction file of the release archive
//   <root>\tests\<suite>\<program>.exe  the test programs, each beside the folders it works in
// The root is the nearest folder above the test program that holds both Quiven.exe and helpers\, so the same
// program runs from the build tree under ctest and from wherever the kit was unpacked.

#include <string>
#include <string_view>

namespace quiven::testsupport {

// The folder of the running program, without a trailing backslash.
const std::wstring& ProgramFolder();
// The folder that holds Quiven.exe and helpers\; empty (and said once on stderr) where there is none.
const std::wstring& TestRoot();
// Quiven.exe of this build.
std::wstring QuivenExe();
// A helper program (or DLL) of this build by its file name, such as L"StandInV1.exe".
std::wstring HelperFile(std::wstring_view fileName);
// A file of the root by its path there, such as L"samples\\Quiven.lst.sample".
std::wstring RootFile(std::wstring_view relativePath);

}  // namespace quiven::testsupport
