// KvSoftImage.cpp — soft-image handles over the image decoders.

#include "KvSoftImage.h"

#include "KvImageFile.h"
#include "KvLibraryState.h"
#include "KvLog.h"

namespace Kelvra {

namespace {

int DeleteSoftImage(HandleHeader* record) {
    ReleaseBaseImage(&reinterpret_cast<SoftImageRecord*>(record)->image);
    return 0;
}

SoftImageRecord* Lookup(int handle) {
    if (handle < 0 || HandleKindOf(handle) != KindSoftImage) return nullptr;
    return reinterpret_cast<SoftImageRecord*>(LookupHandle(handle));
}

}  // namespace

int InitSoftImages() {
    return OpenHandleKind(KindSoftImage, sizeof(SoftImageRecord), HandleKindCapacity(KindSoftImage),
                          nullptr, DeleteSoftImage, HandleKindTypeName(KindSoftImage));
}

int EndSoftImages() { return CloseHandleKind(KindSoftImage); }

int FreeAllSoftImages() { return ReleaseAllHandles(KindSoftImage, nullptr); }

BaseImage* GetSoftImage(int handle) {
    SoftImageRecord* record = Lookup(handle);
    return record != nullptr ? &record->image : nullptr;
}

}  // namespace Kelvra

using namespace Kelvra;

extern "C" int LoadSoftImageFile(const char* fileName) {
    WaitWhileIdle();
    if (fileName == nullptr) return -1;
    const int handle = IssueHandle(KindSoftImage, -1);
    if (handle == -1) return -1;
    SoftImageRecord* record = Lookup(handle);
    if (LoadBaseImageFile(fileName, &record->image) != 0) {
        LogWriteFormat("画像ファイル %s の読み込みに失敗しました", fileName);
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

extern "C" int ReadSoftImagePixel(int handle, int x, int y, int* r, int* g, int* b, int* a) {
    SoftImageRecord* record = Lookup(handle);
    if (record == nullptr) return -1;
    return ReadBaseImagePixel(&record->image, x, y, r, g, b, a);
}

extern "C" int FreeSoftImage(int handle) {
    if (Lookup(handle) == nullptr) return -1;
    return ReleaseHandle(handle);
}
