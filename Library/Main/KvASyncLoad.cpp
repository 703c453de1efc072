// KvASyncLoad.cpp — the loading workers, their request queue and the main-thread hand-off.

#include "KvASyncLoad.h"

#include <string.h>

#include <atomic>

#include "KvClock.h"
#include "KvHandle.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"

namespace Kelvra {

namespace {

constexpr int kSlotBits = 15;
constexpr int kSlotMask = kLoadRequestSlots - 1;
constexpr int kSerialLimit = 0x10000;  // serials 1..65535 keep a number positive
constexpr int kMainThreadBudgetMs = 2;
constexpr int kStartSettleMs = 16;
// A pool ended where the hand-offs that workers wait for cannot run (a fatal error on another
// thread, or inside a hand-off) stops waiting after this many 1 ms rounds.
constexpr int kForeignStopRounds = 5000;
constexpr int kThreadEndWaitMs = 5000;

struct LoadWorker {
    LibThread thread;
    void* wake;        // auto-reset event the parked worker waits on
    int exited;
    int busy;          // running a request
    int waitingMain;   // parked in RunOnMainThread until its hand-off has run
    int parked;
    int parkTime;      // ElapsedMilliseconds when it parked
    LoadRequest* current;
    // The hand-off of RunOnMainThread.
    int (*mainFunction)(void* context);
    void* mainContext;
    int mainResult;
};

struct LoadPool {
    std::atomic<int> created;
    std::atomic<int> started;  // the workers were made and not stopped
    std::atomic<int> closing;
    uint32_t ownerThread;
    TracedLock lock;
    LoadWorker workers[kLoadWorkerCount];
    int workerCount;
    int maxRunning;
    int running;
    LoadRequest* requests[kLoadRequestSlots];
    int highWater;  // one past the highest slot in use
    int count;
    uint64_t nextSequence;
    int nextSerial;
    // Hand-offs in arrival order, by worker: each worker has at most one.
    int mainQueue[kLoadWorkerCount];
    int mainHead;
    int mainCount;
    int processing;  // ProcessMainThreadRequests is running (a nested call returns at once)
};
LoadPool g_Pool;

std::atomic<int> g_UseAsyncLoading{0};

// ---------------------------------------------------------------- under the pool lock

LoadRequest* RequestByNumber(int number) {
    if (number < 0) return nullptr;
    LoadRequest* r = g_Pool.requests[number & kSlotMask];
    return r != nullptr && r->slot == number ? r : nullptr;
}

void RemoveRequest(LoadRequest* r) {
    const int slot = r->slot & kSlotMask;
    g_Pool.requests[slot] = nullptr;
    g_Pool.count -= 1;
    if (slot == g_Pool.highWater - 1) {
        if (g_Pool.count == 0) {
            g_Pool.highWater = 0;
        } else {
            while (g_Pool.highWater > 0 && g_Pool.requests[g_Pool.highWater - 1] == nullptr) {
                --g_Pool.highWater;
            }
        }
    }
    KV_FREE(r);
}

LoadRequest* OldestUntakenRequest() {
    LoadRequest* oldest = nullptr;
    for (int i = 0; i < g_Pool.highWater; ++i) {
        LoadRequest* r = g_Pool.requests[i];
        if (r != nullptr && !r->taken && (oldest == nullptr || r->sequence < oldest->sequence)) {
            oldest = r;
        }
    }
    return oldest;
}

// Wakes at most one parked worker while fewer than maxRunning + extra run: first a worker whose
// request is under way (its hand-off has run), the oldest request first; else, unless busyOnly,
// the worker parked longest (the lower number on a tie).  1 when one was woken.
int WakeLoadWorker(int extra, bool busyOnly) {
    if (g_Pool.running >= g_Pool.maxRunning + extra) return 0;
    int chosen = -1;
    for (int i = 0; i < g_Pool.workerCount; ++i) {
        const LoadWorker& w = g_Pool.workers[i];
        if (!w.parked || w.exited || w.waitingMain || !w.busy) continue;
        if (chosen < 0 || w.current->sequence < g_Pool.workers[chosen].current->sequence) chosen = i;
    }
    if (chosen < 0 && !busyOnly) {
        int longest = -1;
        for (int i = 0; i < g_Pool.workerCount; ++i) {
            const LoadWorker& w = g_Pool.workers[i];
            if (!w.parked || w.exited || w.waitingMain) continue;
            const int parkedFor = MillisecondsSince(w.parkTime);
            if (chosen < 0 || parkedFor > longest) {
                chosen = i;
                longest = parkedFor;
            }
        }
    }
    if (chosen < 0) return 0;
    LoadWorker& w = g_Pool.workers[chosen];
    w.parked = 0;
    g_Pool.running += 1;
    PlatformEventSet(w.wake);
    return 1;
}

void ParkSelf(LoadWorker* self) {
    self->parked = 1;
    self->parkTime = ElapsedMilliseconds();
    g_Pool.running -= 1;
}

LoadWorker* CallingWorker() {
    const uint32_t id = PlatformCurrentThreadId();
    for (int i = 0; i < g_Pool.workerCount; ++i) {
        if (LibThreadHasHandle(&g_Pool.workers[i].thread) && LibThreadId(&g_Pool.workers[i].thread) == id) {
            return &g_Pool.workers[i];
        }
    }
    return nullptr;
}

// ---------------------------------------------------------------- the worker

void LoadWorkerMain(LibThread*, int index) {
    LoadWorker* self = &g_Pool.workers[index];
    PlatformEventWait(self->wake, -1);  // made parked
    for (;;) {
        KV_LOCK(&g_Pool.lock);
        if (g_Pool.closing) {
            self->exited = 1;
            g_Pool.running -= 1;
            KV_UNLOCK(&g_Pool.lock);
            return;
        }
        LoadRequest* r = OldestUntakenRequest();
        if (r != nullptr) {
            r->taken = 1;
            self->busy = 1;
            self->current = r;
            KV_UNLOCK(&g_Pool.lock);
            r->entry(r);
            KV_LOCK(&g_Pool.lock);
            RemoveRequest(r);
            self->busy = 0;
            self->current = nullptr;
            KV_UNLOCK(&g_Pool.lock);
            continue;
        }
        // Nothing to start: hand this worker's turn to one whose hand-off has run.  Looking and
        // parking under one hold of the lock means a request queued meanwhile finds this worker
        // parked and wakes one.
        WakeLoadWorker(1, true);
        ParkSelf(self);
        KV_UNLOCK(&g_Pool.lock);
        PlatformEventWait(self->wake, -1);
    }
}

// ---------------------------------------------------------------- handle loads

struct HandleLoadArguments {
    int handle;
    HandleLoadFunction load;
    const char* fileName;
    const void* settings;
    int settingsSize;
};

void PackHandleLoad(LoadParamWriter* w, const void* arguments) {
    const auto* a = static_cast<const HandleLoadArguments*>(arguments);
    PackLoadInt(w, a->handle);
    PackLoadRecord(w, &a->load, static_cast<int>(sizeof(a->load)));
    PackLoadString(w, a->fileName);
    PackLoadRecord(w, a->settings, a->settings != nullptr ? a->settingsSize : 0);
}

// On the main thread: a load that failed on a worker leaves no handle behind.
int DropFailedHandleLoad(void* context) {
    const int handle = static_cast<int>(reinterpret_cast<intptr_t>(context));
    EndHandleLoad(handle);
    ReleaseHandle(handle);
    return 0;
}

void RunHandleLoad(LoadRequest* request) {
    LoadParamReader reader;
    BeginLoadParams(&reader, request);
    const int handle = UnpackLoadInt(&reader);
    int size = 0;
    const unsigned char* packedLoad = UnpackLoadRecord(&reader, &size);
    HandleLoadFunction load = nullptr;
    if (packedLoad != nullptr && size == static_cast<int>(sizeof(load))) memcpy(&load, packedLoad, sizeof(load));
    const char* fileName = UnpackLoadString(&reader);
    const unsigned char* packedSettings = UnpackLoadRecord(&reader, &size);

    // The function reads the settings as its own record type: give it an aligned copy.
    void* settings = nullptr;
    int result = -1;
    if (packedSettings != nullptr && size > 0) {
        settings = KV_ALLOC(static_cast<size_t>(size));
        if (settings != nullptr) memcpy(settings, packedSettings, static_cast<size_t>(size));
    }
    if (load != nullptr && (size <= 0 || settings != nullptr)) {
        result = load(handle, fileName, settings, size > 0 ? size : 0);
    }
    KV_FREE(settings);

    if (result == 0) {
        EndHandleLoad(handle);
    } else {
        RunOnMainThread(DropFailedHandleLoad, reinterpret_cast<void*>(static_cast<intptr_t>(handle)));
    }
}

// ---------------------------------------------------------------- the handle manager's hooks

int CancelForHandle(int requestNumber) { return CancelLoadRequest(requestNumber, 1); }
int MainThreadStep() { return ProcessMainThreadRequests(); }
const HandleLoadHooks kHandleHooks = {CancelForHandle, MainThreadStep};

// ---------------------------------------------------------------- packing

void PackBytes(LoadParamWriter* w, const void* data, int size) {
    if (w->out != nullptr && size > 0) memcpy(w->out + w->size, data, static_cast<size_t>(size));
    w->size += size;
}

void PackLength(LoadParamWriter* w, int length) {
    if (length > 0xFFFF) {
        w->overflow = 1;
        length = 0xFFFF;
    }
    const unsigned char bytes[2] = {static_cast<unsigned char>(length & 0xFF),
                                    static_cast<unsigned char>(length >> 8)};
    PackBytes(w, bytes, 2);
}

// The bytes of a length-prefixed item, or null past the end; *length the item's length field.
const unsigned char* UnpackItem(LoadParamReader* r, int* length) {
    *length = 0;
    if (r->offset + 2 > r->size) return nullptr;
    *length = r->in[r->offset] | (r->in[r->offset + 1] << 8);
    if (*length < 2 || r->offset + *length > r->size) {
        r->offset = r->size;
        return nullptr;
    }
    const unsigned char* data = r->in + r->offset + 2;
    r->offset += *length;
    return data;
}

}  // namespace

void PackLoadInt(LoadParamWriter* writer, int value) {
    const uint32_t v = static_cast<uint32_t>(value);
    const unsigned char bytes[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
    PackBytes(writer, bytes, 4);
}

void PackLoadRecord(LoadParamWriter* writer, const void* data, int size) {
    if (size < 0 || (size > 0 && data == nullptr)) size = 0;
    if (size > 0xFFFF - 2) {
        writer->overflow = 1;
        size = 0;
    }
    PackLength(writer, size + 2);
    PackBytes(writer, data, size);
}

void PackLoadString(LoadParamWriter* writer, const char* text) {
    if (text == nullptr) {
        PackLength(writer, 2);
        return;
    }
    const size_t length = strlen(text);
    if (length > 0xFFFF - 3) {
        writer->overflow = 1;
        PackLength(writer, 2);
        return;
    }
    PackLength(writer, static_cast<int>(length) + 3);
    PackBytes(writer, text, static_cast<int>(length) + 1);
}

void BeginLoadParams(LoadParamReader* reader, const LoadRequest* request) {
    reader->in = request->params;
    reader->size = request->paramBytes;
    reader->offset = 0;
}

int UnpackLoadInt(LoadParamReader* reader) {
    if (reader->offset + 4 > reader->size) {
        reader->offset = reader->size;
        return 0;
    }
    const unsigned char* p = reader->in + reader->offset;
    reader->offset += 4;
    return static_cast<int>(static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                            (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24));
}

const unsigned char* UnpackLoadRecord(LoadParamReader* reader, int* size) {
    int length = 0;
    const unsigned char* data = UnpackItem(reader, &length);
    *size = data != nullptr ? length - 2 : -1;
    return data;
}

const char* UnpackLoadString(LoadParamReader* reader) {
    int length = 0;
    const unsigned char* data = UnpackItem(reader, &length);
    if (data == nullptr || length == 2 || data[length - 3] != '\0') return nullptr;
    return reinterpret_cast<const char*>(data);
}

LoadRequest* BuildLoadRequest(LoadRequestEntry entry, LoadParamPacker pack, const void* arguments) {
    LoadParamWriter counter = {nullptr, 0, 0};
    pack(&counter, arguments);
    if (counter.overflow) {
        LogWrite("非同期読み込みのパラメータが大きすぎます\n");
        return nullptr;
    }
    const int bytes = static_cast<int>(sizeof(LoadRequest)) + counter.size;
    auto* request = static_cast<LoadRequest*>(KV_ALLOC_ZEROED(static_cast<size_t>(bytes)));
    if (request == nullptr) {
        LogWriteFormat("非同期読み込みデータを格納するメモリ領域 %dByte の確保に失敗しました", bytes);
        return nullptr;
    }
    request->entry = entry;
    request->slot = -1;
    request->params = reinterpret_cast<unsigned char*>(request + 1);
    request->paramBytes = counter.size;
    LoadParamWriter writer = {request->params, 0, 0};
    pack(&writer, arguments);
    return request;
}

void FreeLoadRequest(LoadRequest* request) { KV_FREE(request); }

// ---------------------------------------------------------------- the pool's life

int CreateLoadPoolLock() {
    if (g_Pool.created) return 0;
    InitTracedLock(&g_Pool.lock);
    g_Pool.ownerThread = PlatformCurrentThreadId();
    g_Pool.started = 0;
    g_Pool.closing = 0;
    g_Pool.workerCount = 0;
    g_Pool.running = 0;
    g_Pool.maxRunning = 1;
    memset(g_Pool.requests, 0, sizeof(g_Pool.requests));
    g_Pool.highWater = 0;
    g_Pool.count = 0;
    g_Pool.mainHead = 0;
    g_Pool.mainCount = 0;
    g_Pool.processing = 0;
    if (g_Pool.nextSerial <= 0) g_Pool.nextSerial = 1;
    g_Pool.created = 1;
    SetHandleLoadHooks(&kHandleHooks);
    return 0;
}

int DeleteLoadPoolLock() {
    if (!g_Pool.created) return 0;
    // Workers that never exited (the pool was ended from a foreign thread) may still take the
    // lock: it stays, and the process is about to end.
    for (int i = 0; i < g_Pool.workerCount; ++i) {
        if (LibThreadHasHandle(&g_Pool.workers[i].thread)) return 0;
    }
    SetHandleLoadHooks(nullptr);
    g_Pool.created = 0;
    DeleteTracedLock(&g_Pool.lock);
    return 0;
}

int StartLoadWorkers(int logicalProcessors) {
    if (!g_Pool.created || g_Pool.started) return -1;
    KV_LOCK(&g_Pool.lock);
    g_Pool.maxRunning = logicalProcessors - 1 < 1 ? 1 : logicalProcessors - 1;
    g_Pool.running = 0;
    g_Pool.closing = 0;
    g_Pool.workerCount = 0;
    KV_UNLOCK(&g_Pool.lock);

    int result = 0;
    for (int i = 0; i < kLoadWorkerCount; ++i) {
        LoadWorker* w = &g_Pool.workers[i];
        memset(w, 0, sizeof(*w));
        w->wake = PlatformEventCreate(0, 0);
        if (w->wake == nullptr) {
            result = -1;
            break;
        }
        w->parked = 1;
        w->parkTime = ElapsedMilliseconds();
        if (StartLibThread(&w->thread, LoadWorkerMain, i) != 0) {
            PlatformEventClose(w->wake);
            w->wake = nullptr;
            result = -1;
            break;
        }
        SetLibThreadPriority(&w->thread, 0);
        KV_LOCK(&g_Pool.lock);
        g_Pool.workerCount = i + 1;
        KV_UNLOCK(&g_Pool.lock);
        ResumeLibThread(&w->thread);  // it waits on its event at once
    }
    g_Pool.started = 1;
    if (result == 0) PlatformSleep(kStartSettleMs);
    return result;
}

int StopLoadWorkers() {
    if (!g_Pool.created) return 0;
    g_Pool.closing = 1;
    // Only the owner outside a hand-off can run the hand-offs that workers may wait for; any
    // other caller (a fatal error elsewhere) waits a bounded time.
    const bool canServe = OnLoadPoolOwnerThread() != 0 && !g_Pool.processing;
    LoadWorker* caller = CallingWorker();
    for (int rounds = 0;; ++rounds) {
        int left = 0;
        KV_LOCK(&g_Pool.lock);
        for (int i = 0; i < g_Pool.workerCount; ++i) {
            const LoadWorker& w = g_Pool.workers[i];
            if (LibThreadHasHandle(&w.thread) && !w.exited && &w != caller) ++left;
        }
        KV_UNLOCK(&g_Pool.lock);
        if (left == 0 || (!canServe && rounds >= kForeignStopRounds)) break;
        ProcessMainThreadRequests();
        KV_LOCK(&g_Pool.lock);
        if (g_Pool.running == 0) WakeLoadWorker(0, false);
        KV_UNLOCK(&g_Pool.lock);
        PlatformSleep(1);
    }

    int abandoned = 0;
    for (int i = 0; i < g_Pool.workerCount; ++i) {
        LoadWorker* w = &g_Pool.workers[i];
        if (!LibThreadHasHandle(&w->thread)) continue;
        if (!w->exited || w == caller || PlatformThreadWait(w->thread.handle, kThreadEndWaitMs) != 1) {
            ++abandoned;  // still running: its thread, event and the lock stay
            continue;
        }
        CloseLibThread(&w->thread);
        PlatformEventClose(w->wake);
        w->wake = nullptr;
    }
    if (abandoned > 0) return 0;

    // Requests nobody took: their handles were released before the pool ends, or they had none.
    KV_LOCK(&g_Pool.lock);
    for (int i = 0; i < g_Pool.highWater; ++i) {
        if (g_Pool.requests[i] != nullptr) KV_FREE(g_Pool.requests[i]);
        g_Pool.requests[i] = nullptr;
    }
    g_Pool.highWater = 0;
    g_Pool.count = 0;
    g_Pool.mainHead = 0;
    g_Pool.mainCount = 0;
    g_Pool.running = 0;
    g_Pool.workerCount = 0;
    g_Pool.started = 0;
    KV_UNLOCK(&g_Pool.lock);
    return 0;
}

// ---------------------------------------------------------------- requests in the pool

int QueueLoadRequest(LoadRequest* request) {
    if (!g_Pool.created) return -1;
    KV_LOCK(&g_Pool.lock);
    if (!g_Pool.started || g_Pool.closing) {
        KV_UNLOCK(&g_Pool.lock);
        return -1;
    }
    if (g_Pool.count >= kLoadRequestSlots) {
        KV_UNLOCK(&g_Pool.lock);
        FatalLibraryError("非同期読み込みデータの数が許容量を越えました終了します");
    }
    int slot = g_Pool.highWater;
    if (slot >= kLoadRequestSlots) {
        slot = 0;
        while (g_Pool.requests[slot] != nullptr) ++slot;  // a free slot exists: count < slots
    }
    const int serial = g_Pool.nextSerial;
    g_Pool.nextSerial = serial + 1 < kSerialLimit ? serial + 1 : 1;
    request->slot = (serial << kSlotBits) | slot;
    request->taken = 0;
    request->timeStamp = ElapsedMilliseconds();
    request->sequence = g_Pool.nextSequence++;
    g_Pool.requests[slot] = request;
    if (slot == g_Pool.highWater) g_Pool.highWater = slot + 1;
    g_Pool.count += 1;
    const int number = request->slot;
    WakeLoadWorker(0, false);
    KV_UNLOCK(&g_Pool.lock);
    return number;
}

int CancelLoadRequest(int requestNumber, int refuseIfTaken) {
    if (!g_Pool.created) return -1;
    KV_LOCK(&g_Pool.lock);
    LoadRequest* r = RequestByNumber(requestNumber);
    if (r == nullptr) {
        KV_UNLOCK(&g_Pool.lock);
        return -1;
    }
    if (refuseIfTaken && r->taken) {
        KV_UNLOCK(&g_Pool.lock);
        return -2;
    }
    RemoveRequest(r);
    KV_UNLOCK(&g_Pool.lock);
    return 0;
}

int QueuedLoadRequestCount() {
    if (!g_Pool.created) return 0;
    KV_LOCK(&g_Pool.lock);
    const int n = g_Pool.count;
    KV_UNLOCK(&g_Pool.lock);
    return n;
}

int RunOnMainThread(int (*function)(void* context), void* context) {
    // Without a pool there are no workers: the caller loads synchronously on its own thread.
    if (!g_Pool.created || OnLoadPoolOwnerThread()) return function(context);
    KV_LOCK(&g_Pool.lock);
    LoadWorker* self = CallingWorker();
    if (self == nullptr) {
        KV_UNLOCK(&g_Pool.lock);
        FatalLibraryError("非同期読み込みスレッド以外からメインスレッドへの処理依頼が行われました");
    }
    if (g_Pool.mainCount >= kLoadWorkerCount) {
        KV_UNLOCK(&g_Pool.lock);
        FatalLibraryError("非同期読み込みスレッドからメインスレッドへの処理依頼数が許容量を越えました終了します");
    }
    g_Pool.mainQueue[(g_Pool.mainHead + g_Pool.mainCount) % kLoadWorkerCount] =
        static_cast<int>(self - g_Pool.workers);
    g_Pool.mainCount += 1;
    self->mainFunction = function;
    self->mainContext = context;
    self->mainResult = 0;
    self->waitingMain = 1;
    WakeLoadWorker(1, false);  // another worker runs in this one's place meanwhile
    ParkSelf(self);
    KV_UNLOCK(&g_Pool.lock);
    PlatformEventWait(self->wake, -1);
    KV_LOCK(&g_Pool.lock);
    const int result = self->mainResult;
    KV_UNLOCK(&g_Pool.lock);
    return result;
}

int ProcessMainThreadRequests() {
    if (!g_Pool.created) return 0;
    if (!OnLoadPoolOwnerThread() || g_Pool.processing) return -1;
    g_Pool.processing = 1;
    const int start = ElapsedMilliseconds();
    KV_LOCK(&g_Pool.lock);
    for (int done = 0; g_Pool.mainCount > 0; ++done) {
        if (done > 0 && MillisecondsSince(start) > kMainThreadBudgetMs) break;
        LoadWorker* w = &g_Pool.workers[g_Pool.mainQueue[g_Pool.mainHead]];
        g_Pool.mainHead = (g_Pool.mainHead + 1) % kLoadWorkerCount;
        g_Pool.mainCount -= 1;
        int (*function)(void*) = w->mainFunction;
        void* context = w->mainContext;
        KV_UNLOCK(&g_Pool.lock);
        const int result = function(context);
        KV_LOCK(&g_Pool.lock);
        w->mainResult = result;
        w->waitingMain = 0;
        WakeLoadWorker(0, false);
    }
    // Keep workers going while requests wait: maxRunning - 1 of them (1 when that is 0), never
    // more than there are requests.
    if (g_Pool.started && !g_Pool.closing) {
        int wanted = g_Pool.maxRunning - 1 < 1 ? 1 : g_Pool.maxRunning - 1;
        if (wanted > g_Pool.count) wanted = g_Pool.count;
        while (g_Pool.running < wanted && WakeLoadWorker(0, false)) {
        }
    }
    KV_UNLOCK(&g_Pool.lock);
    g_Pool.processing = 0;
    return 0;
}

int OnLoadPoolOwnerThread() {
    return g_Pool.created && PlatformCurrentThreadId() == g_Pool.ownerThread ? 1 : 0;
}

int LoadPoolMaxRunning() { return g_Pool.created ? g_Pool.maxRunning : 0; }

int LoadPoolRunningWorkers() {
    if (!g_Pool.created) return 0;
    KV_LOCK(&g_Pool.lock);
    const int n = g_Pool.running;
    KV_UNLOCK(&g_Pool.lock);
    return n;
}

// ---------------------------------------------------------------- loading handles

int ShouldLoadAsync() {
    return g_UseAsyncLoading && g_Pool.created && g_Pool.started && !g_Pool.closing &&
                   OnLoadPoolOwnerThread()
               ? 1
               : 0;
}

int QueueHandleLoad(int handle, HandleLoadFunction load, const char* fileName,
                    const void* settings, int settingsSize) {
    if (load == nullptr || LookupHandle(handle) == nullptr || !g_Pool.created) return -1;
    const HandleLoadArguments arguments = {handle, load, fileName, settings, settingsSize};
    LoadRequest* request = BuildLoadRequest(RunHandleLoad, PackHandleLoad, &arguments);
    if (request == nullptr) return -1;
    // Counted on the handle before it is queued, so a load that ends at once never finds its
    // handle uncounted.  Its number is only read by the main thread, which is here.
    BeginHandleLoad(handle, -1);
    const int number = QueueLoadRequest(request);
    if (number < 0) {
        EndHandleLoad(handle);
        FreeLoadRequest(request);
        return -1;
    }
    LookupHandle(handle)->loadRequest = number;
    return 0;
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SetUseAsyncLoading(int useFlag) {
    g_UseAsyncLoading = useFlag != 0 ? 1 : 0;
    return 0;
}

extern "C" int GetUseAsyncLoading(void) { return g_UseAsyncLoading; }

extern "C" int GetAsyncLoadState(int handle) { return IsHandleLoading(handle); }

extern "C" int GetAsyncLoadCount(void) { return QueuedLoadRequestCount(); }
