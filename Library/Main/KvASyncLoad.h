// KvASyncLoad.h — loading on worker threads: a pool of 32 workers at the lowest priority, of
// which at most (logical processors - 1, at least 1) run at once, the queue of LoadRequests
// they take oldest first, and the hand-off of work that must run on the main thread.
//
// The pool's lock is made when the window starts (the thread that makes it owns the pool: the
// main thread) and the workers start once the window stands; both end with the window.  Workers
// park on an event of their own; whoever wakes one clears its parked flag and counts it running
// under the pool lock before setting the event, so no wake is lost and ending the pool can wake
// every parked worker in turn so that it exits.  Workers never hold the pool lock while they run
// a request, nor does the main thread while it runs a hand-off.
//
// ---------------------------------------------------------------- how a loader joins
// A loader of a handle kind (LoadSoftImageFile, LoadGraphicFile and LoadSound do this) splits its
// work into one function of this shape:
//
//     int LoadXInto(int handle, const char* fileName, const void* settings, int settingsSize);
//
// which reads and decodes fileName into the handle's record, calls RunOnMainThread for any step
// that needs the main thread (creating Direct3D textures, sound buffers or voices), and returns
// 0, or -1 after logging why it failed.  It must be callable on the main thread (RunOnMainThread
// then runs its step at once) and on a worker, and it may touch only the record of its handle
// (which nobody else uses while the load is pending) and thread-safe services (tracked memory,
// the stream table, the decoders).  The public loader then reads:
//
//     const int handle = IssueHandle(KindX, -1);
//     if (handle == -1) return -1;
//     if (ShouldLoadAsync() &&
//         QueueHandleLoad(handle, LoadXInto, fileName, &settings, sizeof(settings)) == 0) {
//         return handle;  // loading on a worker
//     }
//     if (LoadXInto(handle, fileName, &settings, sizeof(settings)) != 0) {
//         ReleaseHandle(handle);
//         return -1;
//     }
//     return handle;
//
// settings (any plain record up to 65533 bytes, or null) is copied into the request, so the
// caller's copy may go at once; the function receives an aligned copy.  A load that fails on a
// worker releases its handle on the main thread (the handle then stops being valid, as a failed
// synchronous load leaves no handle behind).  Besides that, the kind's own operations must
// refuse a record while it loads: look records up with LookupLoadedHandle (KvHandle.h) instead
// of LookupHandle, so that drawing a graphic still loading draws nothing (and returns 0) and a
// sound still loading does not play.  Walks over every record (releasing and rebuilding textures
// after a lost device, pausing every sound) either skip records whose pendingLoads is not 0 or,
// as the graphics do, take them as they stand: each main-thread step runs whole between two
// walks, so a record is either untouched or has its device objects complete.  A step that needs
// the device must not run while it is away (KvGraphics asks again later).  The kind's release
// needs nothing: ReleaseHandle cancels a queued load, or waits for a running one while it runs
// the main-thread steps.
#pragma once

#include <stdint.h>

#include "KvThread.h"

