// The Ogg Theora path over arbitrary bytes: the header and index reading of OpenTheora, then the
// decode thread asked for frames forwards, backwards and far ahead (the input's last bytes choose
// which), each converted into the 32-bit image.  A size, offset or count from the file that a
// read, copy or table trusts shows up here.

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "KvFile.h"
#include "KvMemory.h"
#include "KvMovie.h"
#include "KvPlatform.h"

using namespace Kelvra;

namespace {

// The stream table's reading entries over the memory stream the harness opened.
uintptr_t NoOpen(const char*, int, int, int) { return 0; }
int64_t Tell(uintptr_t s) { return MemoryStreamOps.Tell(s); }
int Seek(uintptr_t s, int64_t o, int origin) { return MemoryStreamOps.Seek(s, o, origin); }
size_t Read(void* d, size_t b, size_t n, uintptr_t s) { return MemoryStreamOps.Read(d, b, n, s); }
int Eof(uintptr_t s) { return MemoryStreamOps.Eof(s); }
int Idle(uintptr_t) { return 1; }
int Close(uintptr_t s) { return MemoryStreamOps.Close(s); }
int NoDir(const char*) { return -1; }
int NoGetDir(char* b) {
    b[0] = '\0';
    return -1;
}
uintptr_t NoFind(const char*, KvFileInfo*) { return static_cast<uintptr_t>(-1); }
int NoNext(uintptr_t, KvFileInfo*) { return -1; }
int NoFindClose(uintptr_t) { return -1; }
const StreamFunctions kMemoryTable = {NoOpen, Close, Tell, Seek, Read, Eof, Idle, NoDir, NoGetDir, NoFind, NoNext, NoFindClose};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int bound = [] {
        LoadSystemEntryPoints();  // the clock the waits for the decode thread read
        InitFileAccess();         // fills MemoryStreamOps
        return 1;
    }();
    (void)bound;
    const int liveBefore = AllocLiveCount();
    MemoryStream* m = OpenMemoryStream(data, static_cast<uint32_t>(size));
    if (m == nullptr) return 0;
    const uintptr_t stream = reinterpret_cast<uintptr_t>(m);
    TheoraDecoder* d = OpenTheora(&kMemoryTable, stream, 10);
    if (d != nullptr) {
        const int count = TheoraFrameCount(d);
        const uint8_t a = size > 0 ? data[size - 1] : 0, b = size > 1 ? data[size - 2] : 0;
        const int targets[4] = {count - 1, a % (count > 0 ? count : 1), b % (count > 0 ? count : 1), 0};
        for (int t : targets) {
            SeekTheoraFrame(d, t);
            OutputTheoraFrame(d, 1, 0);
        }
        AdvanceTheoraFrames(d, 3);
        OutputTheoraFrame(d, 1, 0);
        ReleaseTheora(d);
    }
    MemoryStreamOps.Close(stream);
    if (AllocLiveCount() != liveBefore) __builtin_trap();  // a tracked block left behind
    return 0;
}
