// KvHandle.cpp — the handle manager.

#include "KvHandle.h"

#include <string.h>

#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"

namespace Kelvra {

namespace {

// One table per handle kind, indexed by the kind bits of a handle; as zero-filled globals every
// kind starts closed until OpenHandleKind.
HandleTable g_Tables[kHandleKindCount];
// Both hooks stay null until SetHandleLoadHooks installs them, and every caller below tests each
// one before calling it.
HandleLoadHooks g_LoadHooks = {nullptr, nullptr};

struct KindInfo {
    int kind;
    const char* typeName;
    int capacity;
};

// FindKind searches this fixed list in order; KindModelBase and KindModel share one type name, so
// a name does not identify a kind.
const KindInfo kKinds[] = {
    {KindGraphic, "グラフィック", 32768},
    {KindSoftImage, "ソフトイメージ", 8192},
    {KindSound, "サウンド", 32768},
    {KindSoftSound, "ソフトサウンド", 8192},
    {KindMusic, "ミュージック", 256},
    {KindMovie, "ムービー", 100},
    {KindMask, "マスク", 512},
    {KindFont, "フォント", 40},
    {KindShader, "シェーダー", 4096},
    {KindModelBase, "３Ｄモデル", 32768},
    {KindModel, "３Ｄモデル", 32768},
    {KindVertexBuffer, "頂点バッファ", 16384},
    {KindIndexBuffer, "インデックスバッファ", 16384},
    {KindFile, "ファイル", 32768},
    {KindShadowMap, "シャドウマップ", 8192},
};

// Null for a kind not listed, which HandleKindTypeName passes on as null and HandleKindCapacity
// turns into 0.
const KindInfo* FindKind(int kind) {
    for (const KindInfo& k : kKinds) {
        if (k.kind == kind) return &k;
    }
    return nullptr;
}

// Callers reject negative handles first, so only non-negative handles reach this lookup.
HandleTable* TableOf(int handle) { return &g_Tables[HandleKindOf(handle)]; }

// The one validation every operation uses.  Lock-free: lookups come from the main thread.
HandleHeader* Validate(int handle) {
    if (handle < 0) return nullptr;
    HandleTable* t = TableOf(handle);
    if (!t->opened) return nullptr;
    // A handle carrying another kind's bits fails here, even if its slot index happens to be
    // filled.
    if ((handle & kHandleKindMask) != t->kindBits) return nullptr;
    const int index = HandleIndexOf(handle);
    if (index >= t->maxCount) return nullptr;
    HandleHeader* record = t->slots[index];
    if (record == nullptr) return nullptr;
    // The record's check number must match the handle's check bits: a handle issued with check 5
    // for slot 3 stops validating once slot 3 is released and reissued with check 6.
    if ((record->check << kHandleCheckShift) != (handle & kHandleCheckMask)) return nullptr;
    return record;
}

bool ValidKind(int kind) { return kind >= 0 && kind < kHandleKindCount; }

// pendingLoads is raised on the main thread and lowered by the loading worker that filled the
// record, so it is read with acquire and lowered with release: a count seen at 0 means the
// record's contents are complete.  The field stays a plain int (records are zero-filled memory
// of every kind), reached only through these.
int PendingLoads(const HandleHeader* r) { return __atomic_load_n(&r->pendingLoads, __ATOMIC_ACQUIRE); }
// n is negative from EndHandleLoad (-1), so this both raises and lowers the count.
void AddPendingLoads(HandleHeader* r, int n) { __atomic_add_fetch(&r->pendingLoads, n, __ATOMIC_ACQ_REL); }
// Drops the count straight to 0, whatever loads were counted, once a cancel has succeeded.
void ClearPendingLoads(HandleHeader* r) { __atomic_store_n(&r->pendingLoads, 0, __ATOMIC_RELEASE); }

// A release from a thread that cannot run the main-thread side of loading (a fatal error on
// another thread) waits this many 1 ms rounds for a running load, then leaves the record.
constexpr int kForeignLoadWaitRounds = 5000;

}  // namespace

const char* HandleKindTypeName(int kind) {
    const KindInfo* k = FindKind(kind);
    return k != nullptr ? k->typeName : nullptr;
}

int HandleKindCapacity(int kind) {
    const KindInfo* k = FindKind(kind);
    return k != nullptr ? k->capacity : 0;
}

void SetHandleLoadHooks(const HandleLoadHooks* hooks) {
    // The hooks are copied, so the caller's struct need not outlive the call; null clears both.
    g_LoadHooks = hooks != nullptr ? *hooks : HandleLoadHooks{nullptr, nullptr};
}

// Head and tail are sentinels with handle -1, so adding and removing never meet a null neighbour;
// an empty list has head->next == tail.
int HandleListInit(HandleListNode* head, HandleListNode* tail) {
    head->handle = -1;
    head->data = nullptr;
    head->previous = nullptr;
    head->next = tail;
    tail->handle = -1;
    tail->data = nullptr;
    tail->previous = head;
    tail->next = nullptr;
    return 0;
}

// New nodes go right after the head, so the list runs newest first.
int HandleListAdd(HandleListNode* head, HandleListNode* node, int handle, void* data) {
    node->handle = handle;
    node->data = data;
    node->previous = head;
    node->next = head->next;
    head->next->previous = node;
    head->next = node;
    return 0;
}

int HandleListRemove(HandleListNode* node) {
    node->previous->next = node->next;
    node->next->previous = node->previous;
    return 0;
}

int OpenHandleKind(int kind, int recordSize, int maxCount, HandleCreateFunction onCreate,
                   HandleDeleteFunction onDelete, const char* typeName) {
    if (!ValidKind(kind) || recordSize < static_cast<int>(sizeof(HandleHeader)) || maxCount <= 0 ||
        maxCount > 65536) {
        return -1;
    }
    HandleTable* t = &g_Tables[kind];
    // Opening a kind that is already open fails instead of dropping its live records.
    if (t->opened) return -1;

    // The check counter survives the reset, so a kind reopened after closing does not start again
    // at the check numbers its earlier handles used.
    const int keptCheck = t->nextCheck;
    memset(t, 0, sizeof(*t));
    t->nextCheck = keptCheck;
    t->kindBits = kind << kHandleKindShift;
    t->recordSize = recordSize;
    t->maxCount = maxCount;
    t->typeName = typeName != nullptr ? typeName : "";
    t->onCreate = onCreate;
    t->onDelete = onDelete;
    t->slots = static_cast<HandleHeader**>(
        KV_ALLOC_ZEROED(static_cast<size_t>(maxCount) * sizeof(HandleHeader*)));
    // On failure opened stays 0, so the kind can be opened again later.
    if (t->slots == nullptr) return -1;
    HandleListInit(&t->listHead, &t->listTail);
    InitTracedLock(&t->lock);
    t->opened = 1;
    return 0;
}

int CloseHandleKind(int kind) {
    if (!ValidKind(kind)) return -1;
    HandleTable* t = &g_Tables[kind];
    if (!t->opened) return -1;
    // Every record is released, with onDelete, before the slot array it lives in is freed.
    ReleaseAllHandles(kind, nullptr);
    KV_FREE(t->slots);
    DeleteTracedLock(&t->lock);
    const int keptCheck = t->nextCheck;
    memset(t, 0, sizeof(*t));
    t->nextCheck = keptCheck;
    return 0;
}

int IsHandleKindOpen(int kind) { return ValidKind(kind) && g_Tables[kind].opened ? 1 : 0; }

HandleTable* GetHandleTable(int kind) { return ValidKind(kind) ? &g_Tables[kind] : nullptr; }

int IssueHandle(int kind, int wanted) {
    if (!ValidKind(kind)) return -1;
    HandleTable* t = &g_Tables[kind];
    if (!t->opened) return -1;
    KV_LOCK(&t->lock);

    if (t->liveCount == t->maxCount) {
        KV_UNLOCK(&t->lock);
        LogWriteFormat("%sハンドルの数が限界数( %d )に達していて新たなハンドルを作成できません",
                       t->typeName, t->maxCount);
        return -1;
    }

    int slot;
    // A wanted handle reuses its own slot when that slot is free and in range; otherwise a slot is
    // chosen below.
    const int wantedIndex = wanted != -1 ? HandleIndexOf(wanted) : -1;
    if (wanted != -1 && wantedIndex < t->maxCount && t->slots[wantedIndex] == nullptr) {
        slot = wantedIndex;
    } else if (t->liveCount == 0) {
        slot = 0;
    } else if (t->highestUsed + 1 < t->maxCount) {
        slot = t->highestUsed + 1;
    } else if (t->lowestUsed - 1 >= 1) {
        slot = t->lowestUsed - 1;
    } else {
        slot = 0;
        while (t->slots[slot] != nullptr) ++slot;  // a free slot exists: liveCount < maxCount
    }

    auto* record = static_cast<HandleHeader*>(KV_ALLOC_ZEROED(static_cast<size_t>(t->recordSize)));
    if (record == nullptr) {
        KV_UNLOCK(&t->lock);
        LogWriteFormat("%sハンドルのデータを格納するメモリ領域の確保に失敗しました", t->typeName);
        return -1;
    }
    t->slots[slot] = record;

    int check;
    // A wanted handle keeps its check number; otherwise the counter advances by one and wraps to 0
    // at kHandleCheckLimit.
    if (wanted != -1) {
        check = HandleCheckOf(wanted);
    } else {
        check = t->nextCheck + 1;
        if (check >= kHandleCheckLimit) check = 0;
        t->nextCheck = check;
    }

    record->check = check;
    record->recordSize = t->recordSize;
    // Check, kind bits and slot are packed here in the same fields Validate takes apart.
    record->handle = (check << kHandleCheckShift) | t->kindBits | slot;

    t->liveCount += 1;
    if (t->liveCount == 1) {
        t->lowestUsed = t->highestUsed = slot;
    } else {
        if (slot < t->lowestUsed) t->lowestUsed = slot;
        if (slot > t->highestUsed) t->highestUsed = slot;
    }

    HandleListAdd(&t->listHead, &record->node, record->handle, record);

    // onCreate runs under the kind's lock, after the record is already listed.
    if (t->onCreate != nullptr) t->onCreate(record);
    const int handle = record->handle;
    KV_UNLOCK(&t->lock);
    return handle;
}

int ReleaseHandle(int handle) {
    if (handle < 0) return -1;
    HandleTable* t = TableOf(handle);
    if (!t->opened) return -1;
    KV_LOCK(&t->lock);
    HandleHeader* record = Validate(handle);
    if (record == nullptr) {
        KV_UNLOCK(&t->lock);
        return -1;
    }

    // The owner's flag is set to -1 first, before any wait or onDelete.
    if (record->lostFlag != nullptr) *record->lostFlag = -1;

    if (PendingLoads(record) != 0 && g_LoadHooks.cancel != nullptr) {
        // A result below -1 means the load is being carried out and cannot be cancelled; any other
        // result lets the release go on at once.
        if (g_LoadHooks.cancel(record->loadRequest) < -1) {
            // The load is being carried out: let it finish without holding the kind's lock.  The
            // main-thread steps run meanwhile may release the handle themselves (a failed load)
            // or move its record, so it is looked up afresh each round.  The wait sleeps rather
            // than yields: the worker runs at the lowest priority and must get the processor.
            KV_UNLOCK(&t->lock);
            for (int foreignRounds = 0;;) {
                HandleHeader* current = Validate(handle);
                // The handle was released during the wait (for instance by a failed load's
                // main-thread step), which counts as success.
                if (current == nullptr) return 0;
                if (PendingLoads(current) == 0) break;
                const int stepped =
                    g_LoadHooks.mainThreadStep != nullptr ? g_LoadHooks.mainThreadStep() : -1;
                // Rounds count only while no main-thread step ran; after 5000 of them, about five
                // seconds, the release gives up with -1 and leaves the record in place.
                if (stepped < 0 && ++foreignRounds >= kForeignLoadWaitRounds) return -1;
                PlatformSleep(1);
            }
            KV_LOCK(&t->lock);
            record = Validate(handle);
            if (record == nullptr) {
                KV_UNLOCK(&t->lock);
                return 0;
            }
        }
    }

    // An onDelete result of 1 keeps the record and its handle alive while the call still returns
    // 0.
    if (t->onDelete != nullptr && t->onDelete(record) == 1) {
        KV_UNLOCK(&t->lock);
        return 0;
    }

    const int slot = HandleIndexOf(handle);
    HandleListRemove(&record->node);
    KV_FREE(record);
    t->slots[slot] = nullptr;
    t->liveCount -= 1;
    // The bounds shrink from the freed end past empty slots: with slots 2, 5 and 9 live, releasing
    // 9 moves highestUsed down to 5.
    if (t->liveCount == 0) {
        t->lowestUsed = t->highestUsed = 0;
    } else if (slot == t->highestUsed) {
        while (t->highestUsed > 0 && t->slots[t->highestUsed] == nullptr) --t->highestUsed;
    } else if (slot == t->lowestUsed) {
        while (t->lowestUsed < t->maxCount - 1 && t->slots[t->lowestUsed] == nullptr) ++t->lowestUsed;
    }

    KV_UNLOCK(&t->lock);
    return 0;
}

int ReleaseAllHandles(int kind, HandleFilterFunction filter) {
    if (!ValidKind(kind)) return -1;
    HandleTable* t = &g_Tables[kind];
    if (!t->opened) return -1;

    KV_LOCK(&t->lock);
    if (t->liveCount > 0) {
        // This first pass, under the lock, cancels pending loads; a cancel that does not report a
        // running load clears the count, so the later ReleaseHandle does not wait on it.
        for (int i = t->lowestUsed; i <= t->highestUsed; ++i) {
            HandleHeader* r = t->slots[i];
            if (r == nullptr || (filter != nullptr && filter(r) != 0)) continue;
            if (PendingLoads(r) != 0) {
                int result = g_LoadHooks.cancel != nullptr ? g_LoadHooks.cancel(r->loadRequest) : -1;
                if (result >= -1) ClearPendingLoads(r);
            }
        }
    }
    KV_UNLOCK(&t->lock);

    // Bounds are re-read at every step: a release narrows them, and onDelete may release others.
    for (int i = t->lowestUsed; t->liveCount > 0 && i <= t->highestUsed; ++i) {
        HandleHeader* r = t->slots[i];
        if (r == nullptr || (filter != nullptr && filter(r) != 0)) continue;
        // ReleaseHandle takes the kind's lock itself, which is why the lock was dropped before
        // this loop.
        ReleaseHandle(r->handle);
    }
    return 0;
}

int ResizeHandleRecord(int handle, int newSize) {
    HandleHeader* record = Validate(handle);
    if (record == nullptr || newSize < static_cast<int>(sizeof(HandleHeader))) return -1;
    // An unchanged size returns at once without reallocating.
    if (newSize == record->recordSize) return 0;
    HandleTable* t = TableOf(handle);
    KV_LOCK(&t->lock);
    auto* moved = static_cast<HandleHeader*>(KV_REALLOC(record, static_cast<size_t>(newSize)));
    if (moved == nullptr) {
        KV_UNLOCK(&t->lock);
        return -1;
    }
    moved->recordSize = newSize;
    // The list node lives inside the record, so after a move the slot, the node's data pointer and
    // both neighbours' links must point at the new block.
    if (moved != record) {
        t->slots[HandleIndexOf(handle)] = moved;
        moved->node.data = moved;
        moved->node.previous->next = &moved->node;
        moved->node.next->previous = &moved->node;
    }
    KV_UNLOCK(&t->lock);
    return 0;
}

HandleHeader* LookupHandle(int handle) { return Validate(handle); }

// Null while any load is counted, so callers see only records whose contents are complete.
HandleHeader* LookupLoadedHandle(int handle) {
    HandleHeader* r = Validate(handle);
    return r != nullptr && PendingLoads(r) == 0 ? r : nullptr;
}

// -1 for a handle that does not validate, 1 while loading, else 0.
int IsHandleLoading(int handle) {
    HandleHeader* r = Validate(handle);
    if (r == nullptr) return -1;
    return PendingLoads(r) != 0 ? 1 : 0;
}

int BeginHandleLoad(int handle, int requestNumber) {
    HandleHeader* r = Validate(handle);
    if (r == nullptr) return -1;
    // Loads nest: each BeginHandleLoad needs its own EndHandleLoad, and the latest request number
    // replaces the one the cancel hook is given.
    AddPendingLoads(r, 1);
    r->loadRequest = requestNumber;
    return 0;
}

int EndHandleLoad(int handle) {
    HandleHeader* r = Validate(handle);
    if (r == nullptr) return -1;
    AddPendingLoads(r, -1);
    return 0;
}

int SetHandleLostFlag(int handle, int* pointer) {
    HandleHeader* r = Validate(handle);
    if (r == nullptr) return -1;
    // ReleaseHandle writes -1 through this pointer, so it must stay valid while the handle lives.
    r->lostFlag = pointer;
    return 0;
}

}  // namespace Kelvra
