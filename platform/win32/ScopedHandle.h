#pragma once
// Ownership of one kernel handle. Toolhelp snapshots and CreateFileW report failure with INVALID_HANDLE_VALUE,
// OpenProcess with nullptr: both count as "no handle", so callers never have to remember which is which.

#include <windows.h>

#include <utility>

namespace quiven {

class ScopedHandle {
 public:
  ScopedHandle() noexcept = default;
  explicit ScopedHandle(HANDLE handle) noexcept { Set(handle); }
  ~ScopedHandle() { Close(); }

  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Take()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = other.Take();
    }
    return *this;
  }

  static bool IsUsable(HANDLE handle) noexcept { return handle != nullptr && handle != INVALID_HANDLE_VALUE; }

  bool IsValid() const noexcept { return IsUsable(handle_); }
  HANDLE Get() const noexcept { return handle_; }

  // Gives up ownership without closing: the caller owns the handle now.
  [[nodiscard]] HANDLE Take() noexcept { return std::exchange(handle_, nullptr); }

  // Takes ownership of `handle`. The caller usually still wants GetLastError of the call that produced it, so
  // closing the previous handle must not disturb it. The handle owned already is kept as it is, open: closing it
  // would leave this owner holding a closed handle, which a later close would close again.
  void Set(HANDLE handle) noexcept {
    if (IsUsable(handle) && handle == handle_) return;
    const DWORD lastError = GetLastError();
    Close();
    handle_ = IsUsable(handle) ? handle : nullptr;
    SetLastError(lastError);
  }

  void Close() noexcept {
    if (IsValid()) {
      CloseHandle(handle_);
    }
    handle_ = nullptr;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace quiven
