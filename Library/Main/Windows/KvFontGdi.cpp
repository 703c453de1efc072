// KvFontGdi.cpp — the glyph rasteriser over GDI (KvFontRaster.h): fonts from CreateFontA, a
// memory DC per font while glyphs are read, GetGlyphOutlineA bitmaps, and TextOutA into an 8-bit
// DIB section for faces that have no outlines.

#include <windows.h>

#include <string.h>

#include "../KvFontRaster.h"
#include "../KvMemory.h"

namespace Kelvra {

// A font plus the GDI objects it borrows while glyphs are read; previous and previousBitmap hold
// what the DC had selected, so RasterEnd can put them back before the DC is deleted.
struct RasterFont {
    HFONT font;
    HDC dc;           // while between RasterBegin and RasterEnd
    HGDIOBJ previous;
    // The text-output image, made on first use at the cell size asked.
    HBITMAP dib;
    HGDIOBJ previousBitmap;
    unsigned char* dibBits;
    // The edge in pixels that dib was made at; a different cell in RasterTextOut makes a new one.
    int dibCell;
};

namespace {

struct FaceCallback {
    void (*onFace)(const char* name, void* context);
    void* context;
};

// Hands each face name to the caller's function; returning 1 keeps the enumeration going.
int CALLBACK OnFontFamily(const LOGFONTA* font, const TEXTMETRICA*, DWORD, LPARAM parameter) {
    auto* callback = reinterpret_cast<FaceCallback*>(parameter);
    callback->onFace(font->lfFaceName, callback->context);
    return 1;
}

// The identity transform in GDI fixed point, where {0, 1} is 1.0, so glyphs come out unscaled and
// unrotated.
const MAT2 kIdentity = {{0, 1}, {0, 0}, {0, 0}, {0, 1}};

}  // namespace

void RasterEnumFaces(int gdiCharSet, void (*onFace)(const char* name, void* context),
                     void* context) {
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) return;
    LOGFONTA wanted;
    // Only the character set is given; the zeroed face name asks for every family in that set.
    memset(&wanted, 0, sizeof(wanted));
    wanted.lfCharSet = static_cast<BYTE>(gdiCharSet);
    FaceCallback callback = {onFace, context};
    EnumFontFamiliesExA(dc, &wanted, OnFontFamily, reinterpret_cast<LPARAM>(&callback), 0);
    ReleaseDC(nullptr, dc);
}

RasterFont* RasterCreateFont(const char* face, int height, int weight, int italic, int gdiCharSet) {
    // An absent face becomes an empty name, which leaves GDI to choose a face for the set and
    // height.
    HFONT font = CreateFontA(height, 0, 0, 0, weight, italic ? TRUE : FALSE, FALSE, FALSE,
                             static_cast<DWORD>(gdiCharSet), OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, NONANTIALIASED_QUALITY, FIXED_PITCH,
                             face != nullptr ? face : "");
    if (font == nullptr) return nullptr;
    // The zeroed block leaves dc, dib and the saved handles null, which RasterBegin and RasterEnd
    // test.
    auto* r = static_cast<RasterFont*>(KV_ALLOC_ZEROED(sizeof(RasterFont)));
    if (r == nullptr) {
        DeleteObject(font);
        return nullptr;
    }
    r->font = font;
    return r;
}

void RasterDeleteFont(RasterFont* font) {
    if (font == nullptr) return;
    // RasterEnd deselects the font and bitmap first, since GDI objects should not be deleted while
    // still selected into a DC.
    RasterEnd(font);
    if (font->dib != nullptr) DeleteObject(font->dib);
    DeleteObject(font->font);
    KV_FREE(font);
}

int RasterBegin(RasterFont* font) {
    if (font == nullptr) return -1;
    // Calling again while a DC exists returns 0 and changes nothing.
    if (font->dc != nullptr) return 0;
    font->dc = CreateCompatibleDC(nullptr);
    if (font->dc == nullptr) return -1;
    font->previous = SelectObject(font->dc, font->font);
    // A DIB kept from an earlier RasterTextOut is selected again so text output can reuse it.
    if (font->dib != nullptr) font->previousBitmap = SelectObject(font->dc, font->dib);
    return 0;
}

void RasterEnd(RasterFont* font) {
    if (font == nullptr || font->dc == nullptr) return;
    if (font->previousBitmap != nullptr) SelectObject(font->dc, font->previousBitmap);
    SelectObject(font->dc, font->previous);
    DeleteDC(font->dc);
    font->dc = nullptr;
    font->previous = nullptr;
    font->previousBitmap = nullptr;
}

int RasterGetTextMetrics(RasterFont* font, RasterTextMetrics* out) {
    TEXTMETRICA tm;
    if (font == nullptr || font->dc == nullptr || !GetTextMetricsA(font->dc, &tm)) return -1;
    out->height = tm.tmHeight;
    out->ascent = tm.tmAscent;
    out->internalLeading = tm.tmInternalLeading;
    out->externalLeading = tm.tmExternalLeading;
    out->maxCharWidth = tm.tmMaxCharWidth;
    return 0;
}

