// KvInputNull.cpp — the input device block (KvInputDevice.h) for the native build: a system
// without input hardware whose keys, joypads and IME the tests set (Host/KvInputNull.h).

#include "KvInputNull.h"

#include <string.h>

#include "../KvInputDevice.h"
#include "../KvPlatform.h"

namespace Kelvra {

namespace {

// When all slots are in use, NewObject returns null and every create call then fails with
// InErrNotAvailable.
constexpr int kObjectSlots = 64;

// ObjectFree is 0, so a table cleared by memset is all free slots.
enum ObjectKind { ObjectFree, ObjectMouse, ObjectKeyboard, ObjectJoypad, ObjectEffect };

// Devices and effects are slots of this table; the pointers handed out point into it.
struct NullObject {
    int kind;
    // Set only for effects, by InEffectStart and InEffectStop.
    int playing;
    // Index into settings.pads for joypads, -1 for every other kind.
    int padIndex;
};

// All of the null input system lives in this one zero-initialised static.
struct NullInputState {
    NullInputSettings settings;
    // The log keeps the first 4096 calls, while counts goes on counting past that.
    NullInputCall calls[4096];
    int callCount;
    int counts[NullInOpCount];
    NullObject objects[kObjectSlots];
    // Holds the version passed to DInputCreate; initialisation and device creation refuse while it
    // is 0.
    int directInput;  // the version of the object held, 0 none
    int xinputLoaded;
    // keys is what a DirectInput keyboard reads (InDeviceGetState). virtualKeys is what
    // InReadKeyboardState reads; the two are set separately.
    unsigned char keys[256];
    unsigned char virtualKeys[256];
    // The event a keyboard registered. NullInputSetKey signals it, and releasing the keyboard
    // drops it.
    void* keyboardEvent;
    // Low and high motor speeds per XInput pad, written only for a present pad.
    int motors[4][2];
};
NullInputState g_Null;

// The count is always raised, even once the log is full.
void Record(int op, int64_t a = 0, int64_t b = 0) {
    ++g_Null.counts[op];
    if (g_Null.callCount < static_cast<int>(sizeof(g_Null.calls) / sizeof(g_Null.calls[0]))) {
        g_Null.calls[g_Null.callCount++] = NullInputCall{op, a, b};
    }
}

// Maps a handed-out pointer back to its slot. Pointers outside the table, or into a freed slot,
// give null, so released objects behave as unknown.
NullObject* ObjectOf(const void* pointer) {
    const NullObject* p = static_cast<const NullObject*>(pointer);
    if (p < g_Null.objects || p >= g_Null.objects + kObjectSlots) return nullptr;
    NullObject* o = &g_Null.objects[p - g_Null.objects];
    return o->kind == ObjectFree ? nullptr : o;
}

// Takes the lowest free slot, so a released slot is reused and an old pointer to it can name the
// new object.
NullObject* NewObject(int kind) {
    for (NullObject& o : g_Null.objects) {
        if (o.kind == ObjectFree) {
            o = NullObject{kind, 0, -1};
            return &o;
        }
    }
    return nullptr;
}

// Unknown or released objects report ObjectFree, which each device call treats as failure.
int KindOf(InDevice* device) {
    const NullObject* o = ObjectOf(device);
    return o != nullptr ? o->kind : ObjectFree;
}

const NullInputPad* PadOf(InDevice* device) {
    const NullObject* o = ObjectOf(device);
    if (o == nullptr || o->kind != ObjectJoypad) return nullptr;
    return &g_Null.settings.pads[o->padIndex];
}

// Index 0x0008 reads settings.composition and 0x0800 reads settings.result. Any other index gives
// null, which ImeGetCompositionString turns into -1.
const char* CompositionPart(uint32_t index, int* bytes) {
    switch (index) {
        case 0x0008: *bytes = static_cast<int>(strlen(g_Null.settings.composition));
            return g_Null.settings.composition;
        case 0x0800: *bytes = static_cast<int>(strlen(g_Null.settings.result));
            return g_Null.settings.result;
        default: return nullptr;
    }
}

}  // namespace

// ---------------------------------------------------------------- the tests' side

NullInputSettings* NullInputSetup() { return &g_Null.settings; }

// Clears the settings, the log, the counts, the keys and the motors. The object slots, the
// DirectInput and XInput holdings and the keyboard event are put back, so live counts and handles
// survive.
void NullInputReset() {
    void* event = g_Null.keyboardEvent;
    NullObject objects[kObjectSlots];
    memcpy(objects, g_Null.objects, sizeof(objects));
    const int directInput = g_Null.directInput;
    const int xinput = g_Null.xinputLoaded;
    memset(&g_Null, 0, sizeof(g_Null));
    // What the library still holds stays alive (and counts).
    memcpy(g_Null.objects, objects, sizeof(objects));
    g_Null.directInput = directInput;
    g_Null.xinputLoaded = xinput;
    g_Null.keyboardEvent = event;
}

// An operation outside the enum counts 0.
int NullInputCountOf(int op) { return op >= 0 && op < NullInOpCount ? g_Null.counts[op] : 0; }
int NullInputCallCount() { return g_Null.callCount; }
const NullInputCall* NullInputCallAt(int index) {
    return index >= 0 && index < g_Null.callCount ? &g_Null.calls[index] : nullptr;
}
void NullInputClearCalls() {
    g_Null.callCount = 0;
    memset(g_Null.counts, 0, sizeof(g_Null.counts));
}

// The DirectInput object counts one, loaded XInput counts one, and each used slot counts one.
int NullInputLiveObjects() {
    int live = (g_Null.directInput != 0) + g_Null.xinputLoaded;
    for (const NullObject& o : g_Null.objects) live += o.kind != ObjectFree;
    return live;
}

// keyCode wraps into 0..255 and 0x80 marks the key down. The event is signalled only while a
// keyboard has registered one.
void NullInputSetKey(int keyCode, int down) {
    g_Null.keys[keyCode & 0xFF] = down ? 0x80 : 0;
    if (g_Null.keyboardEvent != nullptr) PlatformEventSet(g_Null.keyboardEvent);
}

void NullInputSetVirtualKey(int virtualKey, int down) {
    g_Null.virtualKeys[virtualKey & 0xFF] = down ? 0x80 : 0;
}

// The index wraps with & 3, so any value reads one of the four pads.
void NullInputMotors(int index, int* low, int* high) {
    *low = g_Null.motors[index & 3][0];
    *high = g_Null.motors[index & 3][1];
}

int NullInputPlayingEffects() {
    int playing = 0;
    for (const NullObject& o : g_Null.objects) playing += o.kind == ObjectEffect && o.playing;
    return playing;
}

// ---------------------------------------------------------------- XInput

int XInputLoadLibrary() {
    // Recorded even when the load fails.
    Record(NullInXInputLoad);
    if (g_Null.settings.xinputMissing) return -1;
    g_Null.xinputLoaded = 1;
    return 0;
}

void XInputFreeLibrary() {
    Record(NullInXInputFree);
    g_Null.xinputLoaded = 0;
}

// No pad is present until XInput is loaded.
int XInputPadPresent(int index) {
    return g_Null.xinputLoaded && index >= 0 && index < 4 && g_Null.settings.xinputPads[index];
}

int XInputSetMotors(int index, int lowFrequency, int highFrequency) {
    // Both speeds are packed into one argument: low 0x1234 and high 0x5678 record 0x12345678.
    Record(NullInXInputSetMotors, index,
           (static_cast<int64_t>(lowFrequency) << 16) | highFrequency);
    if (!XInputPadPresent(index)) return -1;
    g_Null.motors[index][0] = lowFrequency;
    g_Null.motors[index][1] = highFrequency;
    return 0;
}

// ---------------------------------------------------------------- DirectInput

InResult DInputCreate(int version) {
    Record(NullInDInputCreate, version);
    // Only one DirectInput object is held at a time, so a second create fails until DInputRelease.
    if (g_Null.directInput != 0) return InErrNotAvailable;
    // Versions 8 and up use failure switch 1, lower ones switch 0. For example, version 7 reads
    // directInputFails[0].
    if (g_Null.settings.directInputFails[version >= 8 ? 1 : 0]) return InErrNotAvailable;
    g_Null.directInput = version;
    return InOk;
}

InResult DInputInitialize() {
    Record(NullInDInputInitialize, g_Null.directInput);
    if (g_Null.directInput == 0) return InErrNotAvailable;
    return g_Null.settings.initializeFails[g_Null.directInput >= 8 ? 1 : 0] ? InErrNotAvailable
                                                                           : InOk;
}

void DInputRelease() {
    Record(NullInDInputRelease);
    g_Null.directInput = 0;
}

InResult DInputCreateSystemDevice(int which, InDevice** out) {
    // The kind is recorded before any check, so failed attempts are counted too. Any value other
    // than the mouse makes a keyboard.
    Record(NullInCreateDevice, which == InSystemMouse ? ObjectMouse : ObjectKeyboard);
    if (g_Null.directInput == 0) return InErrNotAvailable;
    if (which == InSystemMouse && g_Null.settings.mouseFails) return InErrNotAvailable;
    NullObject* o = NewObject(which == InSystemMouse ? ObjectMouse : ObjectKeyboard);
    if (o == nullptr) return InErrNotAvailable;
    *out = reinterpret_cast<InDevice*>(o);
    return InOk;
}

InResult DInputEnumJoypads(int (*found)(const InDeviceIdentity*, void*), void* context) {
    Record(NullInEnumJoypads);
    if (g_Null.directInput == 0) return InErrNotAvailable;
    for (int i = 0; i < g_Null.settings.padCount; ++i) {
        InDeviceIdentity identity;
        memset(&identity, 0, sizeof(identity));
        // The first GUID byte carries the pad index, which DInputCreateDevice reads back.
        identity.instanceGuid[0] = static_cast<unsigned char>(i);
        memcpy(identity.instanceName, g_Null.settings.pads[i].instanceName,
               sizeof(identity.instanceName));
        memcpy(identity.productName, g_Null.settings.pads[i].productName,
               sizeof(identity.productName));
        // A callback returning 0 stops the enumeration; the result is still InOk.
        if (!found(&identity, context)) break;
    }
    return InOk;
}

InResult DInputCreateDevice(const InDeviceIdentity* identity, InDevice** out) {
    Record(NullInCreateDevice, ObjectJoypad);
    const int index = identity->instanceGuid[0];
    // Only identities that come from DInputEnumJoypads while padCount still covers their index
    // make a device.
    if (g_Null.directInput == 0 || index >= g_Null.settings.padCount) return InErrNotAvailable;
    NullObject* o = NewObject(ObjectJoypad);
    if (o == nullptr) return InErrNotAvailable;
    o->padIndex = index;
    *out = reinterpret_cast<InDevice*>(o);
    return InOk;
}

// Only joypads have an identity. The call is not recorded.
InResult InDeviceGetIdentity(InDevice* device, InDeviceIdentity* out) {
    const NullInputPad* pad = PadOf(device);
    if (pad == nullptr) return InErrNotAvailable;
    memset(out, 0, sizeof(*out));
    memcpy(out->instanceName, pad->instanceName, sizeof(out->instanceName));
    memcpy(out->productName, pad->productName, sizeof(out->productName));
    return InOk;
}

InResult InDeviceSetDataFormat(InDevice* device, int format) {
    Record(NullInSetDataFormat, KindOf(device), format);
    const NullInputPad* pad = PadOf(device);
    // Any live object accepts a format, except a pad whose formatFails is set.
    if (KindOf(device) == ObjectFree || (pad != nullptr && pad->formatFails)) {
        return InErrNotAvailable;
    }
    return InOk;
}

InResult InDeviceSetCooperativeLevel(InDevice* device, void*, int exclusiveForeground) {
    Record(NullInSetCooperativeLevel, KindOf(device), exclusiveForeground);
    return KindOf(device) == ObjectFree ? InErrNotAvailable : InOk;
}

InResult InDeviceSetBufferSize(InDevice* device, uint32_t entries) {
    Record(NullInSetProperty, KindOf(device), entries);
    return KindOf(device) == ObjectFree ? InErrNotAvailable : InOk;
}

InResult InDeviceSetAxisRange(InDevice* device, int axis, int, int) {
    Record(NullInSetProperty, KindOf(device), axis);
    // Axis properties are accepted only on joypads.
    return KindOf(device) == ObjectJoypad ? InOk : InErrNotAvailable;
}

InResult InDeviceSetAxisDeadZone(InDevice* device, int axis, uint32_t) {
    Record(NullInSetProperty, KindOf(device), axis);
    return KindOf(device) == ObjectJoypad ? InOk : InErrNotAvailable;
}

// A keyboard stores the event. A pad returns InPolledDevice unless notifyFails is set. A mouse or
// an unknown object fails, because PadOf gives null.
InResult InDeviceSetEventNotification(InDevice* device, void* event) {
    const int kind = KindOf(device);
    Record(NullInSetEventNotification, kind);
    if (kind == ObjectKeyboard) {
        if (g_Null.settings.keyboardNotifyFails) return InErrNotAvailable;
        g_Null.keyboardEvent = event;
        return InOk;
    }
    const NullInputPad* pad = PadOf(device);
    if (pad == nullptr || pad->notifyFails) return InErrNotAvailable;
    return InPolledDevice;  // the pads here are polled ones
}

InResult InDeviceAcquire(InDevice* device) {
    const int kind = KindOf(device);
    Record(NullInAcquire, kind);
    if (kind == ObjectFree) return InErrNotAvailable;
    // The setting is used up one failure at a time. Set to 2, the next two keyboard acquires fail
    // and the third succeeds.
    if (kind == ObjectKeyboard && g_Null.settings.keyboardAcquireFailures > 0) {
        --g_Null.settings.keyboardAcquireFailures;
        return InErrNotAvailable;
    }
    return InOk;
}

InResult InDeviceUnacquire(InDevice* device) {
    Record(NullInUnacquire, KindOf(device));
    return KindOf(device) == ObjectFree ? InErrNotAvailable : InOk;
}

InResult InDeviceGetState(InDevice* device, void* out, uint32_t bytes) {
    Record(NullInGetState, KindOf(device));
    // Only a keyboard read of exactly 256 bytes succeeds. getStateFailures counts down the same
    // way as the acquire failures.
    if (KindOf(device) != ObjectKeyboard || bytes != 256) return InErrNotAvailable;
    if (g_Null.settings.getStateFailures > 0) {
        --g_Null.settings.getStateFailures;
        return InErrNotAvailable;
    }
    memcpy(out, g_Null.keys, 256);
    return InOk;
}

// The effect gets its own slot and counts as live until released itself.
InResult InDeviceCreateEffect(InDevice* device, int kind, InEffect** out) {
    Record(NullInCreateEffect, KindOf(device), kind);
    if (KindOf(device) != ObjectJoypad) return InErrNotAvailable;
    NullObject* o = NewObject(ObjectEffect);
    if (o == nullptr) return InErrNotAvailable;
    *out = reinterpret_cast<InEffect*>(o);
    return InOk;
}

InResult InEffectStart(InEffect* effect, uint32_t iterations) {
    // The iteration count is only recorded.
    Record(NullInEffectStart, iterations);
    NullObject* o = ObjectOf(effect);
    if (o == nullptr || o->kind != ObjectEffect) return InErrNotAvailable;
    o->playing = 1;
    return InOk;
}

InResult InEffectStop(InEffect* effect) {
    Record(NullInEffectStop);
    NullObject* o = ObjectOf(effect);
    if (o == nullptr || o->kind != ObjectEffect) return InErrNotAvailable;
    o->playing = 0;
    return InOk;
}

// A null pointer returns without a record. An unknown pointer is recorded with kind -1. Releasing
// a keyboard stops NullInputSetKey from signalling its event.
void InObjectRelease(void* object) {
    if (object == nullptr) return;
    NullObject* o = ObjectOf(object);
    Record(NullInRelease, o != nullptr ? o->kind : -1);
    if (o == nullptr) return;
    if (o->kind == ObjectKeyboard) g_Null.keyboardEvent = nullptr;
    o->kind = ObjectFree;
}

// ---------------------------------------------------------------- Win32

int InReadKeyboardState(unsigned char out[256]) {
    // Reads the table set by NullInputSetVirtualKey, never the DirectInput keys.
    Record(NullInReadKeyboardState);
    memcpy(out, g_Null.virtualKeys, 256);
    return 0;
}

int InJoystickCaps(int id, int* hasZ, int* hasR) {
    Record(NullInJoystickCaps, id);
    // Ids below win32Joysticks exist. Each has a Z axis, and odd ids also have R: with 3
    // joysticks, only id 1 has R.
    if (id >= g_Null.settings.win32Joysticks) return -1;
    *hasZ = 1;
    *hasR = id % 2;
    return 0;
}

int InCursorPosition(int* x, int* y) {
    *x = g_Null.settings.cursorX;
    *y = g_Null.settings.cursorY;
    return 0;
}

intptr_t InDefaultWindowProc(void*, unsigned, uintptr_t, intptr_t) { return 0; }

// ---------------------------------------------------------------- Imm32

void* ImeGetContext(void* window) {
    // The settings' address serves only as a non-null context token.
    if (window == nullptr || g_Null.settings.noInputContext) return nullptr;
    return &g_Null.settings;
}

void ImeReleaseContext(void*, void*) {}

long ImeGetCompositionString(void*, uint32_t index, void* buffer, uint32_t bytes) {
    // Index 0x0080 returns cursorBytes. 0x0020 yields clauseBytes zeros, and 0x0010 yields as many
    // zeros as the composition has bytes. A null buffer or 0 bytes asks for the length only.
    if (index == 0x0080) return g_Null.settings.cursorBytes;
    if (index == 0x0020 || index == 0x0010) {
        // Clause offsets and attributes: zeros of the configured length.
        const uint32_t n = static_cast<uint32_t>(index == 0x0020 ? g_Null.settings.clauseBytes
                                                   : strlen(g_Null.settings.composition));
        if (buffer == nullptr || bytes == 0) return static_cast<long>(n);
        const uint32_t copied = n < bytes ? n : bytes;
        memset(buffer, 0, copied);
        return static_cast<long>(copied);
    }
    int length = 0;
    const char* text = CompositionPart(index, &length);
    // Reached for indices CompositionPart does not know, which return -1.
    if (text == nullptr) return -1;
    if (buffer == nullptr || bytes == 0) return length;
    // The text is cut to the buffer and not terminated; the return is the number of bytes copied.
    const int copied = length < static_cast<int>(bytes) ? length : static_cast<int>(bytes);
    memcpy(buffer, text, static_cast<size_t>(copied));
    return copied;
}

// A null buffer or 0 bytes asks for the size. A buffer smaller than the size, or
// candidateReadFails, returns 0. Otherwise the list is filled with 0x5A bytes.
uint32_t ImeGetCandidateList(void*, void* buffer, uint32_t bytes) {
    const uint32_t size = g_Null.settings.candidateListSize;
    if (buffer == nullptr || bytes == 0) return size;
    if (g_Null.settings.candidateReadFails || bytes < size) return 0;
    memset(buffer, 0x5A, size);
    return size;
}

int ImeGetOpenStatus(void*) { return g_Null.settings.openStatus; }

int ImeSetOpenStatus(void*, int open) {
    Record(NullInImeSetOpenStatus, open);
    g_Null.settings.openStatus = open ? 1 : 0;
    return 0;
}

int ImeCancelComposition(void*) {
    Record(NullInImeCancel);
    // Cancelling empties only the composition; the result string stays.
    g_Null.settings.composition[0] = '\0';
    return 0;
}

int ImeSetCompositionString(void*, const void* text, uint32_t bytes) {
    Record(NullInImeSetComposition, bytes);
    // Text longer than the array allows is cut to one byte short of it, so the stored string stays
    // terminated.
    const size_t n = bytes < sizeof(g_Null.settings.composition) - 1
                         ? bytes
                         : sizeof(g_Null.settings.composition) - 1;
    memcpy(g_Null.settings.composition, text, n);
    g_Null.settings.composition[n] = '\0';
    return 0;
}

}  // namespace Kelvra
