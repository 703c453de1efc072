// KvFontHost.cpp — the stand-in glyph rasteriser of the native build (KvFontHost.h).

#include "KvFontHost.h"

#include <string.h>

#include "../KvFontRaster.h"
#include "../KvMemory.h"

namespace Kelvra {

// The creation arguments are kept for the metrics and glyphs. dcOpen is set by RasterBegin and
// cleared by RasterEnd, and the metric, glyph and text calls fail with -1 while it is 0.
struct RasterFont {
    int height, weight, italic, charSet;
    int dcOpen;
};

namespace {

// Holds both the tests' switches and the counters. As a zero-filled static it starts at the
// defaults, and HostFontReset zeroes it again.
HostFontSettings g_Settings;

// The faces the stand-in system lists, per character set (vertical faces and a repeated name
// included, as a system lists them).
struct HostFace {
    const char* name;
    int shiftJis;  // listed for the Shift-JIS set too (every face is listed for the default set)
};
const HostFace kFaces[] = {
    {"ＭＳ ゴシック", 1}, {"@ＭＳ ゴシック", 1}, {"ＭＳ 明朝", 1},
    {"ＭＳ ゴシック", 1}, {"Courier", 0},
};

}  // namespace

HostFontSettings* HostFontSetup() { return &g_Settings; }
void HostFontReset() { memset(&g_Settings, 0, sizeof(g_Settings)); }

// With the default set all five entries are listed, duplicates included. With Shift-JIS only the
// four flagged ones are listed. Any other set lists nothing.
void RasterEnumFaces(int gdiCharSet, void (*onFace)(const char* name, void* context),
                     void* context) {
    for (const HostFace& f : kFaces) {
        if (gdiCharSet == kGdiDefaultCharSet || (gdiCharSet == kGdiShiftJisCharSet && f.shiftJis)) {
            onFace(f.name, context);
        }
    }
}

// A refused creation (failCreate, or height 0 or below) returns null before anything is counted or
// recorded. The zeroed allocation leaves dcOpen at 0. strncpy writes at most 63 bytes, so the last
// byte of lastFace keeps the 0 the reset left. A null face is recorded as "".
RasterFont* RasterCreateFont(const char* face, int height, int weight, int italic, int gdiCharSet) {
    if (g_Settings.failCreate || height <= 0) return nullptr;
    auto* f = static_cast<RasterFont*>(KV_ALLOC_ZEROED(sizeof(RasterFont)));
    if (f == nullptr) return nullptr;
    f->height = height;
    f->weight = weight;
    f->italic = italic;
    f->charSet = gdiCharSet;
    ++g_Settings.createCalls;
    strncpy(g_Settings.lastFace, face != nullptr ? face : "", sizeof(g_Settings.lastFace) - 1);
    g_Settings.lastCharSet = gdiCharSet;
    g_Settings.lastHeight = height;
    return f;
}

void RasterDeleteFont(RasterFont* font) {
    if (font != nullptr) KV_FREE(font);
}

int RasterBegin(RasterFont* font) {
    if (font == nullptr) return -1;
    font->dcOpen = 1;
    ++g_Settings.beginCalls;
    return 0;
}

void RasterEnd(RasterFont* font) {
    if (font != nullptr) font->dcOpen = 0;
}

// For height 16: internal leading 2, ascent 14, widest character 9.
int RasterGetTextMetrics(RasterFont* font, RasterTextMetrics* out) {
    if (font == nullptr || !font->dcOpen) return -1;
    out->height = font->height;
    out->internalLeading = font->height / 8;
    out->externalLeading = 0;
    out->ascent = font->height - font->height / 8;
    out->maxCharWidth = font->height / 2 + 1;
    return 0;
}

// Example at height 16, code 0x41: advance 8, box 7 x 13. Gray pitch is (7 + 3) & ~3 = 8, so 104
// bytes. Mono pitch is ((7 + 31) / 32) * 4 = 4, so 52 bytes. A code above 0xFF is wide: advance
// 16, box 14 x 13.
int RasterGetGlyph(RasterFont* font, unsigned code, int format, RasterGlyphMetrics* m,
                   void* buffer, int bufferSize) {
    if (font == nullptr || !font->dcOpen) return -1;
    if (g_Settings.noOutlines || (g_Settings.failCode != 0 && code == g_Settings.failCode)) return -1;
    ++g_Settings.glyphCalls;
    const int h = font->height;
    const int ascent = h - h / 8;
    const bool wide = code > 0xFF;
    m->cellIncX = wide ? h : h / 2;
    // Both space codes get a 1 x 1 box at origin 0 and return 0: no bitmap size and nothing
    // written.
    if (code == 0x20 || code == 0x8140) {
        m->blackBoxX = m->blackBoxY = 1;
        m->originX = m->originY = 0;
        return 0;
    }
    m->blackBoxX = wide ? h - 2 : h / 2 - 1;
    if (m->blackBoxX < 1) m->blackBoxX = 1;
    m->blackBoxY = ascent - 1;
    if (m->blackBoxY < 1) m->blackBoxY = 1;
    m->originX = 1;
    m->originY = ascent - 1;
    const int w = m->blackBoxX, bh = m->blackBoxY;
    const int pitch = format == RasterGlyphGray8 ? (w + 3) & ~3 : ((w + 31) / 32) * 4;
    const int need = pitch * bh;
    // A null or short buffer turns the call into a size query: the needed byte count is returned
    // and nothing is written.
    if (buffer == nullptr || bufferSize < need) return need;
    auto* bits = static_cast<unsigned char*>(buffer);
    memset(bits, 0, static_cast<size_t>(need));
    // A frame, and inside it a column pattern from the code's bits.
    for (int y = 0; y < bh; ++y) {
        for (int x = 0; x < w; ++x) {
            const bool frame = x == 0 || y == 0 || x == w - 1 || y == bh - 1;
            // Inner pixels come from bit (x + y) % 16 of the code, only on every third diagonal,
            // so different codes give different patterns.
            const bool inner = ((code >> ((x + y) % 16)) & 1) != 0 && (x + y) % 3 == 0;
            if (!frame && !inner) continue;
            if (format == RasterGlyphGray8) {
                bits[y * pitch + x] = static_cast<unsigned char>(frame ? 64 : 32);
            } else {
                // Mono rows pack eight pixels per byte, the leftmost pixel in the high bit.
                bits[y * pitch + x / 8] |= static_cast<unsigned char>(0x80 >> (x % 8));
            }
        }
    }
    return need;
}

// Clears and fills the whole cell x cell square, so out must hold cell rows of pitch bytes. The
// size reported is the glyph size clamped to the cell. Example: height 16, one byte, cell 20 gives
// width 8 and height 16. The top row is lit for x 0..6 and the left column for y 0..14. A space
// lights nothing.
int RasterTextOut(RasterFont* font, const char* chars, int length, int cell, unsigned char* out,
                  int pitch, int* width, int* height) {
    if (font == nullptr || !font->dcOpen || cell <= 0 || length <= 0) return -1;
    const int w = length == 2 ? font->height : font->height / 2;
    *width = w < cell ? w : cell;
    *height = font->height < cell ? font->height : cell;
    for (int y = 0; y < cell; ++y) {
        for (int x = 0; x < cell; ++x) {
            const bool on = chars[0] != ' ' && x < *width - 1 && y < *height - 1 && (x == 0 || y == 0);
            out[y * pitch + x] = on ? 255 : 0;
        }
    }
    return 0;
}

}  // namespace Kelvra
