// KvInputString.h — the character input queue and the input-method editor.
//
// Typed text reaches the program as bytes in the CharQueue: the bytes of WM_CHAR (a double-byte
// character as its two bytes, always together), control codes made from cursor and editing keys
// on WM_KEYDOWN, and the result strings of the IME.  The program takes one byte at a time with
// TakeInputChar.  The window hands these messages over through its WindowMessageHooks; Imm32 is
// reached through the input device block.  Main thread only.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

// The window messages and IME values the character input reads (their Win32 numbers).
enum CharInputMessage : unsigned {
    MsgKeyDown = 0x0100,
    MsgChar = 0x0102,
    MsgImeStartComposition = 0x010D,
    MsgImeEndComposition = 0x010E,
    MsgImeComposition = 0x010F,
    MsgImeSetContext = 0x0281,
    MsgImeNotify = 0x0282,
};
enum ImeCompositionPart : uint32_t {
    ImeCompStr = 0x0008,
    ImeCompAttr = 0x0010,
    ImeCompClause = 0x0020,
    ImeCursorPos = 0x0080,
    ImeResultStr = 0x0800,
};
enum ImeNotification : uintptr_t {
    ImeNotifyChangeCandidate = 0x0003,
    ImeNotifyCloseCandidate = 0x0004,
    ImeNotifyOpenCandidate = 0x0005,
    ImeNotifySetOpenStatus = 0x0008,
    ImeNotifySetCandidatePos = 0x0009,
};

constexpr int kCharQueueCapacity = 1024;  // bytes that can wait

// One control-code row: a virtual key whose WM_KEYDOWN pushes the code.
struct ControlKeyRow {
    unsigned virtualKey;
    unsigned char code;
};
// In reading order, ended by a row of 0.
extern const ControlKeyRow ControlKeyTable[];

// Start-up step of the library: clears the queue and the IME state (the IME settings stay).
int StartCharInput();
// The window ends: the queue, the IME state and its candidate list are let go.
void ResetKeyInput();
// The message pump's last per-frame step: the IME restore steps requested on activation.
void ImeRestoreSteps();

// The window's hooks.
void CharacterMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
int ImeMessageHandler(void* window, unsigned message, uintptr_t wParam, intptr_t lParam,
                      intptr_t* result);
int IsImeEnabled();
void RequestImeRestore();

// Pushes bytes that belong together (one character): all of them, or none when the queue has
// no room for all.  0, or -1.
int PushInputBytes(const unsigned char* bytes, int count);
// Bytes waiting in the queue.
int CharQueueCount();

// The IME state, for tests.
struct ImeFacts {
    int composing;
    const char* composition;
    int cursorPosition;  // in characters
    int clauseCount;
    int candidateListSize;
    int open;
    int restoreStep;
};
void GetImeFacts(ImeFacts* out);

}  // namespace Kelvra
