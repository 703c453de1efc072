// KvAcm.cpp — the Audio Compression Manager, bound at run time from "msacm32.dll".
//
// The sound converter calls these through KvSoundCodec.h.  All eight entry points must be found;
// otherwise nothing stays bound and the compressed kinds are simply not offered.

#include <windows.h>
#include <mmsystem.h>
#include <mmreg.h>
#include <msacm.h>

#include <string.h>

#include "../KvSoundCodec.h"

namespace Kelvra {

namespace {

// The module handle and the eight ACM entry points. AcmBind either fills every slot or unbinds, so
// a non-null module always means that all eight pointers can be called.
struct AcmEntryPoints {
    HMODULE module;
    MMRESULT(ACMAPI* acmFormatSuggest)(HACMDRIVER, LPWAVEFORMATEX, LPWAVEFORMATEX, DWORD, DWORD);
    MMRESULT(ACMAPI* acmStreamOpen)(LPHACMSTREAM, HACMDRIVER, LPWAVEFORMATEX, LPWAVEFORMATEX,
                                    LPWAVEFILTER, DWORD_PTR, DWORD_PTR, DWORD);
    MMRESULT(ACMAPI* acmStreamClose)(HACMSTREAM, DWORD);
    MMRESULT(ACMAPI* acmMetrics)(HACMOBJ, UINT, LPVOID);
    MMRESULT(ACMAPI* acmStreamPrepareHeader)(HACMSTREAM, LPACMSTREAMHEADER, DWORD);
    MMRESULT(ACMAPI* acmStreamConvert)(HACMSTREAM, LPACMSTREAMHEADER, DWORD);
    MMRESULT(ACMAPI* acmStreamUnprepareHeader)(HACMSTREAM, LPACMSTREAMHEADER, DWORD);
    MMRESULT(ACMAPI* acmStreamSize)(HACMSTREAM, DWORD, LPDWORD, DWORD);
};

// One binding for the whole process, zero until AcmBind succeeds. AcmUnbind clears every field at
// once, so a null module is the only test the functions below need.
AcmEntryPoints g_Acm;

// Callers pass SoundFormat records wherever ACM takes a WAVEFORMATEX, and AsFormat casts between
// them, so the two must stay the same size.
static_assert(sizeof(WAVEFORMATEX) == sizeof(SoundFormat), "SoundFormat mirrors WAVEFORMATEX");

// Looks up name in the loaded module and stores it in slot, returning whether it was found. The
// cast goes through void* because GetProcAddress returns a generic function pointer that has to
// become the slot's own type.
template <typename T>
bool Bind(T* slot, const char* name) {
    *slot = reinterpret_cast<T>(reinterpret_cast<void*>(GetProcAddress(g_Acm.module, name)));
    return *slot != nullptr;
}

// ACM prototypes take non-const format pointers, so const is removed here; the formats passed in
// are only read.
LPWAVEFORMATEX AsFormat(const void* f) {
    return reinterpret_cast<LPWAVEFORMATEX>(const_cast<void*>(f));
}

}  // namespace

// Does nothing when already bound. The && chain stops at the first name it cannot find; AcmUnbind
// then frees the DLL and clears the slots, so a partly bound table never survives.
int AcmBind() {
    if (g_Acm.module != nullptr) return 0;
    g_Acm.module = LoadLibraryA("msacm32.dll");
    if (g_Acm.module == nullptr) return -1;
    const bool all = Bind(&g_Acm.acmFormatSuggest, "acmFormatSuggest") &&
                     Bind(&g_Acm.acmStreamOpen, "acmStreamOpen") &&
                     Bind(&g_Acm.acmStreamClose, "acmStreamClose") &&
                     Bind(&g_Acm.acmMetrics, "acmMetrics") &&
                     Bind(&g_Acm.acmStreamPrepareHeader, "acmStreamPrepareHeader") &&
                     Bind(&g_Acm.acmStreamConvert, "acmStreamConvert") &&
                     Bind(&g_Acm.acmStreamUnprepareHeader, "acmStreamUnprepareHeader") &&
                     Bind(&g_Acm.acmStreamSize, "acmStreamSize");
    if (!all) {
        AcmUnbind();
        return -1;
    }
    return 0;
}

void AcmUnbind() {
    if (g_Acm.module != nullptr) FreeLibrary(g_Acm.module);
    memset(&g_Acm, 0, sizeof(g_Acm));
}

int AcmBound() { return g_Acm.module != nullptr ? 1 : 0; }

// Returns 0 both when ACM is not bound and when the query fails, so callers cannot tell those two
// cases apart. On success the initial value is replaced by the size ACM reports.
uint32_t AcmMaxFormatSize() {
    if (!AcmBound()) return 0;
    DWORD size = 30;
    if (g_Acm.acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &size) != MMSYSERR_NOERROR) return 0;
    return size;
}

