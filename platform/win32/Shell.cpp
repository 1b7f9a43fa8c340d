// The shell: opening the target as the user would.

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <memory>

#include "platform/win32/FileCalls.h"
#include "platform/win32/Win32Platform.h"

namespace quiven {
namespace {

// The shell reports failure as a small number of its own (hInstApp); the ones that are not Windows errors already are
// mapped to the nearest Windows error.
WinError ShellResultToError(INT_PTR result) {
  switch (result) {
    case 0:
      return ERROR_NOT_ENOUGH_MEMORY;
    case SE_ERR_SHARE:
      return ERROR_SHARING_VIOLATION;
    case SE_ERR_ASSOCINCOMPLETE:
    case SE_ERR_NOASSOC:
      return ERROR_NO_ASSOCIATION;
    case SE_ERR_DDETIMEOUT:
    case SE_ERR_DDEFAIL:
    case SE_ERR_DDEBUSY:
      return ERROR_DDE_FAIL;
    case SE_ERR_DLLNOTFOUND:
      return ERROR_DLL_NOT_FOUND;
    default:
      // SE_ERR_FNF, SE_ERR_PNF, SE_ERR_ACCESSDENIED, SE_ERR_OOM and ERROR_BAD_FORMAT share their Windows values.
      return static_cast<WinError>(result);
  }
}

}  // namespace

// COM must be entered before ShellExecuteExW: a file type's handler may be a COM object, and some only work in a
// single-threaded apartment. Left again on the thread that entered it when the platform goes.
class Win32Platform::ComApartment {
 public:
  ComApartment() : result_(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE)) {}
  ~ComApartment() {
    // S_FALSE (already entered on this thread) must be balanced too; RPC_E_CHANGED_MODE entered nothing.
    if (SUCCEEDED(result_)) {
      CoUninitialize();
    }
  }
  ComApartment(const ComApartment&) = delete;
  ComApartment& operator=(const ComApartment&) = delete;

 private:
  HRESULT result_;
};

// Here, where the apartment is a complete type.
Win32Platform::Win32Platform() = default;
Win32Platform::~Win32Platform() = default;

WinError Win32Platform::OpenWithShell(const std::u16string& path) {
  // As written: the shell resolves it itself, and does not take every program by its literal form.
  if (const WinError refusal = win32::PathRefusal(path); refusal != win_error::Success) {
    return refusal;
  }
  if (!com_) {
    com_ = std::make_unique<ComApartment>();
  }
  SHELLEXECUTEINFOW launch{};
  launch.cbSize = sizeof launch;
  // NOASYNC: the start is handed over before the call returns (the run ends right after, and with it this
  // thread's apartment). FLAG_NO_UI: the shell shows no error box of its own; the error is returned.
  launch.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  launch.lpVerb = L"open";
  launch.lpFile = win32::Wide(path);
  launch.nShow = SW_SHOWNORMAL;
  if (ShellExecuteExW(&launch)) {
    return win_error::Success;
  }
  const WinError error = GetLastError();
  // Not a real module handle: a number not greater than 32 that gives the reason, where the error does not.
  return error != win_error::Success ? error : ShellResultToError(reinterpret_cast<INT_PTR>(launch.hInstApp));
}

}  // namespace quiven
