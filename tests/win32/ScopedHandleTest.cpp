// The handle owner: a handle is closed exactly once, by whoever owns it last.

#include "tests/win32/Win32TestSupport.h"

namespace quiven::win32test {
namespace {

bool IsOpen(HANDLE handle) {
  DWORD flags = 0;
  return GetHandleInformation(handle, &flags) != 0;
}

HANDLE NewEvent() {
  return CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// Toolhelp and CreateFileW fail with INVALID_HANDLE_VALUE, OpenProcess with nullptr: neither is a handle.
TEST(ScopedHandleTest, NeitherFailureValueIsAHandle) {
  EXPECT_FALSE(ScopedHandle(INVALID_HANDLE_VALUE).IsValid());
  EXPECT_FALSE(ScopedHandle(nullptr).IsValid());
  EXPECT_EQ(ScopedHandle(INVALID_HANDLE_VALUE).Get(), nullptr);
}

TEST(ScopedHandleTest, TheLastOwnerClosesOnce) {
  const HANDLE event = NewEvent();
  ASSERT_NE(event, nullptr);
  {
    ScopedHandle first(event);
    ScopedHandle second(std::move(first));
    EXPECT_FALSE(first.IsValid());
    ScopedHandle third;
    third = std::move(second);
    EXPECT_EQ(third.Get(), event);
    EXPECT_TRUE(IsOpen(event));
  }
  EXPECT_FALSE(IsOpen(event));

  const HANDLE kept = NewEvent();
  {
    ScopedHandle owner(kept);
    EXPECT_EQ(owner.Take(), kept);
  }
  EXPECT_TRUE(IsOpen(kept));
  CloseHandle(kept);
}

// Handed the handle it owns already, the owner keeps it open, and closes it once when it goes.
TEST(ScopedHandleTest, SetWithTheHandleItOwnsKeepsItOpen) {
  const HANDLE event = NewEvent();
  ASSERT_NE(event, nullptr);
  {
    ScopedHandle owner(event);
    SetLastError(ERROR_FILE_NOT_FOUND);
    owner.Set(event);
    EXPECT_EQ(GetLastError(), DWORD{ERROR_FILE_NOT_FOUND});
    EXPECT_EQ(owner.Get(), event);
    EXPECT_TRUE(IsOpen(event)) << "the owner closed the handle it keeps";
  }
  EXPECT_FALSE(IsOpen(event));
}

}  // namespace
}  // namespace quiven::win32test
