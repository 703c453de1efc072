// KvSoundHost.cpp — the system sound codecs of the native build: none.  The Audio Compression
// Manager and DirectShow are Windows services; here every question about them is answered "not
// available", so the converter falls through to its portable kinds exactly as it does on a
// Windows without those components.

#include "../KvSoundCodec.h"

namespace Kelvra {

int AcmBind() { return -1; }
void AcmUnbind() {}
int AcmBound() { return 0; }
uint32_t AcmMaxFormatSize() { return 0; }
int AcmSuggestPcm(const void*, SoundFormat*) { return -1; }
void* AcmOpenStream(const void*, const SoundFormat*) { return nullptr; }
void AcmCloseStream(void*) {}
int AcmConvert(void*, const void*, uint32_t, void*, uint32_t, uint32_t* used, uint32_t* produced) {
    *used = 0;
    *produced = 0;
    return -1;
}
int AcmOutputSize(void*, uint32_t, uint32_t*) { return -1; }

int DecodeWithDirectShow(const void*, uint32_t, SoundFormat*, unsigned char**, uint32_t*) { return -1; }

}  // namespace Kelvra