// With ACM_FORMATSUGGESTF_WFORMATTAG, ACM keeps the format tag already set in *pcm and fills in
// the rest. The destination size given is sizeof(SoundFormat), so only a suggestion that fits in
// that record can succeed.
int AcmSuggestPcm(const void* sourceFormat, SoundFormat* pcm) {
    if (!AcmBound()) return -1;
    return g_Acm.acmFormatSuggest(nullptr, AsFormat(sourceFormat), AsFormat(pcm), sizeof(SoundFormat),
                                  ACM_FORMATSUGGESTF_WFORMATTAG) == MMSYSERR_NOERROR ? 0 : -1;
}

// Opens a non-real-time conversion stream from the source format to the PCM format. The handle
// comes back as void* and is to be closed with AcmCloseStream; null means ACM is unbound or the
// open failed.
void* AcmOpenStream(const void* sourceFormat, const SoundFormat* pcm) {
    if (!AcmBound()) return nullptr;
    HACMSTREAM stream = nullptr;
    if (g_Acm.acmStreamOpen(&stream, nullptr, AsFormat(sourceFormat), AsFormat(pcm), nullptr, 0, 0,
                            ACM_STREAMOPENF_NONREALTIME) != MMSYSERR_NOERROR) {
        return nullptr;
    }
    return stream;
}

void AcmCloseStream(void* stream) {
    if (stream != nullptr && AcmBound()) g_Acm.acmStreamClose(static_cast<HACMSTREAM>(stream), 0);
}

// Both counts are zeroed first, so every return leaves them defined. Each call prepares a fresh
// header over the caller's buffers, converts once, and unprepares the header again, so nothing
// stays pinned between calls.
int AcmConvert(void* stream, const void* source, uint32_t sourceBytes, void* destination,
               uint32_t destinationBytes, uint32_t* used, uint32_t* produced) {
    *used = 0;
    *produced = 0;
    if (stream == nullptr || !AcmBound()) return -1;
    HACMSTREAM s = static_cast<HACMSTREAM>(stream);
    ACMSTREAMHEADER header;
    memset(&header, 0, sizeof(header));
    header.cbStruct = sizeof(header);
    header.pbSrc = static_cast<LPBYTE>(const_cast<void*>(source));
    header.cbSrcLength = sourceBytes;
    header.pbDst = static_cast<LPBYTE>(destination);
    header.cbDstLength = destinationBytes;
    if (g_Acm.acmStreamPrepareHeader(s, &header, 0) != MMSYSERR_NOERROR) return -1;
    // The block-align flag converts only whole source blocks. A trailing part block is left
    // unconverted and shows up as used < sourceBytes, for the caller to send again.
    const MMRESULT r = g_Acm.acmStreamConvert(s, &header, ACM_STREAMCONVERTF_BLOCKALIGN);
    g_Acm.acmStreamUnprepareHeader(s, &header, 0);
    if (r != MMSYSERR_NOERROR) return 0;  // nothing produced: the caller ends the sound
    // A codec's counts are not taken beyond what it was given.
    *used = header.cbSrcLengthUsed < sourceBytes ? header.cbSrcLengthUsed : sourceBytes;
    *produced = header.cbDstLengthUsed < destinationBytes ? header.cbDstLengthUsed : destinationBytes;
    return 0;
}

// With ACM_STREAMSIZEF_SOURCE, sourceBytes is read as an input size and the result is the number
// of destination bytes it needs. *outputBytes is written only on success.
int AcmOutputSize(void* stream, uint32_t sourceBytes, uint32_t* outputBytes) {
    if (stream == nullptr || !AcmBound()) return -1;
    DWORD out = 0;
    if (g_Acm.acmStreamSize(static_cast<HACMSTREAM>(stream), sourceBytes, &out,
                            ACM_STREAMSIZEF_SOURCE) != MMSYSERR_NOERROR) {
        return -1;
    }
    *outputBytes = out;
    return 0;
}

}  // namespace Kelvra
