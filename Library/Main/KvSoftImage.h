// KvSoftImage.h — soft images: a BaseImage in main memory behind a handle (kind 2), so a program
// can load a picture and read its pixels without a graphics device.  Main thread only.
// The public calls (LoadSoftImageFile, ReadSoftImagePixel, FreeSoftImage) are in Kelvra.h.
#pragma once

#include "KvBaseImage.h"
#include "KvHandle.h"

namespace Kelvra {

struct SoftImageRecord {
    HandleHeader header;
    BaseImage image;  // empty until a load fills it
};

// Open and close the handle kind; a second open, or a close without an open, returns -1.
int InitSoftImages();
int EndSoftImages();
// Releases every soft image.  0, or -1 when the kind is not open.
int FreeAllSoftImages();

// The record's image, or null for a bad handle or one still loading.
BaseImage* GetSoftImage(int handle);

}  // namespace Kelvra
