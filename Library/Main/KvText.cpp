// KvText.cpp — text drawing: byte strings of the active code page drawn with a font's glyph
// cache (KvFont), one textured quad per character (two for edged fonts, the edge first), through
// the 2D image path (KvDraw2D) and the vertex batch.
//
// Each quad carries its own tint (text or edge colour through the draw bright) as its vertex
// colour, and every glyph quad modulates by it, so alternating edge and body quads of one line
// need no state change between them and the line stays one batched draw.  The bright itself is
// never touched.

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "../Kelvra.h"
#include "KvDeviceState.h"
#include "KvDraw2D.h"
#include "KvDrawState.h"
#include "KvFont.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvString.h"

namespace Kelvra {

namespace {

constexpr int kFormatBufferBytes = 2048;
constexpr int kStackCodes = 256;

// The colour through the draw bright, as an opaque 0xFFRRGGBB.
uint32_t Tint(unsigned int colour) {
    int r = 0, g = 0, b = 0;
    UnpackColor(colour, &r, &g, &b);
    const uint32_t bright = g_DrawSettings.bright;
    r = r * static_cast<int>((bright >> 16) & 0xFF) / 255;
    g = g * static_cast<int>((bright >> 8) & 0xFF) / 255;
    b = b * static_cast<int>(bright & 0xFF) / 255;
    return 0xFF000000u | static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 |
           static_cast<uint32_t>(b);
}

// Draws the string's characters from (x, y); the total advance in pixels, or -1.
int DrawGlyphRun(int x, int y, const char* text, int length, unsigned int colour, FontRecord* f,
                 unsigned int edgeColour) {
    y -= f->baselineShift / 2;
    // The vertex colour: the blend parameter as alpha (as every draw), the tint as colour.
    const uint32_t alpha = g_DrawSettings.diffuse & 0xFF000000u;
    const uint32_t body = alpha | (Tint(colour) & 0x00FFFFFFu);
    const uint32_t edge = alpha | (Tint(edgeColour) & 0x00FFFFFFu);
    const int edged = (f->type & FontBitEdge) != 0 && f->edgeGraphic >= 0;
    const int handle = f->header.handle;

    const int stringLength = StrLength(text);
    if (length > stringLength) length = stringLength;
    uint16_t stackCodes[2 * kStackCodes];
    uint16_t* codes = stackCodes;
    if (length > kStackCodes) {
        codes = static_cast<uint16_t*>(KV_ALLOC(static_cast<size_t>(length) * 2 * sizeof(uint16_t)));
        if (codes == nullptr) {
            LogWrite("テキストキャッシュの作成に失敗しました");
            return -1;
        }
    }
    const int count = CacheStringGlyphs(length, text, f, codes, codes + length);
    double pen = 0.0;
    int result = 0;
    for (int i = 0; i < count; ++i) {
        const uint16_t code = codes[i];
        if (f->codes[code].cached != 1) {
            // Evicted while this string's batch was rendered: render it again alone.
            if (RasterizeGlyphs(f, &code, 1) != 1 || LookupHandle(handle) == nullptr) {
                LogWrite("テキストキャッシュの作成に失敗しました");
                result = -1;
                break;
            }
        }
        const GlyphRecord* g = f->codes[code].glyph;
        if (g->width > 0 && g->height > 0 && code != 0x20 && code != 0x4081) {
            const int column = g->cell / f->cellsPerColumn, row = g->cell % f->cellsPerColumn;
            const int sx = column * f->cellWidth + 1, sy = row * f->cellWidth + 1;
            const int px = x + static_cast<int>(pen) + g->xOffset, py = y + g->yOffset;
            if (edged) {
                DrawGraphicRectTinted(px, py, sx, sy, g->width, g->height,
                                      GetGraphic(f->edgeGraphic), 1, edge, DrawModulate);
            }
            DrawGraphicRectTinted(px, py, sx, sy, g->width, g->height,
                                  GetGraphic(f->bodyGraphic), 1, body, DrawModulate);
        }
        pen += g->advance + f->spacing;
    }
    if (codes != stackCodes) KV_FREE(codes);
    return result < 0 ? -1 : static_cast<int>(pen);
}

}  // namespace

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int DrawStringWithFont(int x, int y, const char* text, unsigned int colour, int font,
                                  unsigned int edgeColour) {
    FontRecord* f = font == DEFAULT_FONT ? GetFont(DEFAULT_FONT) : nullptr;
    if (text == nullptr || text[0] == '\0' || g_DrawState.drawAreaEmpty) return 0;
    if (f == nullptr) f = GetFont(font);
    if (f == nullptr) {
        LogWrite("フォントハンドル値が異常です\n");
        return -1;
    }
    WaitWhileIdle();
    if (!f->useTextureCache || !IsDirect3DInUse()) return 0;
    if (EnsureFontCacheTexture(f) != 0) return 0;
    const int length = StrLength(text);
    if (g_DrawSettings.blendMode == BLEND_SUB && !GetGraphicsDeviceCaps()->subtractBlend) {
        const Rect& area = g_DrawState.drawArea;
        if (x >= area.right) return 0;
        Rect r = {{x, y - f->baselineShift / 2, area.right, y - f->baselineShift / 2 + f->size + 3}};
        ClipRect(&r, &area);
        BeginSubtractEmulation(r);
        const int drawn = DrawGlyphRun(x, y, text, length, colour, f, edgeColour);
        EndSubtractEmulation(r);
        return drawn < 0 ? -1 : 0;
    }
    return DrawGlyphRun(x, y, text, length, colour, f, edgeColour) < 0 ? -1 : 0;
}

extern "C" int DrawTextLine(int x, int y, const char* text, unsigned int colour,
                            unsigned int edgeColour) {
    return DrawStringWithFont(x, y, text, colour, DEFAULT_FONT, edgeColour);
}

extern "C" int DrawTextFormat(int x, int y, unsigned int colour, const char* format, ...) {
    if (format == nullptr) return 0;
    char buffer[kFormatBufferBytes];
    va_list args;
    va_start(args, format);
    const int written = vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (written < 0) return -1;
    if (written >= kFormatBufferBytes) {
        // Cut at the buffer's end: a double-byte character split there is left out whole.
        const auto* bytes = reinterpret_cast<const unsigned char*>(buffer);
        const int kind = CurrentCharSetKind();
        int at = 0;
        const int end = kFormatBufferBytes - 1;
        while (at < end) {
            const int step = IsLeadByte(bytes[at], kind) ? 2 : 1;
            if (at + step > end) break;
            at += step;
        }
        buffer[at] = '\0';
    }
    return DrawStringWithFont(x, y, buffer, colour, DEFAULT_FONT, 0);
}
