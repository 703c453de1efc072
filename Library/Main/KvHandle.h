// KvHandle.h — typed integer handles with check values.
//
// A handle is a non-negative 32-bit int: bits 26-30 the kind, bits 16-25 a check value
// (0..1022, 1023 is never issued) and bits 0-15 the slot of the record in its kind's table.
// A released handle stays invalid even when its slot is reused, and across a restart of the
// library, because the kind's last check value survives closing the kind.
//
// Every record starts with a HandleHeader and is allocated zero-filled from tracked memory.
// Lookups are lock-free and belong to the main thread; issuing, releasing and resizing take the
// kind's lock.
#pragma once

#include "KvThread.h"

namespace Kelvra {

enum HandleKind {
    KindGraphic = 1,
    KindSoftImage = 2,
    KindSound = 3,
    KindSoftSound = 4,
    KindMusic = 5,
    KindMovie = 6,
    KindMask = 7,
    KindFont = 8,
    KindKeyInput = 9,
    KindSocket = 10,
    KindLight = 11,
    KindShader = 12,
    KindModelBase = 13,
    KindModel = 14,
    KindVertexBuffer = 15,
    KindIndexBuffer = 16,
    KindFile = 17,
    KindShadowMap = 18,
};

constexpr int kHandleKindCount = 32;
constexpr int kHandleKindMask = 0x7C000000;
constexpr int kHandleCheckMask = 0x03FF0000;
constexpr int kHandleIndexMask = 0x0000FFFF;
constexpr int kHandleKindShift = 26;
constexpr int kHandleCheckShift = 16;
constexpr int kHandleCheckLimit = 1023;  // check values run 0..1022

constexpr int HandleKindOf(int handle) { return (handle & kHandleKindMask) >> kHandleKindShift; }
constexpr int HandleIndexOf(int handle) { return handle & kHandleIndexMask; }
constexpr int HandleCheckOf(int handle) { return (handle & kHandleCheckMask) >> kHandleCheckShift; }

struct HandleListNode {
    int handle;
    void* data;
    HandleListNode* previous;
    HandleListNode* next;
};

struct HandleHeader {
    int check;
    int handle;
    int recordSize;
    int* lostFlag;       // receives -1 as the handle is deleted
    int pendingLoads;    // asynchronous loads not finished; owners refuse the record meanwhile
                         // (a worker ends a load: read and written atomically, in KvHandle)
    int loadRequest;     // number of the last asynchronous load request queued for it
    HandleListNode node; // in the kind's list, newest first
};

typedef void (*HandleCreateFunction)(HandleHeader* record);
// Returns 1 to keep the record alive.
typedef int (*HandleDeleteFunction)(HandleHeader* record);
// Returns 0 for the records to release.
typedef int (*HandleFilterFunction)(HandleHeader* record);

struct HandleTable {
    int opened;
    HandleHeader** slots;
    HandleListNode listHead;
    HandleListNode listTail;
    int kindBits;
    int recordSize;
    int maxCount;
    int liveCount;
    int lowestUsed;
    int highestUsed;
    int nextCheck;
    TracedLock lock;
    HandleCreateFunction onCreate;
    HandleDeleteFunction onDelete;
    const char* typeName;
};

// The display name ("グラフィック", ...) and capacity each owner opens its kind with; null/0 for
// kinds the handle manager does not keep.
const char* HandleKindTypeName(int kind);
int HandleKindCapacity(int kind);

int OpenHandleKind(int kind, int recordSize, int maxCount, HandleCreateFunction onCreate,
                   HandleDeleteFunction onDelete, const char* typeName);
int CloseHandleKind(int kind);
int IsHandleKindOpen(int kind);
HandleTable* GetHandleTable(int kind);

// wanted: -1, or a handle value whose slot and check value to reuse.
int IssueHandle(int kind, int wanted);
int ReleaseHandle(int handle);
int ReleaseAllHandles(int kind, HandleFilterFunction filter);
int ResizeHandleRecord(int handle, int newSize);
HandleHeader* LookupHandle(int handle);
// The record, or null for an invalid handle and while an asynchronous load of it is pending: what
// a kind's own operations use, so that a record still loading is refused.
HandleHeader* LookupLoadedHandle(int handle);
int IsHandleLoading(int handle);
int BeginHandleLoad(int handle, int requestNumber);
int EndHandleLoad(int handle);
int SetHandleLostFlag(int handle, int* pointer);

int HandleListInit(HandleListNode* head, HandleListNode* tail);
int HandleListAdd(HandleListNode* head, HandleListNode* node, int handle, void* data);
int HandleListRemove(HandleListNode* node);

// The asynchronous loader plugs in here; without one no load is ever pending.
struct HandleLoadHooks {
    // Cancels a queued request: -1 or higher when it was not running (or is gone); below -1 when
    // it is being carried out right now.
    int (*cancel)(int requestNumber);
    // Runs the main-thread side of loading once: 0, or -1 on a thread that cannot run it.
    int (*mainThreadStep)();
};
void SetHandleLoadHooks(const HandleLoadHooks* hooks);

}  // namespace Kelvra
