// KvUseCLib.h — the glue to the C libraries the library decodes with: libpng and libjpeg (the
// image decoders DecodePng and DecodeJpeg, declared with the others in KvImageFile.h).  The Ogg
// Vorbis glue joins here with the sound decoders.
//
// Both libraries report errors through a jump back into the decoder, which then destroys the
// library's state and fails; their messages go to the log.
#pragma once

#include "KvImageFile.h"

namespace Kelvra {

// The versions the glue was built against, for the start-up report and tests.
const char* PngLibraryVersion();
int JpegLibraryVersion();

}  // namespace Kelvra
