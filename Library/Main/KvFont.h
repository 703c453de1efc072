// KvFont.h — font handles and their glyph caches.
//
// A font (handle kind 8, at most 40) bundles a system font (through the rasteriser block,
// KvFontRaster.h), a rendering style (plain, edged, grey-level antialiased, 4 x 4 or 8 x 8
// supersampled), and a glyph cache: a texture of square cells, filled on demand and replaced
// first-in first-out, with a table that maps every 16-bit character code to its cell.  The
// library keeps one default font (DEFAULT_FONT), made again whenever its settings change.
// The text drawing over it is KvText.  The public operations are in Kelvra.h.  Main thread
// only; no locks.
#pragma once

#include <stdint.h>

#include "KvBaseImage.h"
#include "KvHandle.h"

namespace Kelvra {

struct RasterFont;

constexpr int kGlyphCapacityLimit = 2024;
constexpr int kFontFaceBytes = 128;

enum FontTypeBits {
    FontBitEdge = 0x01,
    FontBitAntialias = 0x02,
    FontBitSuper4 = 0x10,
    FontBitSuper8 = 0x20,
};

struct FontCodeEntry;

struct GlyphRecord {
    int16_t inUse;
    int16_t xOffset, yOffset;
    int16_t advance;
    int32_t cell;  // record i always uses cell i
    int16_t width, height;
    FontCodeEntry* owner;
};

struct FontCodeEntry {
    int cached;  // 1 cached; 2 for a moment while a string's missing characters are collected
    GlyphRecord* glyph;
};

// What a font was made from, as given (after the -1 defaults).
struct FontParams {
    char face[kFontFaceBytes];  // "" = the default face
    int size, thickness, type, charSetIndex, edgeSize, italic;
    int charSetGiven;
};

struct FontRecord {
    HandleHeader header;
    // faces without outlines: glyphs come from TextOut into an 8-bit image of a cell
    int textOutFallback;
    int* deletedFlag;
    GlyphRecord glyphs[kGlyphCapacityLimit + 1];  // the last is a sentinel
    FontCodeEntry codes[65536];  // by first byte | second byte << 8
    int nextSlot, capacity;
    // the memory cache, used when no cache texture can be made (text is drawn from textures only)
    unsigned char* memoryCache;
    int memoryPitch, memoryBits;
    // settings
    FontParams params;
    int thickness, size, cellHeight, baselineShift, italic, spacing, cellWidth;
    RasterFont* raster;
    int type, charSetIndex, edgeSize;
    int supersample;  // m: 1, 4 or 8
    // the texture cache
    int textureWidth, textureHeight;  // W x H, the body's half (an edged body is 2W wide)
    int cellsPerColumn;
    int bodyGraphic, edgeGraphic;
    int cacheLost;
    int useTextureCache;
    int colourBits;  // 16 or 32
    BaseImage cpuImage;  // the texture's pixels, composed here before upload
};

// The live font of a handle (DEFAULT_FONT: the default font, made when needed), or null.
FontRecord* GetFont(int handle);
// The default font, made or remade from the settings when needed; -1 when it cannot be made.
int EnsureDefaultFont();
// Every character code of the string (up to length bytes or its terminator) into codes (first
// byte | second << 8), with every character not yet cached rendered in one batch (at most the
// cache's capacity of them); codes and work each have room for length entries.  The number of
// characters.
int CacheStringGlyphs(int length, const char* text, FontRecord* font, uint16_t* codes,
                      uint16_t* work);
// Renders the characters into the cache, evicting the oldest cells.  The count rendered.
int RasterizeGlyphs(FontRecord* font, const uint16_t* codes, int count);
void ResetGlyphCache(FontRecord* font);
// Makes the cache texture again when it was lost (after a device rebuild or a mode change).
// 0, or -1 when the font has no texture cache.
int EnsureFontCacheTexture(FontRecord* font);
// The next character of text at position (double-byte aware for the character-set index);
// *code receives its code, the return value its length in bytes (1 or 2; a lead byte before the
// end counts 2, its code then has 0 as the second byte).
int NextCharacter(const unsigned char* text, int position, int length, int charSetIndex,
                  uint16_t* code);

int InitFontSystem();
int EndFontSystem();
int RebuildAllFonts();
// The names of the installed faces for the library's character set (64 bytes each, vertical
// faces and repeats left out).  The count written (at most max).
int EnumFontFaces(char (*names)[64], int max, int gdiCharSet);

// Installs the layer's part in the device's life.
void RegisterFontLayer();

}  // namespace Kelvra
