// KvSoftImage.cpp — soft-image handles over the image decoders.

#include "KvSoftImage.h"

#include "KvASyncLoad.h"
#include "KvImageFile.h"
#include "KvLibraryState.h"
#include "KvLog.h"

namespace Kelvra {

namespace {

// Delete callback registered in InitSoftImages: releasing a handle frees its decoded image, and it
// always reports success.
int DeleteSoftImage(HandleHeader* record) {
    ReleaseBaseImage(&reinterpret_cast<SoftImageRecord*>(record)->image);
    return 0;
}

// Any valid handle, loaded or still loading (releasing takes either).
SoftImageRecord* Lookup(int handle) {
    if (handle < 0 || HandleKindOf(handle) != KindSoftImage) return nullptr;
    return reinterpret_cast<SoftImageRecord*>(LookupHandle(handle));
}

// A handle whose image is there: one still loading is refused.
SoftImageRecord* LookupLoaded(int handle) {
    if (handle < 0 || HandleKindOf(handle) != KindSoftImage) return nullptr;
    return reinterpret_cast<SoftImageRecord*>(LookupLoadedHandle(handle));
}

// Fills the handle's image; on the main thread, or on a loading worker.
int LoadSoftImageInto(int handle, const char* fileName, const void*, int) {
    // Uses Lookup rather than LookupLoaded, because the handle is still marked as loading while
    // this runs.
    SoftImageRecord* record = Lookup(handle);
    if (record == nullptr) return -1;
    // On failure only the log is written here; the synchronous caller releases the handle itself.
    if (LoadBaseImageFile(fileName, &record->image) != 0) {
        LogWriteFormat("画像ファイル %s の読み込みに失敗しました", fileName);
        return -1;
    }
    return 0;
}

}  // namespace

int InitSoftImages() {
    return OpenHandleKind(KindSoftImage, sizeof(SoftImageRecord), HandleKindCapacity(KindSoftImage),
                          nullptr, DeleteSoftImage, HandleKindTypeName(KindSoftImage));
}

int EndSoftImages() { return CloseHandleKind(KindSoftImage); }

int FreeAllSoftImages() { return ReleaseAllHandles(KindSoftImage, nullptr); }

BaseImage* GetSoftImage(int handle) {
    SoftImageRecord* record = LookupLoaded(handle);
    return record != nullptr ? &record->image : nullptr;
}

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int LoadSoftImageFile(const char* fileName) {
    WaitWhileIdle();
    if (fileName == nullptr) return -1;
    // The handle is issued before any file is read, so a worker has a record to fill.
    const int handle = IssueHandle(KindSoftImage, -1);
    if (handle == -1) return -1;
    // When the queue accepts the job, the handle is returned at once, still loading; GetSoftImage
    // and ReadSoftImagePixel refuse it until the load ends. If queueing fails, loading falls
    // through to the calling thread.
    if (ShouldLoadAsync() && QueueHandleLoad(handle, LoadSoftImageInto, fileName, nullptr, 0) == 0) {
        return handle;
    }
    if (LoadSoftImageInto(handle, fileName, nullptr, 0) != 0) {
        // A failed synchronous load leaves no empty handle behind.
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

extern "C" int ReadSoftImagePixel(int handle, int x, int y, int* r, int* g, int* b, int* a) {
    SoftImageRecord* record = LookupLoaded(handle);
    if (record == nullptr) return -1;
    return ReadBaseImagePixel(&record->image, x, y, r, g, b, a);
}

extern "C" int FreeSoftImage(int handle) {
    // Lookup accepts a handle still loading, so a pending load can be freed.
    if (Lookup(handle) == nullptr) return -1;
    return ReleaseHandle(handle);
}
