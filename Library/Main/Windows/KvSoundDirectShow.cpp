// KvSoundDirectShow.cpp — decoding a whole MPEG-1 audio stream with a DirectShow graph.

#include <windows.h>

#include "../KvSoundCodec.h"

namespace Kelvra {

int DecodeWithDirectShow(const void*, uint32_t, SoundFormat*, unsigned char**, uint32_t*) { return -1; }

}  // namespace Kelvra
