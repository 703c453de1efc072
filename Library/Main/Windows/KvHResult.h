// KvHResult.h — how the Windows-bound layers log a failed system call that returned an HRESULT.
//
// Every device layer (Direct3D, DirectInput, XAudio2 and DirectSound, DirectShow, COM) logs a
// failure the same way: its own line, as the layer's texts give it, and under it the code and,
// when known, its name, so a log from a user's machine tells which call failed and why.
#pragma once

#include <windows.h>

namespace Kelvra {

// The name of a common HRESULT ("E_OUTOFMEMORY", "D3DERR_DEVICELOST", ...), or null.
const char* HResultName(HRESULT hr);

// Writes line (a complete log text, normally ending in "\n") and then, one tab deeper,
// "HRESULT 0x%08X" with the code's name when known.  Returns -1, so a failing step can end
// with `return LogFailedHResult("...に失敗しました\n", hr);`.
int LogFailedHResult(const char* line, HRESULT hr);

}  // namespace Kelvra
