// KvWindowHost.h — the window of the native build: what the tests can make it do.
//
// Host/KvWindowHost.cpp implements the window block (KvWindow.h) without a display: the
// "window" is a record, and messages are events the tests post, which the message pump takes
// one at a time as it would take window messages.
#pragma once

#include <stdint.h>

namespace Kelvra {

enum HostWindowEvent {
    HostEventActivate,    // WM_ACTIVATE with the given wParam
    HostEventActivateApp, // WM_ACTIVATEAPP with the given wParam
    HostEventMinimise,    // WM_SIZE with SIZE_MINIMIZED (and the window inactive)
    HostEventRestore,     // WM_SIZE with SIZE_RESTORED
    HostEventClose,       // WM_CLOSE
    HostEventQuit,        // WM_QUIT
    HostEventPaint,       // WM_PAINT of the whole client area (wParam 1) or a part (0)
    HostEventKeyDown,     // WM_KEYDOWN of the virtual key wParam
    HostEventChar,        // WM_CHAR with wParam
    HostEventMouseButton, // a button pressed in the window (wParam 1 left, 2 right, 4 middle)
    HostEventTimer,       // WM_TIMER of the timer id wParam (only while that timer runs)
};
// Queues an event for the pump.  0, or -1 when the queue is full.
int HostWindowPost(int event, uintptr_t wParam);
// Events still queued.
int HostWindowPending();
// The period of a running window timer, or 0 when that timer is not running.
int HostWindowTimerPeriod(int id);

}  // namespace Kelvra
