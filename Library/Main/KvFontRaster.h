// KvFontRaster.h — the glyph rasteriser: the system's font faces and the bitmaps of single
// characters.
//
// The font layer (KvFont) keeps handles, glyph caches and layout; it reaches the system's fonts
// only through the functions declared here.  Windows/KvFontGdi.cpp supplies them over GDI (a
// font, a memory DC it is selected into, GetGlyphOutlineA, and TextOutA into an 8-bit DIB for
// faces without outlines); Host/KvFontHost.cpp supplies a stand-in that draws made-up glyphs, so
// the font logic is tested natively.  Strings and face names are bytes of the active code page.
// Main thread only.
#pragma once

#include <stdint.h>

namespace Kelvra {

struct RasterFont;  // opaque: a GDI font with its memory DC

// GDI character-set values.
constexpr int kGdiDefaultCharSet = 1;
constexpr int kGdiShiftJisCharSet = 128;

// Calls onFace with the name of every face family the system lists for the GDI character set,
// in the system's order (vertical faces and repeated names included).
void RasterEnumFaces(int gdiCharSet, void (*onFace)(const char* name, void* context),
                     void* context);

// A font of the cell height (pixels), weight (100..900), italic flag and GDI character set, with
// the face (null: no face name, the system picks one).  Monochrome, fixed pitch asked.  Null on
// failure.
RasterFont* RasterCreateFont(const char* face, int height, int weight, int italic, int gdiCharSet);
void RasterDeleteFont(RasterFont* font);

// Selects the font into a memory DC for the calls that follow, until RasterEnd.  0, or -1 when no
// DC could be had.
int RasterBegin(RasterFont* font);
void RasterEnd(RasterFont* font);

struct RasterTextMetrics {
    int height;  // tmHeight
    int ascent;
    int internalLeading, externalLeading;
    int maxCharWidth;
};
// Between RasterBegin and RasterEnd.  0, or -1.
int RasterGetTextMetrics(RasterFont* font, RasterTextMetrics* out);

enum RasterGlyphFormat {
    RasterGlyphBitmap = 0,  // 1 bit a pixel, most significant first, rows padded to 4 bytes
    RasterGlyphGray8 = 1,   // a byte a pixel, 0..64, rows padded to 4 bytes
};
struct RasterGlyphMetrics {
    int blackBoxX, blackBoxY;  // the bitmap's size
    int originX, originY;      // the bitmap's top-left from the pen, y upwards from the baseline
    int cellIncX;              // the advance
};
// The coverage image of a character (a byte, or lead << 8 | trail) with the identity matrix:
// the metrics always, the bitmap (rows top to bottom) into buffer when it is given and large
// enough.  The size the bitmap needs (0 for a blank character such as a space), or -1 when the
// system has no outline for it.  Between RasterBegin and RasterEnd.
int RasterGetGlyph(RasterFont* font, unsigned code, int format, RasterGlyphMetrics* metrics,
                   void* buffer, int bufferSize);

// For faces without outlines: the character (1 or 2 bytes) drawn white on black into a
// cell x cell 8-bit image (levels 0..255, rows top to bottom, pitch bytes apart), and the text
// extent.  0, or -1.  Between RasterBegin and RasterEnd.
int RasterTextOut(RasterFont* font, const char* chars, int length, int cell, unsigned char* out,
                  int pitch, int* width, int* height);

}  // namespace Kelvra
