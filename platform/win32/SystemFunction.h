#pragma once
// Functions of Windows' own DLLs that the oldest supported system (Vista) lacks. Importing one would stop the
// loader from starting the program at all there, so they are looked up at run time and used where present.

#include <windows.h>

#include <type_traits>

namespace quiven {

// The function `name` of the already loaded system DLL `module`, or nullptr where this Windows lacks it.
// `Function` is the function's own type, calling convention included (for example `BOOL WINAPI(DWORD)`): the
// pointer is converted once, here, to exactly that type, so the 32-bit build calls it with the convention
// (__stdcall) that the DLL exports it with.
template <typename Function>
Function* FindSystemFunction(const wchar_t* module, const char* name) {
  static_assert(std::is_function_v<Function>, "name the function's type, not a pointer to it");
  static_assert(sizeof(Function*) == sizeof(FARPROC), "a function pointer must hold what GetProcAddress gives");
  const HMODULE loaded = GetModuleHandleW(module);
  if (loaded == nullptr) return nullptr;
  // Through void*, not from one function-pointer type to another: no conversion between calling conventions
  // is ever written, and the result has the type the caller declared.
  return reinterpret_cast<Function*>(reinterpret_cast<void*>(GetProcAddress(loaded, name)));
}

}  // namespace quiven
