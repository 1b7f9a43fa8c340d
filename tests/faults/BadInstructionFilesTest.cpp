// Instruction files that no caller should write, given to the real Quiven.exe: it must end by itself, consume
// the file and touch nothing that the file did not ask for. A canary file and a running canary program share the
// folder; both must come through.

#include <windows.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "FaultSupport.h"

namespace quiven::faults {
namespace {

struct BadFile {
  const char* Name;
  // Writes the instruction file; gets the folder's Windows path (with its trailing backslash).
  void (*Write)(const std::wstring& instructionFile, const std::wstring& folder);
  DWORD ExitCode;
};

std::string Ascii(const std::wstring& text) { return std::string(text.begin(), text.end()); }

// A file of `size` bytes that begins with `head` and ends with `tail`, zeros between: sparse, so that the disk holds
// only its ends however large it is.
void WriteSparse(const std::wstring& path, std::string_view head, std::uint64_t size, std::string_view tail) {
  ScopedHandle file(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  ASSERT_TRUE(file.IsValid()) << "error " << GetLastError();
  DWORD ignored = 0;
  // Marked sparse where the file system knows the flag; on Wine's Unix files a gap written over is a hole anyway.
  DeviceIoControl(file.Get(), FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &ignored, nullptr);
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(file.Get(), head.data(), static_cast<DWORD>(head.size()), &written, nullptr));
  LARGE_INTEGER tailAt{};
  tailAt.QuadPart = static_cast<LONGLONG>(size - tail.size());
  ASSERT_TRUE(SetFilePointerEx(file.Get(), tailAt, nullptr, FILE_BEGIN));
  ASSERT_TRUE(WriteFile(file.Get(), tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr));
  LARGE_INTEGER end{};
  ASSERT_TRUE(GetFileSizeEx(file.Get(), &end));
  ASSERT_EQ(static_cast<std::uint64_t>(end.QuadPart), size);
}

const BadFile kBadFiles[] = {
    {"Empty", [](const std::wstring& file, const std::wstring&) { WriteBytes(file, ""); }, 0},
    // About 110 MB that say nothing: the reader must neither give up nor take too long over it.
    {"TwoMillionIgnoredLines",
     [](const std::wstring& file, const std::wstring&) {
       const std::string line = "; this line says nothing to the updater, only fills.\r\n";
       std::string block;
       for (int i = 0; i < 10000; ++i) block += line;
       ScopedHandle out(CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
       ASSERT_TRUE(out.IsValid());
       for (int i = 0; i < 200; ++i) {
         DWORD written = 0;
         ASSERT_TRUE(WriteFile(out.Get(), block.data(), static_cast<DWORD>(block.size()), &written, nullptr));
       }
     },
     0},
    // With this seed the bytes hold flag lines but no path line, so nothing is asked.
    {"RandomBytes", [](const std::wstring& file, const std::wstring&) { WriteBytes(file, Blob(200 * 1024, 20261215)); },
     0},
    // The API would end a path at its NUL, and the target "unasked.txt<NUL>.old" would become a file unasked.txt
    // that nobody named. The source exists (the updater itself), so only the path's NUL stands in the way. A NUL
    // is a character like any other: at position 2 it is no V, so no notice waits for a user.
    {"NulInsideLines",
     [](const std::wstring& file, const std::wstring& folder) {
       using namespace std::string_literals;
       WriteBytes(file, "[DE]"s + Ascii(folder) + "unasked.txt\0.old\r\n"s + "[OR]"s + Ascii(folder) +
                            "Quiven.exe\r\n"s + "x\0V\r\n"s);
     },
     1},
    // Half a UTF-16 unit at the end: the last byte is dropped, the lines before it still count. The source is
    // missing, so the canary named as target stays.
    {"Utf16OddLength",
     [](const std::wstring& file, const std::wstring& folder) {
       const std::wstring text = L"[OR]" + folder + L"missing.exe\r\n[DE]" + folder + L"canary.txt\r\n";
       std::string bytes = "\xFF\xFE";
       for (const wchar_t unit : text) {
         bytes += static_cast<char>(unit & 0xFF);
         bytes += static_cast<char>(unit >> 8);
       }
       WriteBytes(file, bytes + "A");
     },
     1},
    // Overlong forms, an encoded surrogate, a five-byte form, stray continuation bytes and a cut sequence at
    // the end; between them, lines that only look like path lines once the bad bytes are dropped.
    {"Utf8MarkThenInvalid",
     [](const std::wstring& file, const std::wstring& folder) {
       WriteBytes(file, "\xEF\xBB\xBF[\xC0\xAFOR]" + Ascii(folder) + "Quiven.exe\r\n[D\xED\xA0\x80" "E]" +
                            Ascii(folder) + "canary.txt\r\n\x80\xBF\xF8\x88\x80\x80\x80\r\n[K]\xE2\x82");
     },
     0},
    // A path line of 1 MB, far beyond any path the system accepts, for a source that exists: every call on it
    // must fail cleanly and leave the folder as it was.
    {"OneLineOfOneMegabyte",
     [](const std::wstring& file, const std::wstring& folder) {
       WriteBytes(file, "[OR]" + Ascii(folder) + "Quiven.exe\r\n[DE]" + Ascii(folder) + std::string(1 << 20, 'a'));
     },
     1},
    // More than a 32-bit process can hold at all, and past 2 GiB, where a signed 32-bit size (the lengths that
    // Windows' text calls take) wraps: one path line of 2 GiB (NULs from position 5 on, then a name), beside flags
    // that need a source to do anything. Read as it streams, it takes no more memory than a short file, and the
    // path it names is too long for any call. The source comes only after the 2 GiB, and is missing: a reader that
    // wrapped its size (or stopped early) would not see it and end with 0, not 1. Not 4 GiB: the updater reads
    // every byte, and twice the bytes took more than the bound with a second test run beside it.
    {"TwoGigabytePathLine",
     [](const std::wstring& file, const std::wstring& folder) {
       WriteSparse(file, "[K]\r\n[DE]" + Ascii(folder), (2ULL << 30) + (1ULL << 20),
                   "\\canary.txt\r\n[V]\r\n[OR]" + Ascii(folder) + "missing.exe\r\n");
     },
     1},
};

// Names the case in the test's name instead of its bytes.
void PrintTo(const BadFile& file, std::ostream* out) { *out << file.Name; }

class BadInstructionFileTest : public QuivenFolderTest, public ::testing::WithParamInterface<BadFile> {};

TEST_P(BadInstructionFileTest, EndsAndTouchesNothing) {
  const std::string canaryBytes = Blob(4096, 7);
  WriteBytes(PathOf(L"canary.txt"), canaryBytes);
  const std::wstring canaryProgram = UniqueName(L"Canary.exe");
  RunningStandIn canary(PathOf(canaryProgram), Folder());
  GetParam().Write(PathOf(L"Quiven.lst"), Folder());
  ASSERT_FALSE(HasFatalFailure());

  // Generous: the 2 GiB file on a machine shared with other work.
  const RunResult run = RunQuiven(240s);
  const bool consumed = InstructionsConsumed();
  // Should Quiven not consume the file, the gigabytes of the large case must not stay behind.
  if (!consumed) DeleteFileW(PathOf(L"Quiven.lst").c_str());
  EXPECT_TRUE(run.EndedByItself) << "still running after " << run.Took.count() << " ms "
                                 << Utf8(run.WindowsLeftOpen);
  EXPECT_EQ(run.ExitCode, GetParam().ExitCode);
  EXPECT_TRUE(consumed);
  EXPECT_EQ(ReadBytes(PathOf(L"canary.txt")), canaryBytes) << "the canary file changed";
  EXPECT_TRUE(canary.StillRunning()) << "the canary program was ended";
  EXPECT_EQ(NamesIn(Folder()),
            (std::set<std::wstring>{L"Quiven.exe", L"canary.txt", canaryProgram, canaryProgram + L".starts"}));
}

INSTANTIATE_TEST_SUITE_P(Files, BadInstructionFileTest, ::testing::ValuesIn(kBadFiles),
                         [](const ::testing::TestParamInfo<BadFile>& param) { return param.param.Name; });

}  // namespace
}  // namespace quiven::faults