int RasterGetGlyph(RasterFont* font, unsigned code, int format, RasterGlyphMetrics* metrics,
                   void* buffer, int bufferSize) {
    if (font == nullptr || font->dc == nullptr) return -1;
    const UINT kind = format == RasterGlyphGray8 ? GGO_GRAY8_BITMAP : GGO_BITMAP;
    GLYPHMETRICS gm;
    memset(&gm, 0, sizeof(gm));
    // This first call passes no buffer, so it only fills the metrics and returns the byte count
    // the bitmap needs.
    const DWORD need = GetGlyphOutlineA(font->dc, code, kind, &gm, 0, nullptr, &kIdentity);
    if (need == GDI_ERROR) return -1;
    metrics->blackBoxX = static_cast<int>(gm.gmBlackBoxX);
    metrics->blackBoxY = static_cast<int>(gm.gmBlackBoxY);
    metrics->originX = gm.gmptGlyphOrigin.x;
    metrics->originY = gm.gmptGlyphOrigin.y;
    metrics->cellIncX = gm.gmCellIncX;
    // A size of 0 (a blank glyph such as a space) or a missing or short buffer returns the needed
    // size with metrics only, so a caller can call again with a buffer that large.
    if (need == 0 || buffer == nullptr || bufferSize < static_cast<int>(need)) {
        return static_cast<int>(need);
    }
    if (GetGlyphOutlineA(font->dc, code, kind, &gm, need, buffer, &kIdentity) == GDI_ERROR) {
        return -1;
    }
    return static_cast<int>(need);
}

int RasterTextOut(RasterFont* font, const char* chars, int length, int cell, unsigned char* out,
                  int pitch, int* width, int* height) {
    if (font == nullptr || font->dc == nullptr || cell <= 0) return -1;
    // When the cell changes, the DC's original bitmap is selected back before the old DIB is
    // deleted, so previousBitmap again holds the original once the new DIB goes in.
    if (font->dib == nullptr || font->dibCell != cell) {
        struct {
            BITMAPINFOHEADER header;
            RGBQUAD colours[256];
        } info;
        memset(&info, 0, sizeof(info));
        info.header.biSize = sizeof(BITMAPINFOHEADER);
        info.header.biWidth = cell;
        info.header.biHeight = -cell;  // top-down
        info.header.biPlanes = 1;
        info.header.biBitCount = 8;
        info.header.biCompression = BI_RGB;
        // A grey ramp: palette index i is grey level i, so each byte read back is that pixel's
        // brightness.
        for (int i = 0; i < 256; ++i) {
            info.colours[i].rgbRed = info.colours[i].rgbGreen = info.colours[i].rgbBlue =
                static_cast<BYTE>(i);
        }
        void* bits = nullptr;
        HBITMAP dib = CreateDIBSection(font->dc, reinterpret_cast<BITMAPINFO*>(&info),
                                       DIB_RGB_COLORS, &bits, nullptr, 0);
        // On failure the old DIB, if any, stays selected and in use.
        if (dib == nullptr) return -1;
        if (font->previousBitmap != nullptr) SelectObject(font->dc, font->previousBitmap);
        if (font->dib != nullptr) DeleteObject(font->dib);
        font->dib = dib;
        font->dibBits = static_cast<unsigned char*>(bits);
        font->dibCell = cell;
        font->previousBitmap = SelectObject(font->dc, dib);
    }
    SIZE extent;
    if (!GetTextExtentPoint32A(font->dc, chars, length, &extent)) return -1;
    SetTextColor(font->dc, RGB(255, 255, 255));
    SetBkColor(font->dc, RGB(0, 0, 0));
    SetBkMode(font->dc, OPAQUE);
    const RECT all = {0, 0, cell, cell};
    // An empty opaque output fills the whole cell with the black background, wiping the previous
    // text.
    ExtTextOutA(font->dc, 0, 0, ETO_OPAQUE, &all, "", 0, nullptr);
    TextOutA(font->dc, 0, 0, chars, length);
    // GDI may batch drawing, so it is flushed before the bits are read straight from memory.
    GdiFlush();
    // DIB rows are padded to 4 bytes, so a cell of 18 has 20-byte rows; only cell bytes of each
    // row are copied, and the reported size is clipped to the cell.
    const int dibPitch = (cell + 3) & ~3;
    for (int y = 0; y < cell; ++y) {
        memcpy(out + static_cast<ptrdiff_t>(y) * pitch,
               font->dibBits + static_cast<ptrdiff_t>(y) * dibPitch, static_cast<size_t>(cell));
    }
    *width = extent.cx < cell ? extent.cx : cell;
    *height = extent.cy < cell ? extent.cy : cell;
    return 0;
}

}  // namespace Kelvra
