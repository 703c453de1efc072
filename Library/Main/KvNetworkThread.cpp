// KvNetworkThread.cpp — the network thread and its queue of name lookups.

#include "KvNetworkThread.h"

#include <string.h>

#include <atomic>
#include <new>

#include "KvLog.h"
#include "KvPlatform.h"
#include "KvThread.h"

namespace Kelvra {

struct NetLookupRequest {
    int handle;
    int port;
    char host[kMaxHostNameLength + 1];
};

struct NetResolver {
    LibThread thread;
    std::atomic<int> references;  // the layer's and the thread's
    std::atomic<int> stopRequest;
    std::atomic<int> ended;
    std::atomic<int> finishedCount;  // read without the lock by the per-frame step
    PlatformLock lock;               // guards the two queues and the counts below
    void* wake;                      // auto-reset: a request was queued, or stop
    int requestCount;
    int busy;                        // a lookup is under way (taken off the request queue)
    int finishedTaken;               // of finishedCount, how many the main thread took
    NetLookupRequest requests[kMaxPendingLookups];
    NetLookupResult finished[kMaxPendingLookups];
};

namespace {

// How long the thread sleeps between looks at its stop request when nothing wakes it.
constexpr int kIdleWaitMs = 200;

void Release(NetResolver* r) {
    if (r->references.fetch_sub(1) != 1) return;
    if (r->wake != nullptr) PlatformEventClose(r->wake);
    PlatformLockDelete(&r->lock);
    r->~NetResolver();
    PlatformHeapFree(r);
}

int Pending(const NetResolver* r) {
    return r->requestCount + r->busy + (r->finishedCount.load() - r->finishedTaken);
}

void ThreadMain(LibThread* thread, int) {
    NetResolver* r = reinterpret_cast<NetResolver*>(thread);  // the thread is the first member
    while (!r->stopRequest.load()) {
        PlatformLockEnter(&r->lock);
        NetLookupRequest request;
        const int have = r->requestCount > 0;
        if (have) {
            request = r->requests[0];
            memmove(&r->requests[0], &r->requests[1],
                    sizeof(r->requests[0]) * static_cast<size_t>(r->requestCount - 1));
            r->requestCount -= 1;
            r->busy = 1;
        }
        PlatformLockLeave(&r->lock);
        if (!have) {
            PlatformEventWait(r->wake, kIdleWaitMs);
            continue;
        }

        NetLookupResult result;
        memset(&result, 0, sizeof(result));
        result.handle = request.handle;
        memcpy(result.host, request.host, sizeof(result.host));
        const int n = NetResolve(request.host, request.port, result.addresses,
                                 kMaxConnectAddresses, &result.error);
        result.count = n > 0 ? n : 0;

        PlatformLockEnter(&r->lock);
        // Finished results are taken in order; the slots taken so far are reused from the front.
        const int taken = r->finishedTaken;
        const int held = r->finishedCount.load() - taken;
        memmove(&r->finished[0], &r->finished[taken], sizeof(r->finished[0]) * static_cast<size_t>(held));
        r->finished[held] = result;
        r->finishedTaken = 0;
        r->finishedCount.store(held + 1);
        r->busy = 0;
        PlatformLockLeave(&r->lock);
    }
    r->ended.store(1);
    Release(r);
}

}  // namespace

NetResolver* StartNetResolver() {
    void* memory = PlatformHeapAlloc(sizeof(NetResolver));
    if (memory == nullptr) {
        LogWrite("ネットワークスレッドのメモリ確保に失敗しました\n");
        return nullptr;
    }
    memset(memory, 0, sizeof(NetResolver));
    NetResolver* r = new (memory) NetResolver;
    r->references.store(1);
    PlatformLockInit(&r->lock);
    r->wake = PlatformEventCreate(0, 0);
    if (r->wake == nullptr || StartLibThread(&r->thread, ThreadMain, 0) != 0) {
        LogWrite("ネットワークスレッドの作成に失敗しました\n");
        Release(r);
        return nullptr;
    }
    r->references.store(2);
    ResumeLibThread(&r->thread);
    return r;
}

int QueueNetLookup(NetResolver* r, int handle, const char* host, int port) {
    if (r == nullptr || strlen(host) > static_cast<size_t>(kMaxHostNameLength)) return -1;
    PlatformLockEnter(&r->lock);
    if (Pending(r) >= kMaxPendingLookups) {
        PlatformLockLeave(&r->lock);
        return -1;
    }
    NetLookupRequest& q = r->requests[r->requestCount++];
    q.handle = handle;
    q.port = port;
    strcpy(q.host, host);
    PlatformLockLeave(&r->lock);
    PlatformEventSet(r->wake);
    return 0;
}

int TakeNetLookup(NetResolver* r, NetLookupResult* out) {
    if (r == nullptr || r->finishedCount.load() == 0) return 0;
    PlatformLockEnter(&r->lock);
    int got = 0;
    if (r->finishedTaken < r->finishedCount.load()) {
        *out = r->finished[r->finishedTaken++];
        if (r->finishedTaken == r->finishedCount.load()) {
            r->finishedTaken = 0;
            r->finishedCount.store(0);
        }
        got = 1;
    }
    PlatformLockLeave(&r->lock);
    return got;
}

int StopNetResolver(NetResolver* r, int waitMs) {
    if (r == nullptr) return 1;
    r->stopRequest.store(1);
    PlatformEventSet(r->wake);
    for (int waited = 0; !r->ended.load() && waited < waitMs; ++waited) PlatformSleep(1);
    const int ended = r->ended.load();
    if (!ended) LogWrite("ネットワークスレッドが名前解決から戻らないので待たずに進みます\n");
    CloseLibThread(&r->thread);
    Release(r);
    return ended;
}

}  // namespace Kelvra
