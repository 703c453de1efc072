// KvMemImg.h — software images (MEMIMG): images in main memory that the graphics layer uses in
// place of textures when no Direct3D device can be made, and the 256 x 256 product table.
//
// A MEMIMG record is owned by its caller (usually inside another structure) and zero-filled
// before first use.  Its pixels live in a MemImgBody shared with every view cut from it; the body
// lives until the image and all its views are released, in any order.  Main thread only; no
// locks.  Callers log their own failures, apart from a refused pitch, which CreateMemImg logs.
#pragma once

#include <stdint.h>

#include "KvBaseImage.h"
#include "KvMath.h"

namespace Kelvra {

constexpr uint32_t kMemImgMarker = 0x12345678u;

enum MemImgPixelType {
    MemImgPixel16 = 0,  // 2 bytes; 4 with alpha; 1 as palette indices
    MemImgPixel32 = 1,  // 4 bytes; 1 as palette indices
};

struct MemImgBody {
    int32_t refCount;           // valid MEMIMG records (the image and its views) that point here
    int32_t width, height;      // the whole image
    int32_t pitch;
    const PixelFormat* format;  // shared, from GetMemImgFormat
    uint32_t transparentColour; // a pixel value of this image's format
    int32_t pixelType;
    int32_t paletteMode;
    int32_t alphaMode;
    int32_t externalPixels;     // 1: supplied by the creator, never freed here
    unsigned char* pixels;
};

struct MEMIMG {
    uint32_t marker;        // kMemImgMarker while valid
    int32_t width, height;  // of this image or view
    unsigned char* pixels;  // top-left pixel; for a view, inside its source's pixels
    MemImgBody* body;
};

// Built once per combination on first request, kept for the life of the process.  Palette mode
// wins over alpha mode.  Null for an unknown pixel type.
const PixelFormat* GetMemImgFormat(int pixelType, int alphaMode, int paletteMode);
int MemImgBytesPerPixel(int pixelType, int alphaMode, int paletteMode);

// pitch -1: width x bytes per pixel rounded up to 16; pixels null: own pixels (not cleared).
// -1 when the record is already valid, for an empty size, for a pitch shorter than width x bytes
// per pixel (logged) or when memory runs out (the record then stays invalid and owns nothing).
int CreateMemImg(MEMIMG* image, int width, int height, int pitch, uint32_t transparentColour,
                 int pixelType, int paletteMode, int alphaMode, void* pixels);
// Zero-fills the record, then an own-pixel image with automatic pitch, key 0, no palette or alpha.
int CreateScreenMemImg(MEMIMG* image, int width, int height, int pixelType);
// A view of the rectangle at (x, y) of source; a rectangle outside the source changes nothing.
void MakeMemImgView(MEMIMG* view, MEMIMG* source, int x, int y, int width, int height);
int IsMemImgValid(const MEMIMG* image);
// Ignores invalid records.
void ReleaseMemImg(MEMIMG* image);
// rect (right and bottom exclusive) is cut to the image; null means the whole image.  value is
// a pixel of the image's format.  0, or -1 for an invalid image.
int FillMemImgRect(MEMIMG* image, const Rect* rect, uint32_t value);
// The caller keeps the rectangle inside source and its copy inside dest.  ConvertPixels' result.
int CopyMemImgRect(MEMIMG* dest, const MEMIMG* source, const Rect* sourceRect, int destX,
                   int destY);
// Converts (srcX, srcY, width, height) of image (with alphaImage's red channel as alpha when
// given) to (destX, destY) of dest, keyed by the body's transparent colour.  Negative on failure.
int UploadBaseImageToMemImg(BaseImage* image, BaseImage* alphaImage, MEMIMG* dest, int srcX,
                            int srcY, int width, int height, int destX, int destY, int keyToAlpha);

// ProductTable[a][b] = a x b / 255; rebuilt at every graphics start-up.
extern int32_t ProductTable[256][256];
void BuildProductTable();

}  // namespace Kelvra
