// KvMemImg.cpp — software images and the product table.

#include "KvMemImg.h"

#include <string.h>

#include "KvLog.h"
#include "KvMemory.h"

namespace Kelvra {

// Software images keep their pixels in a reference-counted body that the creating record and each
// of its views point at. CreateMemImg sets up the body and the pixel block, and MakeMemImgView
// aims another record into that block and adds to the count. ReleaseMemImg drops a record and
// frees the body, and any pixels it owns, when the count reaches zero. Pixel formats come from a
// table that is filled on demand, so bodies of one type and mode share one format; fills write
// rows directly, while copies and uploads go through ConvertPixels.
int32_t ProductTable[256][256];

namespace {

// built stays 0 in the zero-initialised static table until the slot's format is made, so no
// start-up step is needed.
struct MemImgFormatSlot {
    int built;
    PixelFormat format;
};
MemImgFormatSlot g_Formats[2][3];  // pixel type x (plain, alpha, palette)

}  // namespace

const PixelFormat* GetMemImgFormat(int pixelType, int alphaMode, int paletteMode) {
    if (pixelType != MemImgPixel16 && pixelType != MemImgPixel32) return nullptr;
    // Palette wins over alpha: paletteMode 1 with alphaMode 1 selects slot 2.
    const int mode = paletteMode ? 2 : alphaMode ? 1 : 0;
    MemImgFormatSlot& slot = g_Formats[pixelType][mode];
    if (!slot.built) {
        if (pixelType == MemImgPixel16) {
            // The alpha variant widens a 16-bit pixel to 32 bits so the alpha mask fits above the
            // colour bits; palette images hold 8-bit indices.
            static const int bits[3] = {16, 32, 8};
            MakeFormatFromMasks(&slot.format, bits[mode], 0xF800, 0x07E0, 0x001F,
                                mode == 1 ? 0x00FF0000u : 0u, 0, 0, 0);
        } else {
            MakeFormatFromMasks(&slot.format, mode == 2 ? 8 : 32, 0x00FF0000, 0x0000FF00, 0x000000FF,
                                mode == 1 ? 0xFF000000u : 0u, 0, 0, 0);
        }
        // Set only after the format is written; there is no lock, so this relies on main-thread
        // use.
        slot.built = 1;
    }
    return &slot.format;
}

int MemImgBytesPerPixel(int pixelType, int alphaMode, int paletteMode) {
    if (paletteMode) return 1;
    // Must agree with the bit counts GetMemImgFormat uses: 16-bit with alpha is 4 bytes, and
    // palette is always 1.
    if (pixelType == MemImgPixel16) return alphaMode ? 4 : 2;
    return 4;
}

int CreateMemImg(MEMIMG* image, int width, int height, int pitch, uint32_t transparentColour,
                 int pixelType, int paletteMode, int alphaMode, void* pixels) {
    if (image->marker == kMemImgMarker) return -1;
    // Alpha is passed as 0 in palette mode, so the format and the byte count below describe the
    // same layout.
    const PixelFormat* format = GetMemImgFormat(pixelType, paletteMode ? 0 : alphaMode, paletteMode);
    if (format == nullptr || width <= 0 || height <= 0) return -1;
    if (paletteMode) alphaMode = 0;
    const int64_t bpp = MemImgBytesPerPixel(pixelType, alphaMode, paletteMode);
    const int64_t rowBytes = width * bpp;
    // The arithmetic is 64-bit so width x bpp cannot overflow. Example: width 10 at 2 bytes gives
    // rowBytes 20 and an automatic pitch of 32.
    const int64_t rowPitch = pitch == -1 ? (rowBytes + 15) & ~int64_t{15} : pitch;
    // Every fill, copy and view steps pitch bytes a row and writes a whole row: a shorter pitch
    // would run past the block.
    if (rowPitch < rowBytes) {
        LogWriteFormat(
            "メモリイメージのピッチ %lld バイトは 1 ラインの %lld バイトより小さいため作成できません",
            static_cast<long long>(rowPitch), static_cast<long long>(rowBytes));
        return -1;
    }
    const int64_t bytes = rowPitch * height;
    // The pitch must fit the 32-bit body field, and the block must stay under the allocator's
    // request limit.
    if (rowPitch > 0x7FFFFFFF || bytes > 0xFFFF0000LL) return -1;

    MemImgBody* body = image->body;
    // A body already hanging on the record is reused; only one allocated here is freed when the
    // pixel allocation fails.
    const bool ownBody = body == nullptr;
    if (ownBody) {
        body = static_cast<MemImgBody*>(KV_ALLOC_ZEROED(sizeof(MemImgBody)));
        if (body == nullptr) return -1;
    }
    unsigned char* block = static_cast<unsigned char*>(pixels);
    if (block == nullptr) {
        block = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(bytes)));
        if (block == nullptr) {
            if (ownBody) KV_FREE(body);
            return -1;
        }
    }
    body->refCount = 1;
    body->width = width;
    body->height = height;
    body->transparentColour = transparentColour;
    body->pixelType = pixelType;
    body->paletteMode = paletteMode ? 1 : 0;
    body->alphaMode = alphaMode ? 1 : 0;
    body->pitch = static_cast<int32_t>(rowPitch);
    body->format = format;
    // ReleaseMemImg frees the pixels only when this is 0.
    body->externalPixels = pixels != nullptr ? 1 : 0;
    body->pixels = block;

    image->marker = kMemImgMarker;
    image->width = width;
    image->height = height;
    image->pixels = block;
    image->body = body;
    return 0;
}

