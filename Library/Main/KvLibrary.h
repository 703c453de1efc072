// KvLibrary.h — the library's life cycle: start-up, the message pump and shutdown, in their
// fixed order, and what follows the window's reports (activation, repaint, the end).
//
// Only InitLibrary, PumpMessages and EndLibrary take the CallGate (KvCallGate.h).  The life cycle
// sits above every layer: it starts and ends them, and decides what follows each report of the
// window.  The layers reach back only through KvLibraryState.h.
#pragma once

#include "KvCallGate.h"
#include "KvLibraryState.h"

namespace Kelvra {

int InitLibraryCore();
int PumpMessagesCore();
int EndLibraryCore();

// The window's reports (installed with SetWindowReports at start-up; public for tests).
void ApplyActivationChange(int active);
// A repaint: the whole client area at once, a part at most every 64 ms (RepaintIfPending
// catches up with a part left waiting).
void RepaintScreen(int wholeClient);
void RepaintIfPending();

}  // namespace Kelvra
