// KvInputString.cpp — the CharQueue, control codes and the IME handler.
//
// The queue is a ring of 1025 bytes holding at most 1024.  A double-byte character is never
// split: WM_CHAR delivers it as a lead byte and then a trail byte, so the lead byte waits until
// its trail arrives and both go in together, or neither when only one byte of room is left; a
// program therefore never takes half a character.

#include "KvInputString.h"

#include <string.h>

#include "KvClock.h"
#include "KvInputDevice.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvString.h"
#include "KvWindow.h"

namespace Kelvra {

// Collects typed text as bytes in a ring queue fed from three places: WM_CHAR through HandleChar,
// cursor and editing keys on WM_KEYDOWN through HandleKeyDown and this table, and IME result
// strings through HandleComposition and PushText; the program drains it with TakeInputChar. Every
// push goes through PushInputBytes, which writes a whole character or nothing. The IME messages
// keep the composition, the cursor in characters, the clauses, the attributes and a heap candidate
// list owned here in g_Char.ime. RequestImeRestore only sets restoreStep, and ImeRestoreSteps, run
// at the end of each pump, carries it out once. HandleKeyDown scans these rows until the row whose
// virtual key is 0.
const ControlKeyRow ControlKeyTable[] = {
    {46, 0x10},  // Delete
    {37, 0x1D},  // Left
    {39, 0x1C},  // Right
    {38, 0x1E},  // Up
    {40, 0x1F},  // Down
    {36, 0x1A},  // Home
    {35, 0x19},  // End
    {33, 0x17},  // Page Up
    {34, 0x15},  // Page Down
    {0, 0},
};

namespace {

// One slot more than the capacity so that read == write means empty while a full queue still
// differs: read 5, write 4 gives (4 - 5 + 1025) % 1025 = 1024.
constexpr int kQueueSlots = kCharQueueCapacity + 1;
constexpr int kCompositionBytes = 1024;
constexpr int kClauseBytes = 4096;
// The longest time, in microseconds, that HandleSetOpenStatus pumps messages after the default
// handling.
constexpr int kSetOpenStatusWaitUs = 2000;

struct CharQueue {
    unsigned char bytes[kQueueSlots];
    int read, write;
};

struct ImeState {
    int composing;
    char composition[kCompositionBytes + 1];
    unsigned char attributes[kCompositionBytes];
    int attributeBytes;
    // Clause offsets as 32-bit values; clauseCount is the bytes read divided by 4.
    uint32_t clauses[kClauseBytes / 4];
    int clauseCount;
    int cursorPosition;
    // Allocated with KV_ALLOC by ReadCandidateList; null with a size of 0 when there is none.
    void* candidateList;
    uint32_t candidateListSize;
    int open;
    int used;
    int lastMessageTime;
    // 0 means nothing to do; ImeRestoreSteps runs every step from this number onward and then
    // clears it.
    int restoreStep;
    char savedComposition[kCompositionBytes + 1];
    // Set while HandleSetOpenStatus runs, because the messages it pumps can deliver another
    // open-status notification.
    int inSetOpenStatus;
};

struct CharInputState {
    CharQueue queue;
    int pendingLead;  // a lead byte of WM_CHAR waiting for its trail, or -1
    ImeState ime;
};
// pendingLead starts at -1, meaning no lead byte waits; everything else starts at zero.
CharInputState g_Char = {{{0}, 0, 0}, -1, {}};

// Settings: the program may let the window take IME input (off by default).
int g_UseIme = 0;

int QueueCount() {
    const CharQueue& q = g_Char.queue;
    return (q.write - q.read + kQueueSlots) % kQueueSlots;
}

int QueueFull() { return QueueCount() == kCharQueueCapacity; }

void FreeCandidateList() {
    if (g_Char.ime.candidateList != nullptr) KV_FREE(g_Char.ime.candidateList);
    g_Char.ime.candidateList = nullptr;
    g_Char.ime.candidateListSize = 0;
}

// The list is freed before the memset, which would otherwise lose its pointer; the memset leaves
// pendingLead at 0, a byte value, so it is set back to -1.
void ClearCharState() {
    FreeCandidateList();
    memset(&g_Char, 0, sizeof(g_Char));
    g_Char.pendingLead = -1;
}

int CurrentKind() { return CurrentCharSetKind(); }

// Pushes a string character by character; a lead byte without its trail at the end is dropped.
void PushText(const unsigned char* text, int bytes) {
    // A character that does not fit is lost and the loop goes on, so a later shorter character may
    // still go in; a NUL trail byte ends the string.
    for (int i = 0; i < bytes;) {
        if (IsLeadByte(text[i], CurrentKind())) {
            if (i + 1 >= bytes || text[i + 1] == 0) break;
            PushInputBytes(&text[i], 2);
            i += 2;
        } else {
            PushInputBytes(&text[i], 1);
            ++i;
        }
    }
}

void HandleChar(uintptr_t wParam) {
    unsigned value = static_cast<unsigned>(wParam & 0xFFFF);
    // A lead byte waits for its trail.
    if (g_Char.pendingLead >= 0) {
        const unsigned char pair[2] = {static_cast<unsigned char>(g_Char.pendingLead),
                                       static_cast<unsigned char>(value & 0xFF)};
        g_Char.pendingLead = -1;
        // Trail bytes lie in 0x40..0xFE: a waiting 0x82 followed by 0xA0 goes in as the pair; if
        // the queue lacks room for two bytes, both are lost.
        if (value >= 0x40 && value <= 0xFE) {
            PushInputBytes(pair, 2);
            return;
        }
        // Not a trail byte: the lone lead byte is dropped and this value is taken on its own.
    }
    // For example 0x82A0, when 0x82 is a lead byte of the current character set, is pushed as 0x82
    // then 0xA0.
    if (value > 0xFF && IsLeadByte(static_cast<unsigned char>(value >> 8), CurrentKind())) {
        // Both bytes of a double-byte character in one message.
        const unsigned char pair[2] = {static_cast<unsigned char>(value >> 8),
                                       static_cast<unsigned char>(value & 0xFF)};
        PushInputBytes(pair, 2);
        return;
    }
    value &= 0xFF;
    // Line feed becomes carriage return, so either line ending reaches the program as 0x0D.
    if (value == 0x0A) value = 0x0D;
    if (value < 0x20) {
        // Only these control codes are queued; every other value below 0x20 is dropped.
        switch (value) {
            case 0x01: case 0x03: case 0x08: case 0x09: case 0x0D:
            case 0x10: case 0x16: case 0x18: case 0x1B:
                break;
            default:
                return;
        }
    } else if (IsLeadByte(static_cast<unsigned char>(value), CurrentKind())) {
        // Nothing is pushed yet; the next WM_CHAR decides whether the pair goes in.
        g_Char.pendingLead = static_cast<int>(value);
        return;
    }
    const unsigned char byte = static_cast<unsigned char>(value);
    PushInputBytes(&byte, 1);
}

void HandleKeyDown(uintptr_t wParam) {
    // A full queue takes no control code; PushInputBytes would refuse it as well.
    if (QueueFull()) return;
    for (const ControlKeyRow* row = ControlKeyTable; row->virtualKey != 0; ++row) {
        if (row->virtualKey == wParam) {
            PushInputBytes(&row->code, 1);
            return;
        }
    }
}

// Reads a composition part into buffer (at most bytes); the length read, 0 on failure.
int ReadComposition(void* context, uint32_t part, void* buffer, int bytes) {
    const long n = ImeGetCompositionString(context, part, buffer, static_cast<uint32_t>(bytes));
    if (n <= 0) return 0;
    // Failures and empty parts read as 0, and a larger reported length is cut to the buffer size.
    return n > bytes ? bytes : static_cast<int>(n);
}

void ReadCompositionString(void* context) {
    const int n = ReadComposition(context, ImeCompStr, g_Char.ime.composition, kCompositionBytes);
    // The buffer has one byte beyond kCompositionBytes, so the terminator fits even after a full
    // read.
    g_Char.ime.composition[n] = '\0';
}

// Characters (a double-byte character counting once) in the first bytes of the composition.
int CharactersIn(const char* text, int bytes) {
    int characters = 0;
    for (int i = 0; i < bytes && text[i] != '\0'; ++characters) {
        // A lead byte followed by a non-NUL byte counts once for two bytes: with 0x82 as a lead
        // byte, 0x82 0xA0 0x41 is 2 characters.
        i += (IsLeadByte(static_cast<unsigned char>(text[i]), CurrentKind()) && text[i + 1] != '\0')
                 ? 2
                 : 1;
    }
    return characters;
}

void HandleComposition(void* window, intptr_t lParam) {
    void* context = ImeGetContext(window);
    if (context == nullptr) return;
    const uint32_t parts = static_cast<uint32_t>(lParam);
    // The composition is read before the cursor part so that the cursor is counted against the new
    // string.
    if (parts & ImeCompStr) ReadCompositionString(context);
    if (parts & ImeResultStr) {
        unsigned char result[kCompositionBytes + 1];
        const int n = ReadComposition(context, ImeResultStr, result, kCompositionBytes);
        // The result goes into the queue, the composition left after it is read again, and the
        // candidates end.
        PushText(result, n);
        ReadCompositionString(context);
        FreeCandidateList();
    }
    if (parts & ImeCursorPos) {
        // The system reports the cursor in bytes; it is clamped to 0..1024 and turned into
        // characters, and a move to another character drops the candidate list.
        long position = ImeGetCompositionString(context, ImeCursorPos, nullptr, 0);
        if (position < 0) position = 0;
        if (position > kCompositionBytes) position = kCompositionBytes;
        const int characters = CharactersIn(g_Char.ime.composition, static_cast<int>(position));
        if (characters != g_Char.ime.cursorPosition) FreeCandidateList();
        g_Char.ime.cursorPosition = characters;
    }
    if (parts & ImeCompClause) {
        const int n = ReadComposition(context, ImeCompClause, g_Char.ime.clauses, kClauseBytes);
        g_Char.ime.clauseCount = n / 4;
    }
    if (parts & ImeCompAttr) {
        g_Char.ime.attributeBytes =
            ReadComposition(context, ImeCompAttr, g_Char.ime.attributes, kCompositionBytes);
    }
    ImeReleaseContext(window, context);
}

void ReadCandidateList(void* window) {
    void* context = ImeGetContext(window);
    if (context == nullptr) return;
    // The first call with no buffer asks for the size; a size of 0 leaves any earlier list in
    // place.
    const uint32_t size = ImeGetCandidateList(context, nullptr, 0);
    if (size != 0) {
        FreeCandidateList();
        void* list = KV_ALLOC(size);
        // The context is released before the fatal error, which does not come back here.
        if (list == nullptr) {
            ImeReleaseContext(window, context);
            FatalLibraryErrorFormat("漢字変換候補を保存するメモリの確保に失敗しました"
                                    "( 確保しようとしたサイズ %d バイト )",
                                    static_cast<int>(size));
        }
        g_Char.ime.candidateList = list;
        g_Char.ime.candidateListSize = size;
        // A failed second read frees the new buffer, so no half-filled list stays.
        if (ImeGetCandidateList(context, list, size) == 0) {
            FreeCandidateList();
            LogWriteFormat("漢字変換候補の取得に失敗しました  BufSize:%d", static_cast<int>(size));
        }
    }
    ImeReleaseContext(window, context);
}

void HandleSetOpenStatus(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (g_Char.ime.inSetOpenStatus) return;
    g_Char.ime.inSetOpenStatus = 1;
    // The default handling runs first; pumping then goes on until PumpMessagesOnce returns
    // non-zero, 2 ms pass or the clock reads negative, and only then is the open status read.
    InDefaultWindowProc(window, message, wParam, lParam);
    const long long start = ElapsedMicroseconds();
    while (PumpMessagesOnce() == 0) {
        const long long now = ElapsedMicroseconds();
        if (start < 0 || now < 0 || now - start >= kSetOpenStatusWaitUs) break;
    }
    void* context = ImeGetContext(window);
    if (context != nullptr) {
        g_Char.ime.open = ImeGetOpenStatus(context) ? 1 : 0;
        ImeReleaseContext(window, context);
    }
    g_Char.ime.inSetOpenStatus = 0;
}

}  // namespace

// ---------------------------------------------------------------- queue

int PushInputBytes(const unsigned char* bytes, int count) {
    // All or none: with 1023 bytes waiting a two-byte character is refused, and a count of 0 or
    // less is refused too.
    if (count <= 0 || count > kCharQueueCapacity - QueueCount()) return -1;
    CharQueue& q = g_Char.queue;
    for (int i = 0; i < count; ++i) {
        q.bytes[q.write] = bytes[i];
        q.write = (q.write + 1) % kQueueSlots;
    }
    return 0;
}

int CharQueueCount() { return QueueCount(); }

// ---------------------------------------------------------------- start and end

int StartCharInput() {
    LogWrite("文字コードバッファの初期化を行います... ");
    // g_UseIme is kept outside g_Char, so the memset in ClearCharState leaves the setting alone.
    ClearCharState();
    LogWrite("完了しました\n");
    return 0;
}

void ResetKeyInput() { ClearCharState(); }

// ---------------------------------------------------------------- the window's messages

void CharacterMessage(void*, unsigned message, uintptr_t wParam, intptr_t) {
    if (message == MsgChar) {
        HandleChar(wParam);
    } else if (message == MsgKeyDown) {
        HandleKeyDown(wParam);
    }
}

int ImeMessageHandler(void* window, unsigned message, uintptr_t wParam, intptr_t lParam,
                      intptr_t* result) {
    ImeState& ime = g_Char.ime;
    // Every message the hook sees is recorded, even ones it does not handle.
    ime.used = 1;
    ime.lastMessageTime = ElapsedMilliseconds();
    const int newerThanXp = CurrentSystemInfo()->osCode > OsWindowsXP;
    *result = 0;
    switch (message) {
        case MsgImeStartComposition:
            ime.composing = 1;
            ime.cursorPosition = 0;
            // On systems newer than Windows XP starting and ending a composition also mark the IME
            // open or closed.
            if (newerThanXp && !ime.open) ime.open = 1;
            return 1;
        case MsgImeEndComposition:
            ime.composition[0] = '\0';
            ime.composing = 0;
            if (newerThanXp && ime.open) ime.open = 0;
            return 1;
        case MsgImeComposition:
            HandleComposition(window, lParam);
            return 1;
        case MsgImeSetContext:
            // The system shows no composition or candidate windows: the library keeps the strings.
            *result = InDefaultWindowProc(window, message, wParam, 0);
            return 1;
        case MsgImeNotify:
            switch (wParam) {
                case ImeNotifyChangeCandidate:
                case ImeNotifyOpenCandidate:
                case ImeNotifySetCandidatePos:
                    ReadCandidateList(window);
                    return 1;
                case ImeNotifyCloseCandidate:
                    FreeCandidateList();
                    return 1;
                case ImeNotifySetOpenStatus:
                    HandleSetOpenStatus(window, message, wParam, lParam);
                    return 1;
                default:
                    return 0;
            }
        default:
            return 0;
    }
}

int IsImeEnabled() { return g_UseIme; }

void RequestImeRestore() {
    if (g_UseIme && g_Char.ime.open) g_Char.ime.restoreStep = 1;
}

void ImeRestoreSteps() {
    ImeState& ime = g_Char.ime;
    const int step = ime.restoreStep;
    if (step == 0) return;
    // The request is cleared before the context is looked up, so a missing context drops it.
    ime.restoreStep = 0;
    void* window = MainWindow();
    void* context = ImeGetContext(window);
    if (context == nullptr) return;
    // For step 1: save and cancel the composition, close, open twice, then set the saved text
    // again.
    if (step <= 1) {
        memcpy(ime.savedComposition, ime.composition, sizeof(ime.savedComposition));
        ime.composition[0] = '\0';
        ImeCancelComposition(context);
    }
    if (step <= 2) ImeSetOpenStatus(context, 0);
    if (step <= 3) ImeSetOpenStatus(context, 1);
    ImeSetOpenStatus(context, 1);
    ImeSetCompositionString(context, ime.savedComposition,
                            static_cast<uint32_t>(strlen(ime.savedComposition)));
    ImeReleaseContext(window, context);
}

void GetImeFacts(ImeFacts* out) {
    out->composing = g_Char.ime.composing;
    // The live buffer, not a copy: it changes with the next composition message.
    out->composition = g_Char.ime.composition;
    out->cursorPosition = g_Char.ime.cursorPosition;
    out->clauseCount = g_Char.ime.clauseCount;
    out->candidateListSize = static_cast<int>(g_Char.ime.candidateListSize);
    out->open = g_Char.ime.open;
    out->restoreStep = g_Char.ime.restoreStep;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SetUseIme(int flag) {
    // Any non-zero flag becomes 1.
    g_UseIme = flag ? 1 : 0;
    return 0;
}

extern "C" int TakeInputChar(int remove) {
    CharQueue& q = g_Char.queue;
    // An empty queue gives 0; with remove 0 the byte is only looked at.
    if (q.read == q.write) return 0;
    const unsigned char byte = q.bytes[q.read];
    // A 0xFF byte is logged and still returned.
    if (byte == 0xFF) LogWrite("文字バッファエラー\n");
    if (remove) q.read = (q.read + 1) % kQueueSlots;
    return byte;
}

extern "C" int PushInputChar(int byte) {
    // Only the low byte goes in; -1 when the queue is full.
    const unsigned char value = static_cast<unsigned char>(byte);
    return PushInputBytes(&value, 1);
}