int CreateScreenMemImg(MEMIMG* image, int width, int height, int pixelType) {
    // Clearing first makes the marker check pass and leaves body null, so CreateMemImg allocates a
    // fresh body.
    memset(image, 0, sizeof(*image));
    return CreateMemImg(image, width, height, -1, 0, pixelType, 0, 0, nullptr);
}

void MakeMemImgView(MEMIMG* view, MEMIMG* source, int x, int y, int width, int height) {
    // A view onto itself is refused, because the release below would drop the very body it is
    // about to share.
    if (!IsMemImgValid(source) || view == source) return;
    if (x < 0 || y < 0 || width <= 0 || height <= 0) return;
    if (static_cast<int64_t>(x) + width > source->width ||
        static_cast<int64_t>(y) + height > source->height) {
        return;
    }
    // A view that is reused lets go of what it showed before.
    ReleaseMemImg(view);
    MemImgBody* body = source->body;
    view->marker = kMemImgMarker;
    view->width = width;
    view->height = height;
    // Example: x 3, y 2, 4-byte pixels, pitch 64 gives an offset of 12 + 128 = 140. The offset
    // starts at source->pixels, so a view of a view is placed relative to that view, within its
    // size.
    view->pixels = source->pixels + static_cast<ptrdiff_t>(x) * body->format->bytesPerPixel +
                   static_cast<ptrdiff_t>(y) * body->pitch;
    view->body = body;
    body->refCount += 1;
}

int IsMemImgValid(const MEMIMG* image) {
    return image->marker == kMemImgMarker && image->body != nullptr ? 1 : 0;
}

void ReleaseMemImg(MEMIMG* image) {
    if (image->marker != kMemImgMarker) return;
    MemImgBody* body = image->body;
    // The body goes only with its last record, but this record is invalidated every time.
    if (body != nullptr && --body->refCount == 0) {
        if (!body->externalPixels) KV_FREE(body->pixels);
        KV_FREE(body);
    }
    image->body = nullptr;
    image->marker = 0;
}

int FillMemImgRect(MEMIMG* image, const Rect* rect, uint32_t value) {
    if (!IsMemImgValid(image)) return -1;
    Rect r = {0, 0, image->width, image->height};
    if (rect != nullptr) {
        r = *rect;
        const Rect whole = {0, 0, image->width, image->height};
        ClipRect(&r, &whole);
    }
    // A rectangle that clips to nothing is not an error.
    if (r.right <= r.left || r.bottom <= r.top) return 0;
    const MemImgBody* body = image->body;
    const int bpp = body->format->bytesPerPixel;
    for (int y = r.top; y < r.bottom; ++y) {
        unsigned char* p = image->pixels + static_cast<ptrdiff_t>(y) * body->pitch +
                           static_cast<ptrdiff_t>(r.left) * bpp;
        const int n = r.right - r.left;
        if (bpp == 1) {
            // One-byte pixels take only the low byte of value.
            memset(p, static_cast<int>(value & 0xFF), static_cast<size_t>(n));
        } else if (bpp == 2) {
            const uint16_t v = static_cast<uint16_t>(value);
            // memcpy stores each pixel without assuming the row is aligned.
            for (int x = 0; x < n; ++x) memcpy(p + 2 * x, &v, 2);
        } else {
            for (int x = 0; x < n; ++x) memcpy(p + 4 * x, &value, 4);
        }
    }
    return 0;
}

int CopyMemImgRect(MEMIMG* dest, const MEMIMG* source, const Rect* sourceRect, int destX,
                   int destY) {
    if (!IsMemImgValid(dest) || !IsMemImgValid(source)) return -1;
    // No clipping happens here; the rectangle reaches ConvertPixels as given.
    const Rect r = sourceRect != nullptr ? *sourceRect : Rect{0, 0, source->width, source->height};
    return ConvertPixels(dest->pixels, dest->body->pitch, dest->body->format, source->pixels,
                         source->body->pitch, source->body->format, nullptr, 0, nullptr, destX,
                         destY, r.left, r.top, r.right, r.bottom, 0, 0, 0);
}

int UploadBaseImageToMemImg(BaseImage* image, BaseImage* alphaImage, MEMIMG* dest, int srcX,
                            int srcY, int width, int height, int destX, int destY, int keyToAlpha) {
    if (!IsMemImgValid(dest) || image->pixels == nullptr) return -1;
    // An image whose format kind is non-zero goes through DecompressBaseImage first, and a failure
    // stops the upload.
    if (image->format.kind != 0 && DecompressBaseImage(image) != 0) return -1;
    if (alphaImage != nullptr && alphaImage->format.kind != 0 && DecompressBaseImage(alphaImage) != 0) {
        return -1;
    }
    // Alpha is used only when the alpha image has pixels once any decompression is done.
    const bool withAlpha = alphaImage != nullptr && alphaImage->pixels != nullptr;
    const int r = ConvertPixels(dest->pixels, dest->body->pitch, dest->body->format, image->pixels,
                                image->pitch, &image->format, withAlpha ? alphaImage->pixels : nullptr,
                                withAlpha ? alphaImage->pitch : 0,
                                withAlpha ? &alphaImage->format : nullptr, destX, destY, srcX, srcY,
                                srcX + width, srcY + height, keyToAlpha,
                                dest->body->transparentColour, 0);
    return r;
}

void BuildProductTable() {
    for (int a = 0; a < 256; ++a) {
        // Integer division rounds down: 255 x 255 gives 255, and 128 x 128 gives 16384 / 255 = 64.
        for (int b = 0; b < 256; ++b) ProductTable[a][b] = a * b / 255;
    }
}

}  // namespace Kelvra