namespace Kelvra {

constexpr int kLoadWorkerCount = 32;
constexpr int kLoadRequestSlots = 32768;

// ---------------------------------------------------------------- requests
struct LoadRequest;
typedef void (*LoadRequestEntry)(LoadRequest* request);

struct LoadRequest {
    // The request's number: its slot in the low 15 bits and a serial above them, so a number
    // names one request even after its slot is reused.  Set when it is queued.
    int slot;
    int taken;      // a worker runs it
    int timeStamp;  // ElapsedMilliseconds when queued
    LoadRequestEntry entry;
    uint64_t sequence;  // queue order: the oldest request is started first
    int paramBytes;
    unsigned char* params;  // the packed parameters, in the same block after the record
};

// Parameters are packed in order: an int as 4 bytes; a record as a 16-bit length (its size + 2)
// and its bytes; a string as a 16-bit length (characters + terminator + 2, or 2 for no string)
// and its characters with the terminator.  A writer without a buffer only counts, so a request
// is built by running one packing function twice (BuildLoadRequest).
struct LoadParamWriter {
    unsigned char* out;  // null: count only
    int size;
    int overflow;  // a record or string too long for its 16-bit length
};
void PackLoadInt(LoadParamWriter* writer, int value);
void PackLoadRecord(LoadParamWriter* writer, const void* data, int size);
void PackLoadString(LoadParamWriter* writer, const char* text);

struct LoadParamReader {
    const unsigned char* in;
    int size;
    int offset;
};
void BeginLoadParams(LoadParamReader* reader, const LoadRequest* request);
// Past the end the readers give 0, a record of size -1 (null) and no string.
int UnpackLoadInt(LoadParamReader* reader);
// The record's bytes inside the request (not aligned), or null; *size receives its size.
const unsigned char* UnpackLoadRecord(LoadParamReader* reader, int* size);
// The string inside the request, or null for no string.
const char* UnpackLoadString(LoadParamReader* reader);

typedef void (*LoadParamPacker)(LoadParamWriter* writer, const void* arguments);
// A request whose parameters pack(writer, arguments) writes, in tracked memory; null (logged)
// when the memory cannot be had or a parameter does not fit.
LoadRequest* BuildLoadRequest(LoadRequestEntry entry, LoadParamPacker pack, const void* arguments);
// Frees a request that was never queued.
void FreeLoadRequest(LoadRequest* request);

// ---------------------------------------------------------------- the pool's life
// The pool's lock, owned by the calling thread (the main thread); installs the handle manager's
// load hooks.  0.
int CreateLoadPoolLock();
// After StopLoadWorkers.  0.
int DeleteLoadPoolLock();
// maxRunning = logicalProcessors - 1, at least 1; makes the 32 workers at the lowest priority,
// parked.  0, or -1 when a worker cannot be made (the caller logs it and ends the start-up).
int StartLoadWorkers(int logicalProcessors);
// Wakes each worker in turn until every one has exited, running the main-thread hand-offs
// meanwhile; requests still queued are freed.  0.
int StopLoadWorkers();

// ---------------------------------------------------------------- requests in the pool
// Queues a request built by BuildLoadRequest; the pool owns it from now on and frees it after
// its entry ran (or when it is cancelled), so the caller must not read it afterwards.  Returns
// the request's number (0 or more), or -1 (nothing queued: the caller still owns it) while the
// workers do not run.  A full queue (32768) ends the process with a log line.
int QueueLoadRequest(LoadRequest* request);
// 0: removed and freed; -1: no such request; -2: a worker runs it and refuseIfTaken is set.
// refuseIfTaken 0 removes even a running request: only the worker that runs it does that.
int CancelLoadRequest(int requestNumber, int refuseIfTaken);
// Requests queued or running.
int QueuedLoadRequestCount();

// On a worker: runs function(context) on the main thread at its next ProcessMainThreadRequests
// and returns its result; another worker runs meanwhile.  On the owner thread, and while there
// is no pool, it runs the function at once.  Any other thread ends the process with a log line.
int RunOnMainThread(int (*function)(void* context), void* context);
// The main-thread side: runs queued hand-offs in arrival order for about 2 ms and keeps workers
// running while requests wait.  0; -1 on any thread but the owner and inside a hand-off (where
// it does nothing).
int ProcessMainThreadRequests();
// 1 on the thread that made the pool's lock.
int OnLoadPoolOwnerThread();

// For tests: the number of workers allowed to run at once, and those not parked now.
int LoadPoolMaxRunning();
int LoadPoolRunningWorkers();

// ---------------------------------------------------------------- loading handles
typedef int (*HandleLoadFunction)(int handle, const char* fileName, const void* settings,
                                  int settingsSize);
// 1 when a loader called now should queue its work: SetUseAsyncLoading is on, the workers run
// and the caller is the main thread.
int ShouldLoadAsync();
// Queues load(handle, fileName, settings) on a worker and counts it on the handle
// (BeginHandleLoad) before any worker can take it.  0, or -1 when nothing was queued (the
// caller then loads at once).  See the top of this file.
int QueueHandleLoad(int handle, HandleLoadFunction load, const char* fileName,
                    const void* settings, int settingsSize);

}  // namespace Kelvra
