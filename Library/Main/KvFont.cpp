// KvFont.cpp — font handles and their glyph caches (KvFont.h).
//
// Glyphs are read once from the rasteriser block (GDI on Windows) and composed in a CPU copy of
// the cache texture: white pixels whose alpha is the coverage, the edge image (the glyph dilated
// by a brush, minus the glyph) in the texture's right half.  Only the glyph's own rectangle is
// uploaded.  Supersampled fonts read a 1-bit glyph at 4 or 8 times the size and count the set
// bits of each block, so every grey glyph has levels 0..64.

#include "KvFont.h"

#include <string.h>

#include "KvDeviceState.h"
#include "KvDraw2D.h"
#include "KvFontRaster.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvScreen.h"
#include "KvString.h"

namespace Kelvra {

namespace {

// The GDI character set of each character-set index.
const int kGdiCharSets[5] = {kGdiDefaultCharSet, kGdiShiftJisCharSet, 129, 136, 134};
// Face used when a font is made without a face name; its fallback chain ends with a null face
// under the default character set.
const char kDefaultFace[] = "ＭＳ ゴシック";
constexpr int kMaxFontSize = 1024;
constexpr int kMaxEdgeSize = 64;

// The default font's settings. The set flags mark fields the application chose before the font
// system ran, so InitFontSystem keeps those and resets the rest to 16 / 6 / edge 1 / no face, type
// 0, italic 0, spacing 0.
struct DefaultFontSettings {
    FontParams params;  // charSetIndex -1: the library's
    int spacing;
    // what the application set before the font system started (kept by its start)
    int setFace, setSize, setThickness, setType, setCharSet, setEdge, setItalic, setSpacing;
};

// State shared by every font handle. It is one static instance, valid between InitFontSystem and
// EndFontSystem, which `running` reports.
struct FontSystem {
    int running;
    int defaultFont;  // -1 when none; the handle's lost flag puts -1 back when it goes
    DefaultFontSettings defaults;
    DefaultFontSettings remembered;  // across a screen-mode change
    // Number of set bits of each byte value, filled by InitFontSystem. Supersampled glyphs sum it
    // to get coverage levels.
    unsigned char bitCount[256];
    // the rasterising work buffers, grown as needed and freed with the font system
    unsigned char* glyphBits;
    // Capacity of glyphBits in bytes. It is 0 whenever the buffer is absent, so the next request
    // always allocates.
    int glyphBitsSize;
    int* levels;  // body, then edge levels of one glyph
    // Capacity of levels counted in ints, not bytes.
    int levelsSize;
};
// Static start values match the reset values in InitFontSystem, so SetDefault* calls made before
// start see the same defaults.
FontSystem g_Fonts = [] {
    FontSystem s{};
    s.defaultFont = -1;
    s.defaults.params.size = 16;
    s.defaults.params.thickness = 6;
    s.defaults.params.charSetIndex = -1;
    s.defaults.params.edgeSize = 1;
    return s;
}();

// Rejects negatives and handles of other kinds before the table lookup, so callers may pass any
// int, including -1 for "no default font".
FontRecord* Lookup(int handle) {
    if (handle < 0 || HandleKindOf(handle) != KindFont) return nullptr;
    return reinterpret_cast<FontRecord*>(LookupHandle(handle));
}

// Character-set kinds outside the ShiftJis..Gb2312 range fall back to ShiftJis. The returned kind
// is used directly as an index into kGdiCharSets.
int LibraryCharSetIndex() {
    const int kind = CurrentCharSetKind();
    return kind >= CharSetShiftJis && kind <= CharSetGb2312 ? kind : CharSetShiftJis;
}

// Super8 wins when both supersample bits are set, so type Super4|Super8 reads at 8 times the size.
int SupersampleOf(int type) {
    if (type & FontBitSuper8) return 8;
    if (type & FontBitSuper4) return 4;
    return 1;
}

// ---------------------------------------------------------------- faces

struct FaceCollector {
    // Caller-owned array of max 64-byte name slots; count is how many are filled.
    char (*names)[64];
    int max, count;
};

// Enumeration callback. Empty names and names starting with '@' are dropped, and each name is
// clipped to 63 characters before the duplicate check, so two faces that differ only past 63
// characters collapse into one. Names beyond max are silently dropped.
void CollectFace(const char* name, void* context) {
    auto* c = static_cast<FaceCollector*>(context);
    if (name == nullptr || name[0] == '@' || name[0] == '\0') return;
    char clipped[64];
    StrCopyN(clipped, name, 64);
    for (int i = 0; i < c->count; ++i) {
        if (strcmp(c->names[i], clipped) == 0) return;
    }
    if (c->count < c->max) memcpy(c->names[c->count++], clipped, 64);
}

// Compares against at most 256 enumerated faces, so a face listed later reads as not installed.
bool FaceInstalled(const char* face, int gdiCharSet) {
    constexpr int kMaxFaces = 256;
    auto* names = static_cast<char(*)[64]>(KV_ALLOC(sizeof(char[64]) * kMaxFaces));
    if (names == nullptr) return true;  // cannot tell: keep the character set asked for
    const int n = EnumFontFaces(names, kMaxFaces, gdiCharSet);
    bool found = false;
    for (int i = 0; i < n && !found; ++i) found = strcmp(names[i], face) == 0;
    KV_FREE(names);
    return found;
}

// The system font for the record's settings at the height (the fall-backs of each case); null
// after logging the failure.
RasterFont* MakeSystemFont(FontRecord* f, int height) {
    // Each entry starts from the requested character set and falls back to the default, then
    // Shift-JIS for a named face. For the built-in face it falls back to the default set, then any
    // face.
    const FontParams& p = f->params;
    // Thickness scales to a GDI-style weight, e.g. the default 6 gives 600.
    const int weight = f->thickness * 100;
    const int gdi = kGdiCharSets[f->charSetIndex];
    RasterFont* r;
    if (p.face[0] != '\0') {
        r = RasterCreateFont(p.face, height, weight, f->italic, gdi);
        if (r == nullptr) r = RasterCreateFont(p.face, height, weight, f->italic, kGdiDefaultCharSet);
        if (r == nullptr) r = RasterCreateFont(p.face, height, weight, f->italic, kGdiShiftJisCharSet);
        if (r == nullptr) LogWrite("指定のフォントの作成に失敗しました\n");
    } else {
        r = RasterCreateFont(kDefaultFace, height, weight, f->italic, gdi);
        if (r == nullptr) r = RasterCreateFont(kDefaultFace, height, weight, f->italic, kGdiDefaultCharSet);
        if (r == nullptr) r = RasterCreateFont(nullptr, height, weight, f->italic, kGdiDefaultCharSet);
        if (r == nullptr) LogWrite("フォントの作成に失敗しました\n");
    }
    return r;
}

// ---------------------------------------------------------------- the cache storage

void ReleaseCacheGraphics(FontRecord* f) {
    // The edge graphic shares the body's textures: it goes first.
    if (f->edgeGraphic >= 0 && GetGraphic(f->edgeGraphic) != nullptr) FreeGraphic(f->edgeGraphic, 0);
    // The graphic's deleted flag is detached before this deliberate free, so freeing does not set
    // cacheLost as if the device had dropped the texture.
    if (f->bodyGraphic >= 0 && GetGraphic(f->bodyGraphic) != nullptr) {
        SetGraphicDeletedFlag(f->bodyGraphic, nullptr);
        FreeGraphic(f->bodyGraphic, 0);
    }
    // Both ids go to -1 even when the graphic was already gone, so a second call frees nothing.
    f->edgeGraphic = -1;
    f->bodyGraphic = -1;
}

// Frees everything MakeFont builds but leaves the handle and glyph tables alone. MakeFont depends
// on bodyGraphic/edgeGraphic being valid ids or -1 on entry.
void ReleaseFontResources(FontRecord* f) {
    ReleaseCacheGraphics(f);
    if (f->cpuImage.pixels != nullptr) KV_FREE(f->cpuImage.pixels);
    f->cpuImage.pixels = nullptr;
    if (f->memoryCache != nullptr) KV_FREE(f->memoryCache);
    f->memoryCache = nullptr;
    RasterDeleteFont(f->raster);
    f->raster = nullptr;
}

// Delete callback of the font handle kind, registered in InitFontSystem. It also raises the
// application's flag set by SetFontDeletedFlag.
int DeleteFont(HandleHeader* record) {
    auto* f = reinterpret_cast<FontRecord*>(record);
    ReleaseFontResources(f);
    if (f->deletedFlag != nullptr) *f->deletedFlag = 1;
    return 0;
}

// The body graphic (and for edged fonts the edge graphic over its right half) at the size the
// font's geometry gives.  0, or -1 (nothing left behind).
int MakeCacheGraphics(FontRecord* f) {
    // Antialiased caches carry an alpha channel; 1-bit caches use a transparent colour instead.
    // The texture is never a render target and has one mip level.
    GraphicCreateParams params = *GraphicCreateDefaults();
    const int antialias = (f->type & FontBitAntialias) != 0;
    params.colourBits = f->colourBits;
    params.hasAlpha = antialias;
    params.transparentOn = !antialias;
    params.drawable = 0;
    params.mipLevels = 1;
    params.floatChannels = 0;
    const int edged = (f->type & FontBitEdge) != 0;
    // Edged fonts need a texture twice as wide: bodies on the left, edges in the right half at the
    // same cell coordinates.
    const int width = edged ? 2 * f->textureWidth : f->textureWidth;
    const int body = CreateBlankGraphic(&params, width, f->textureHeight, 0);
    if (body < 0) return -1;
    f->bodyGraphic = body;
    if (edged) {
        // The edge graphic is a view of the body's right half, not its own texture. That is why
        // ReleaseCacheGraphics frees it first.
        f->edgeGraphic = MakeSubGraphic(f->textureWidth, 0, f->textureWidth, f->textureHeight, body);
        if (f->edgeGraphic < 0) {
            ReleaseCacheGraphics(f);
            return -1;
        }
    }
    // Set only after both graphics exist. When the device loses the texture, cacheLost becomes 1
    // and EnsureFontCacheTexture rebuilds.
    SetGraphicDeletedFlag(body, &f->cacheLost);
    return 0;
}

// The CPU image of the texture: A8R8G8B8 for grey glyphs, A1R5G5B5 for 1-bit ones.
int MakeCpuImage(FontRecord* f) {
    BaseImage& image = f->cpuImage;
    // colourBits is 32 only for antialiased fonts (MakeFont), so grey glyphs get 8-bit alpha.
    if (f->colourBits == 32) {
        MakeArgb8Format(&image.format);
    } else {
        // 1-5-5-5 layout with the alpha bit at 0x8000. StoreLevels writes 0xFFFF (opaque white) or
        // 0x7FFF (white with alpha clear).
        MakeFormatFromMasks(&image.format, 16, 0x7C00, 0x03E0, 0x001F, 0x8000, 0, 0, 0);
    }
    const int edged = (f->type & FontBitEdge) != 0;
    image.width = edged ? 2 * f->textureWidth : f->textureWidth;
    image.height = f->textureHeight;
    image.pitch = image.width * (f->colourBits / 8);
    image.mipCount = 0;
    image.cubeFaces = 0;
    // Zeroed so unused cells start fully transparent.
    image.pixels = static_cast<unsigned char*>(
        KV_ALLOC_ZEROED(static_cast<size_t>(image.pitch) * static_cast<size_t>(image.height)));
    if (image.pixels == nullptr) {
        LogWrite("文字キャッシュ基本イメージ用のメモリの確保に失敗しました\n");
        return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- font creation

int MakeFont(FontRecord* f, const FontParams& given) {
    // Also serves RebuildAllFonts on a live record, so old resources go first. The stored params
    // keep the caller's raw values (possibly -1), which SameSettings and rebuilds compare against.
    ReleaseFontResources(f);
    f->bodyGraphic = f->edgeGraphic = -1;
    f->params = given;
    // 1: normalise
    int type = given.type < 0 ? 0 : given.type;
    // An edge size above 1 always turns on the edge bit, whatever type says. Edge size 1 leaves it
    // as given.
    if (given.edgeSize > 1) type |= FontBitEdge;
    const int size = given.size < 0 ? 16 : given.size;
    const int thickness = given.thickness < 0 ? 6 : given.thickness;
    const int edgeSize = given.edgeSize < 0 ? 1 : given.edgeSize;
    // The range check runs after the -1 defaults are applied, so -1 is accepted for size,
    // thickness and edge size. Size 0 or any other negative fails, as do unknown type bits and
    // character sets outside -1..4.
    if (size < 1 || size > kMaxFontSize || edgeSize > kMaxEdgeSize ||
        (type & ~(FontBitEdge | FontBitAntialias | FontBitSuper4 | FontBitSuper8)) != 0 ||
        given.charSetIndex < -1 || given.charSetIndex > 4) {
        LogWriteFormat("フォントの作成に失敗しました( サイズ %d、タイプ %d、文字セット %d、エッジ %d )",
                       size, type, given.charSetIndex, edgeSize);
        return -1;
    }
    // charSetGiven separates an explicit set from -1. Rebuilds and default-font comparisons need
    // this because charSetIndex itself is always resolved below.
    f->params.charSetGiven = given.charSetIndex >= 0;
    f->charSetIndex = given.charSetIndex >= 0 ? given.charSetIndex : LibraryCharSetIndex();
    // An 8-bit screen cannot show grey levels, so antialiasing is dropped before the colour depth
    // is chosen.
    if (GetScreenMode()->colourBits == 8) type &= ~FontBitAntialias;
    const int m = SupersampleOf(type);
    f->type = type;
    f->size = size;
    f->thickness = thickness;
    f->edgeSize = edgeSize;
    f->italic = given.italic != 0;
    f->supersample = m;
    // 2: the texture cache where a device exists
    f->useTextureCache = IsDirect3DInUse();
    f->colourBits = (type & FontBitAntialias) ? 32 : 16;
    // 3: the face, for the character set asked (or the library's)
    if (given.face[0] != '\0' && !f->params.charSetGiven &&
        !FaceInstalled(given.face, kGdiCharSets[f->charSetIndex])) {
        f->charSetIndex = 0;
    }
    // 4: the height without the leading is the size
    RasterTextMetrics tm{}, first{};
    int extra = 0;
    // Pass 0 measures the leading. Pass 1 rebuilds at a height where the cell minus leading equals
    // the size. E.g. size 16, m 1, height 19, leading 3: wanted = 16 / (1 - 3/19) = 19, so extra =
    // 3 and the font is asked for at height 19.
    for (int pass = 0; pass < 2; ++pass) {
        f->raster = MakeSystemFont(f, size * m + extra);
        if (f->raster == nullptr) return -1;
        if (RasterBegin(f->raster) != 0) {
            LogWrite("ＤＣの取得に失敗しました\n");
            return -1;
        }
        const int read = RasterGetTextMetrics(f->raster, &tm);
        RasterEnd(f->raster);
        if (read != 0) {
            LogWrite("ＤＣの取得に失敗しました\n");
            return -1;
        }
        if (pass == 1) {
            // How much taller the second font came out, in output pixels; used as the baseline
            // offset.
            f->baselineShift = (tm.height - first.height) / m;
            break;
        }
        first = tm;
        const int leading = tm.internalLeading + tm.externalLeading;
        f->baselineShift = 0;
        // No leading, or a nonsensical one at least as tall as the font, keeps the first font as
        // it is.
        if (leading <= 0 || tm.height <= leading) break;
        const double wanted = size * m / (1.0 - static_cast<double>(leading) / tm.height);
        extra = static_cast<int>(wanted) - size * m;
        RasterDeleteFont(f->raster);
        f->raster = nullptr;
    }
    // 5: square cells
    const int edgeMargin = (type & FontBitEdge) ? 2 * edgeSize : 0;
    // Width gets 4 pixels of slack plus the edge on both sides, rounded up to a multiple of 8.
    // Height gets 1 pixel, rounded up to even. E.g. maxCharWidth 16, height 19, no edge: 20
    // becomes 24 and 20 stays 20, so the square cell is 24.
    int cellWidth = tm.maxCharWidth / m + 4 + edgeMargin;
    cellWidth = (cellWidth + 7) & ~7;
    int cellHeight = tm.height / m + 1 + edgeMargin;
    cellHeight = (cellHeight + 1) & ~1;
    // Cells are square at the larger side. Later code uses cellWidth for both axes.
    if (cellWidth < cellHeight) cellWidth = cellHeight;
    f->cellWidth = f->cellHeight = cellWidth;
    const int cell = cellWidth;
    // 6: faces without outlines are drawn with TextOut
    {
        RasterGlyphMetrics gm;
        f->textOutFallback = 0;
        if (RasterBegin(f->raster) != 0) {
            LogWrite("ＤＣの取得に失敗しました\n");
            return -1;
        }
        // A space that cannot be read as an outline bitmap marks the font as raster-only.
        // RenderGlyph then draws through RasterTextOut.
        if (RasterGetGlyph(f->raster, ' ', RasterGlyphBitmap, &gm, nullptr, 0) < 0) {
            f->textOutFallback = 1;
        }
        RasterEnd(f->raster);
    }
    // 9 (before the storage is sized): without outlines there is no antialiasing
    if (f->textOutFallback) {
        f->type &= ~FontBitAntialias;
        f->colourBits = 16;
    }
    // 7: the texture cache
    if (f->useTextureCache) {
        // The texture starts at 512x512 and doubles the shorter side (width on ties) until at
        // least 10 cells fit. E.g. cell 200: 2x2 = 4 cells, then 1024x512 gives 5x2 = 10.
        int w = 512, h = 512;
        int capacity = (w / cell) * (h / cell);
        while (capacity < 10) {
            if (h < w) {
                h *= 2;
            } else {
                w *= 2;
            }
            capacity = (w / cell) * (h / cell);
        }
        // Capacity is capped by the fixed size of the glyph table.
        f->capacity = capacity > kGlyphCapacityLimit ? kGlyphCapacityLimit : capacity;
        f->textureWidth = w;
        f->textureHeight = h;
        // Cells are numbered down each column: cell index / cellsPerColumn is the column, cell
        // index % cellsPerColumn is the row.
        f->cellsPerColumn = h / cell;
        if (MakeCacheGraphics(f) != 0) {
            LogWrite("テクスチャ文字キャッシュの作成に失敗しました\n");
            // A failed texture is not fatal: the font drops to the memory-cache branch below.
            f->useTextureCache = 0;
        } else if (MakeCpuImage(f) != 0) {
            return -1;
        }
    }
    // 8: the memory cache (only allocated: text is drawn from texture caches)
    if (!f->useTextureCache) {
        // Only plain type 0 stores 1 bit per pixel; any other type bit gives 8-bit cells.
        f->memoryBits = (f->type == 0) ? 1 : 8;
        // The cell count is sized for about 320 KB of 8-bit cells, clamped to
        // 20..kGlyphCapacityLimit. E.g. cell 24: 0x50000 / 576 = 568 before the cap.
        int capacity = 0x50000 / (cell * cell);
        if (capacity < 20) capacity = 20;
        if (capacity > kGlyphCapacityLimit) capacity = kGlyphCapacityLimit;
        f->capacity = capacity;
        // A single column of cells, so every cell is row = index.
        f->cellsPerColumn = capacity;
        f->memoryPitch = f->memoryBits == 1 ? (cell + 7) / 8 : cell;
        f->memoryCache = static_cast<unsigned char*>(KV_ALLOC_ZEROED(
            static_cast<size_t>(f->memoryPitch) * static_cast<size_t>(cell) * static_cast<size_t>(capacity)));
        if (f->memoryCache == nullptr) {
            LogWrite("フォントのキャッシュ用メモリの確保に失敗しました in CreateFontToHandle\n");
            return -1;
        }
    }
    // 10
    ResetGlyphCache(f);
    f->cacheLost = 0;
    return 0;
}

int CreateFontHandle(const FontParams& params, int reuse) {
    if (!g_Fonts.running) return -1;
    // A live font under the reused id is released first. A reuse id of another kind is ignored and
    // a fresh handle issued.
    if (reuse != -1 && Lookup(reuse) != nullptr) ReleaseHandle(reuse);
    if (reuse != -1 && HandleKindOf(reuse) != KindFont) reuse = -1;
    const int handle = IssueHandle(KindFont, reuse);
    if (handle == -1) return -1;
    FontRecord* f = Lookup(handle);
    // Marks no graphics before MakeFont's ReleaseFontResources runs on the new record.
    f->bodyGraphic = f->edgeGraphic = -1;
    if (MakeFont(f, params) != 0) {
        // Releasing the handle runs DeleteFont, which frees whatever MakeFont built before it
        // failed.
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

// The default settings as font parameters (the edge bit follows the edge size).
FontParams DefaultParams() {
    // Normalised the same way SameSettings normalises a record's stored params, so the two compare
    // equal for the same settings.
    FontParams p = g_Fonts.defaults.params;
    if (p.type < 0) p.type = 0;
    if (p.edgeSize > 1) p.type |= FontBitEdge;
    return p;
}

bool SameSettings(const FontRecord* f, const FontParams& want) {
    const FontParams& have = f->params;
    // The edge bit is derived from the edge size here too. A font made with edge size 3 and type 0
    // therefore matches wanted type FontBitEdge.
    int haveType = have.type < 0 ? 0 : have.type;
    if (have.edgeSize > 1) haveType |= FontBitEdge;
    if (strcmp(have.face, want.face) != 0 || haveType != want.type || have.size != want.size ||
        have.thickness != want.thickness || have.italic != want.italic) {
        return false;
    }
    // A resolved character set counts as -1 unless it was given, so a default font that follows
    // the library's set matches a wanted -1.
    const int haveSet = have.charSetGiven ? have.charSetIndex : -1;
    if (haveSet != want.charSetIndex) return false;
    // Edge sizes only matter for edged fonts. Any two sizes of 1 or less match when the edge bit
    // is off.
    return !(want.type & FontBitEdge) || have.edgeSize == want.edgeSize;
}

// ---------------------------------------------------------------- rasterising

// The brushes of edge sizes 1..4; larger ones are full squares.
const char* const kBrush1[] = {".#.", "###", ".#."};
// Each brush is (2e+1) square, centred on the pixel, and indexed as rows[dy + e][dx + e].
const char* const kBrush2[] = {".###.", "#####", "#####", "#####", ".###."};
const char* const kBrush3[] = {"...#...", ".#####.", ".#####.", "#######",
                               ".#####.", ".#####.", "...#..."};
const char* const kBrush4[] = {"..#####..", ".#######.", "#########", "#########", "#########",
                               "#########", "#########", ".#######.", "..#####.."};

// e is 1 or more. Brushes above 4 are full squares, so every offset within -e..e is inside.
bool BrushHas(int e, int dx, int dy) {
    const char* const* rows = e == 1 ? kBrush1 : e == 2 ? kBrush2 : e == 3 ? kBrush3 : kBrush4;
    if (e > 4) return true;
    return rows[dy + e][dx + e] == '#';
}

// Grows the work buffers; allocation failures end the library.
unsigned char* GlyphBuffer(int size) {
    // The buffer is reused across glyphs and fonts and only grows. Old contents are not kept when
    // it grows.
    if (size > g_Fonts.glyphBitsSize) {
        if (g_Fonts.glyphBits != nullptr) KV_FREE(g_Fonts.glyphBits);
        g_Fonts.glyphBits = static_cast<unsigned char*>(KV_ALLOC(static_cast<size_t>(size)));
        g_Fonts.glyphBitsSize = g_Fonts.glyphBits != nullptr ? size : 0;
        if (g_Fonts.glyphBits == nullptr) {
            // On allocation failure the size drops to 0 before the fatal call, so a later call
            // allocates again.
            FatalLibraryError("アンチエイリアス文字取得用バッファの確保に失敗しました");
        }
    }
    return g_Fonts.glyphBits;
}

int* LevelBuffer(int count) {
    if (count > g_Fonts.levelsSize) {
        if (g_Fonts.levels != nullptr) KV_FREE(g_Fonts.levels);
        g_Fonts.levels = static_cast<int*>(KV_ALLOC(static_cast<size_t>(count) * sizeof(int)));
        g_Fonts.levelsSize = g_Fonts.levels != nullptr ? count : 0;
        if (g_Fonts.levels == nullptr) {
            FatalLibraryError("文字イメージリサンプリング用バッファの確保に失敗しました");
        }
    }
    return g_Fonts.levels;
}

// 0x20 or the two-byte code 0x4081 in this file's code order (first byte low, second byte high).
int IsSpace(uint16_t code) { return code == 0x20 || code == 0x4081; }

// The code the rasteriser takes: a byte, or lead << 8 | trail.
unsigned SystemCode(uint16_t code, int charSetIndex) {
    // Strings are packed with the first byte low (NextCharacter). The rasteriser wants the lead
    // byte high, so the bytes swap, e.g. stored 0x4081 becomes 0x8140.
    const unsigned first = code & 0xFFu;
    if (!IsLeadByte(static_cast<unsigned char>(first), charSetIndex)) return first;
    return first << 8 | (code >> 8);
}

// Alpha of grey levels 0..64 (edged fonts: 4 lvl - 1; others: 4 (lvl - 1)); 0 stays 0.
uint8_t GreyAlpha(int level, int edged) {
    // Level 0 always stays fully transparent. Otherwise, e.g. level 64 maps to 255 for edged fonts
    // and 252 for others, and level 1 to 3 and 0.
    if (level <= 0) return 0;
    if (level > 64) level = 64;
    return static_cast<uint8_t>(edged ? 4 * level - 1 : 4 * (level - 1));
}

// Writes levels (w x h, 0..64) into the CPU image at (x, y).
void StoreLevels(FontRecord* f, const int* levels, int w, int h, int x, int y, int edged) {
    // w and h include the edge margin. The caller keeps them inside one cell, which starts 1 pixel
    // in from the cell corner.
    BaseImage& image = f->cpuImage;
    for (int row = 0; row < h; ++row) {
        unsigned char* line = image.pixels + static_cast<ptrdiff_t>(y + row) * image.pitch;
        for (int col = 0; col < w; ++col) {
            const int level = levels[row * w + col];
            if (f->colourBits == 32) {
                const uint32_t argb = static_cast<uint32_t>(GreyAlpha(level, edged)) << 24 | 0xFFFFFFu;
                memcpy(line + static_cast<ptrdiff_t>(x + col) * 4, &argb, 4);
            } else {
                // 1-bit caches keep only whether a pixel is covered at all, with the A1R5G5B5
                // alpha bit.
                const uint16_t pixel = level > 0 ? 0xFFFF : 0x7FFF;
                memcpy(line + static_cast<ptrdiff_t>(x + col) * 2, &pixel, 2);
            }
        }
    }
}

// Uploads just the glyph's rectangle from the CPU copy, at the same coordinates in the texture.
// The view shares the CPU pixels and keeps the full pitch.
int UploadRect(FontRecord* f, int x, int y, int w, int h) {
    if (w <= 0 || h <= 0) return 0;
    BaseImage view = f->cpuImage;
    view.pixels = f->cpuImage.pixels + static_cast<ptrdiff_t>(y) * view.pitch +
                  static_cast<ptrdiff_t>(x) * (f->colourBits / 8);
    view.width = w;
    view.height = h;
    return UploadImageToGraphic(&view, nullptr, x, y, f->bodyGraphic, 0);
}

// Reads one character into the record and the cache cell.  0, or -1 when it was skipped.
int RenderGlyph(FontRecord* f, uint16_t code, GlyphRecord* g, const RasterTextMetrics& tm) {
    const int m = f->supersample;
    const int cell = f->cellWidth;
    const int edged = (f->type & FontBitEdge) != 0;
    const int e = edged ? f->edgeSize : 0;
    // The glyph is clipped so it fits inside the cell with its margins: 1 pixel of offset and the
    // edge on both sides.
    const int limit = cell - 1 - 2 * e;  // the largest glyph that fits its cell
    int w = 0, h = 0;
    int* body = nullptr;
    if (f->textOutFallback) {
        // Bytes come in text order, low then high. Only codes above 0xFF are sent as two
        // characters.
        char chars[2] = {static_cast<char>(code & 0xFF), static_cast<char>(code >> 8)};
        const int length = code > 0xFF ? 2 : 1;
        const int pitch = cell;
        unsigned char* image = GlyphBuffer(cell * cell);
        int tw = 0, th = 0;
        if (RasterTextOut(f->raster, chars, length, cell, image, pitch, &tw, &th) != 0) {
            LogWrite("GetGlyphOutline 関数が失敗しました\n");
            return -1;
        }
        g->xOffset = g->yOffset = 0;
        g->advance = static_cast<int16_t>(tw);
        if (IsSpace(code)) {
            g->width = g->height = 0;
            g->advance = static_cast<int16_t>(tw + 2 * e);
            return 0;
        }
        w = tw < limit ? tw : limit;
        h = th < limit ? th : limit;
        if (w < 0) w = 0;
        if (h < 0) h = 0;
        // Room for the body, then the placed body and the edge, each of ow*oh, plus one spare int.
        // The edge step takes its two arrays from the same buffer.
        body = LevelBuffer(w * h + (w + 2 * e) * (h + 2 * e) * 2 + 1);
        for (int y = 0; y < h; ++y) {
            // The RasterTextOut image is cut at 128 into fully covered (64) or empty pixels.
            for (int x = 0; x < w; ++x) body[y * w + x] = image[y * pitch + x] >= 128 ? 64 : 0;
        }
    } else {
        // Gray8 output is read directly only without supersampling. Supersampled fonts always read
        // 1-bit bitmaps and count bits.
        const int grey = (f->type & FontBitAntialias) && m == 1;
        const int format = grey ? RasterGlyphGray8 : RasterGlyphBitmap;
        const unsigned systemCode = SystemCode(code, f->charSetIndex);
        RasterGlyphMetrics gm;
        // The first call with no buffer returns the byte size needed. A size of 0 means an empty
        // glyph, which is still given its metrics.
        int need = RasterGetGlyph(f->raster, systemCode, format, &gm, nullptr, 0);
        if (need < 0) {
            LogWrite("GetGlyphOutline 関数が失敗しました\n");
            return -1;
        }
        if (IsSpace(code)) {
            g->xOffset = g->yOffset = 0;
            g->width = g->height = 0;
            // Space advance rounds to nearest (m/2) and adds both edge margins here, because this
            // early return skips step 6.
            g->advance = static_cast<int16_t>((gm.cellIncX + m / 2) / m + 2 * e);
            return 0;
        }
        unsigned char* bits = nullptr;
        if (need > 0) {
            bits = GlyphBuffer(need);
            if (RasterGetGlyph(f->raster, systemCode, format, &gm, bits, need) < 0) {
                LogWrite("GetGlyphOutline 関数が失敗しました\n");
                return -1;
            }
        }
        // Rows from the font's ascent line down to the glyph's top. The shift (always 0..m-1, even
        // when above is negative) offsets the bitmap so m-row blocks line up on the ascent line.
        // E.g. m 4, above 3: shift 3, yOffset 0, and the glyph's first bitmap row falls in the
        // last row of the first block.
        const int above = tm.ascent - gm.originY;
        const int shift = ((above % m) + m) % m;
        // Unlike the space advance, these round with m/4, a quarter of a block.
        g->xOffset = static_cast<int16_t>((gm.originX + m / 4) / m);
        g->yOffset = static_cast<int16_t>(above / m);
        g->advance = static_cast<int16_t>((gm.cellIncX + m / 4) / m);
        if (need > 0 && gm.blackBoxX > 0 && gm.blackBoxY > 0) {
            w = (gm.blackBoxX + m - 1) / m;
            h = (gm.blackBoxY + shift + m - 1) / m;
        }
        if (w > limit) w = limit;
        if (h > limit) h = limit;
        if (w < 0) w = 0;
        if (h < 0) h = 0;
        body = LevelBuffer(w * h + (w + 2 * e) * (h + 2 * e) * 2 + 1);
        const int bw = gm.blackBoxX, bh = gm.blackBoxY;
        // Gray8 rows are padded to 4 bytes; 1-bit rows to 32-bit words. E.g. bw 10: 12 bytes grey,
        // 4 bytes 1-bit.
        const int pitch = grey ? (bw + 3) & ~3 : ((bw + 31) / 32) * 4;
        for (int y = 0; y < h; ++y) {
            for (int x = 0; x < w; ++x) {
                int level = 0;
                if (grey) {
                    level = bits[y * pitch + x];
                } else if (m == 1) {
                    level = (bits[y * pitch + x / 8] & (0x80 >> (x % 8))) ? 64 : 0;
                } else {
                    // the set bits of the m x m block, counted from the ascent line
                    int count = 0;
                    for (int r = 0; r < m; ++r) {
                        const int sy = y * m + r - shift;
                        if (sy < 0 || sy >= bh) continue;
                        const unsigned char* row = bits + static_cast<ptrdiff_t>(sy) * pitch;
                        if (m == 8) {
                            // For m 8, one byte holds the 8 bits of one output column, so 8 rows
                            // give 0..64.
                            count += g_Fonts.bitCount[row[x]];
                        } else {
                            const unsigned char byte = row[x / 2];
                            // For m 4, each byte holds two output columns: high nibble first. 16
                            // bits at most, times 4, gives 0..64.
                            count += g_Fonts.bitCount[(x % 2) == 0 ? byte & 0xF0 : byte & 0x0F];
                        }
                    }
                    level = m == 4 ? count * 4 : count;
                }
                body[y * w + x] = level > 64 ? 64 : level;
            }
        }
    }
    // 4: the edge, the glyph dilated by the brush minus the glyph
    const int ow = w + 2 * e, oh = h + 2 * e;
    // Both arrays are ow x oh. Without an edge, placed points at body itself and edge is unused.
    int* placed = body + w * h;  // the body inside the edge margin
    int* edge = placed + ow * oh;
    if (w > 0 && h > 0) {
        if (e > 0) {
            for (int i = 0; i < ow * oh; ++i) placed[i] = 0;
            for (int y = 0; y < h; ++y) {
                for (int x = 0; x < w; ++x) placed[(y + e) * ow + x + e] = body[y * w + x];
            }
            for (int i = 0; i < ow * oh; ++i) edge[i] = 0;
            for (int y = 0; y < oh; ++y) {
                for (int x = 0; x < ow; ++x) {
                    const int level = placed[y * ow + x];
                    if (level == 0) continue;
                    for (int dy = -e; dy <= e; ++dy) {
                        for (int dx = -e; dx <= e; ++dx) {
                            const int tx = x + dx, ty = y + dy;
                            if (tx < 0 || ty < 0 || tx >= ow || ty >= oh || !BrushHas(e, dx, dy)) continue;
                            int& a = edge[ty * ow + tx];
                            // Coverage is combined so it can never exceed 64. E.g. a 32 hit by
                            // level 32 gives 32 + (32*32 >> 6) = 48; a full level 64 sets any
                            // pixel to 64.
                            a = a + (((64 - a) * level) >> 6);
                        }
                    }
                }
            }
            for (int i = 0; i < ow * oh; ++i) {
                // The edge is kept only where the body is not fully covered. Partly covered pixels
                // keep both, for a smooth join.
                if (placed[i] >= 64) edge[i] = 0;
            }
        } else {
            placed = body;
        }
    }
    // 5: store and upload
    const int column = g->cell / f->cellsPerColumn, row = g->cell % f->cellsPerColumn;
    const int x = column * cell + 1, y = row * cell + 1;
    if (w > 0 && h > 0) {
        StoreLevels(f, placed, ow, oh, x, y, edged);
        if (UploadRect(f, x, y, ow, oh) != 0) return -1;
        if (edged) {
            // The edge goes at the same spot in the right half, where the edge graphic's view
            // starts.
            StoreLevels(f, edge, ow, oh, x + f->textureWidth, y, edged);
            if (UploadRect(f, x + f->textureWidth, y, ow, oh) != 0) return -1;
        }
        g->width = static_cast<int16_t>(ow);
        g->height = static_cast<int16_t>(oh);
    } else {
        g->width = g->height = 0;
    }
    // 6
    g->advance = static_cast<int16_t>(g->advance + 2 * e);
    return 0;
}

// ---------------------------------------------------------------- the layer

void OnDeviceStep(int step) {
    // Reacts to the device layer's lifecycle steps. Remember and recreate carry the default
    // settings across a screen-mode change that restarts the font system.
    switch (step) {
        case StepStartFonts:
            InitFontSystem();
            break;
        case StepEndFonts:
            EndFontSystem();
            break;
        case StepRebuildFonts:
            RebuildAllFonts();
            break;
        case StepRememberFont:
            g_Fonts.remembered = g_Fonts.defaults;
            break;
        case StepRecreateFont: {
            // The settings made while the fonts ran outlive the font system's restart.
            DefaultFontSettings& d = g_Fonts.defaults;
            // Every field is flagged as set so InitFontSystem keeps them all rather than resetting
            // to the built-in defaults.
            d = g_Fonts.remembered;
            d.setFace = d.setSize = d.setThickness = d.setType = d.setCharSet = d.setEdge =
                d.setItalic = d.setSpacing = 1;
            break;
        }
        default:
            break;
    }
}

}  // namespace

// ---------------------------------------------------------------- the layer's operations

FontRecord* GetFont(int handle) {
    // DEFAULT_FONT is resolved on every use, so a changed default setting takes effect on the next
    // call that names it.
    if (handle == DEFAULT_FONT) {
        if (EnsureDefaultFont() < 0) return nullptr;
        handle = g_Fonts.defaultFont;
    }
    return Lookup(handle);
}

int EnsureDefaultFont() {
    if (!g_Fonts.running) return -1;
    const FontParams want = DefaultParams();
    // The current default font is kept while its settings still match. Otherwise it is released,
    // and the lost flag clears defaultFont as well.
    if (g_Fonts.defaultFont >= 0) {
        FontRecord* f = Lookup(g_Fonts.defaultFont);
        if (f != nullptr && SameSettings(f, want)) return g_Fonts.defaultFont;
        if (f != nullptr) ReleaseHandle(g_Fonts.defaultFont);
        g_Fonts.defaultFont = -1;
    }
    const int handle = CreateFontHandle(want, -1);
    if (handle < 0) return -1;
    // When the handle is freed by any path, including EndFontSystem, defaultFont goes back to -1.
    SetHandleLostFlag(handle, &g_Fonts.defaultFont);
    g_Fonts.defaultFont = handle;
    // A new default font picks up the default spacing, because MakeFont leaves spacing alone.
    Lookup(handle)->spacing = g_Fonts.defaults.spacing;
    return handle;
}

int NextCharacter(const unsigned char* text, int position, int length, int charSetIndex,
                  uint16_t* code) {
    // Two-byte codes pack the lead byte low and the trail high. A lead byte at the end of the text
    // pairs with a 0 trail.
    const unsigned char first = text[position];
    if (!IsLeadByte(first, charSetIndex)) {
        *code = first;
        return 1;
    }
    const unsigned char second = position + 1 < length ? text[position + 1] : 0;
    *code = static_cast<uint16_t>(first | second << 8);
    return 2;
}

// Decodes the text into codes and rasterises each code not yet cached, once per call, at most
// capacity of them. It returns the count of decoded codes.
int CacheStringGlyphs(int length, const char* text, FontRecord* f, uint16_t* codes,
                      uint16_t* work) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    int count = 0, missing = 0;
    for (int at = 0; at < length && bytes[at] != 0;) {
        uint16_t code;
        const int step = NextCharacter(bytes, at, length, f->charSetIndex, &code);
        codes[count++] = code;
        FontCodeEntry& entry = f->codes[code];
        // Mark 2 only keeps a repeated code from entering the work list twice. All such marks
        // return to 0 before rasterising, which then sets 1 on success.
        if (entry.cached == 0 && missing < f->capacity) {
            entry.cached = 2;
            work[missing++] = code;
        }
        // a lead byte before the terminator ends the string
        if (step == 2 && (code >> 8) == 0) break;
        at += step;
    }
    for (int i = 0; i < missing; ++i) f->codes[work[i]].cached = 0;
    if (missing > 0) RasterizeGlyphs(f, work, missing);
    return count;
}

int RasterizeGlyphs(FontRecord* f, const uint16_t* codes, int count) {
    // Memory-cache fonts are never rasterised here. Their cells stay allocated but empty.
    if (f == nullptr || count <= 0 || !f->useTextureCache || f->capacity <= 0) return 0;
    if (RasterBegin(f->raster) != 0) {
        FatalLibraryError("テキストキャッシュサーフェスのＤＣの取得に失敗しました");
    }
    RasterTextMetrics tm{};
    RasterGetTextMetrics(f->raster, &tm);
    // Cells about to be replaced may still be named by quads waiting in the batch (earlier in
    // this string or in another line of the frame): those are drawn first, with the old glyphs.
    if (f->glyphs[f->nextSlot].inUse) FlushBatch();
    const int edged = (f->type & FontBitEdge) != 0;
    int done = 0;
    for (int i = 0; i < count; ++i) {
        GlyphRecord* g = &f->glyphs[f->nextSlot];
        // Slots are reused in ring order. The evicted code loses its cache mark, so it is
        // rasterised again when next drawn.
        if (g->inUse && g->owner != nullptr) {
            g->owner->cached = 0;
            g->owner->glyph = nullptr;
        }
        g->inUse = 0;
        g->owner = nullptr;
        const int column = g->cell / f->cellsPerColumn, row = g->cell % f->cellsPerColumn;
        // The whole cell, margin included, is cleared in the CPU copy. Pixels left by the evicted
        // glyph can then never reach a later upload.
        ClearBaseImageRect(&f->cpuImage, column * f->cellWidth, row * f->cellWidth, f->cellWidth,
                           f->cellWidth);
        if (edged) {
            ClearBaseImageRect(&f->cpuImage, column * f->cellWidth + f->textureWidth,
                               row * f->cellWidth, f->cellWidth, f->cellWidth);
        }
        // A failed glyph leaves its slot cleared and nextSlot unchanged. The next code reuses the
        // same slot, and the failed code stays uncached.
        if (RenderGlyph(f, codes[i], g, tm) != 0) continue;
        FontCodeEntry& entry = f->codes[codes[i]];
        entry.cached = 1;
        entry.glyph = g;
        g->inUse = 1;
        g->owner = &entry;
        // nextSlot wraps at capacity, not at the table size.
        f->nextSlot = f->nextSlot + 1 >= f->capacity ? 0 : f->nextSlot + 1;
        ++done;
    }
    RasterEnd(f->raster);
    return done;
}

void ResetGlyphCache(FontRecord* f) {
    // Unmarks every code and frees every slot. Cells keep a fixed mapping, slot i to cell i, so a
    // slot's texture position never changes.
    memset(f->codes, 0, sizeof(f->codes));
    memset(f->glyphs, 0, sizeof(f->glyphs));
    for (int i = 0; i <= kGlyphCapacityLimit; ++i) f->glyphs[i].cell = i;
    f->nextSlot = 0;
}

int EnsureFontCacheTexture(FontRecord* f) {
    if (f == nullptr || !f->useTextureCache) return -1;
    // Only a lost texture triggers work. On success the CPU copy is kept, but all glyphs are
    // unmarked and rendered again on demand.
    if (!f->cacheLost) return 0;
    f->cacheLost = 0;
    ReleaseCacheGraphics(f);
    if (MakeCacheGraphics(f) != 0) {
        LogWrite("テクスチャ文字キャッシュの作成に失敗しました\n");
        // The flag is set back so the next call retries the rebuild.
        f->cacheLost = 1;
        return -1;
    }
    ResetGlyphCache(f);
    return 0;
}

int EnumFontFaces(char (*names)[64], int max, int gdiCharSet) {
    FaceCollector c = {names, max, 0};
    RasterEnumFaces(gdiCharSet, CollectFace, &c);
    return c.count;
}

int InitFontSystem() {
    // Registers the handle kind with DeleteFont as its destructor. A second call while running
    // does nothing.
    if (g_Fonts.running) return 0;
    OpenHandleKind(KindFont, static_cast<int>(sizeof(FontRecord)), HandleKindCapacity(KindFont),
                   nullptr, DeleteFont, HandleKindTypeName(KindFont));
    DefaultFontSettings& d = g_Fonts.defaults;
    if (!d.setFace) d.params.face[0] = '\0';
    if (!d.setType) d.params.type = 0;
    if (!d.setSize) d.params.size = 16;
    if (!d.setThickness) d.params.thickness = 6;
    if (!d.setCharSet) d.params.charSetIndex = -1;
    if (!d.setEdge) d.params.edgeSize = 1;
    if (!d.setItalic) d.params.italic = 0;
    if (!d.setSpacing) d.spacing = 0;
    // Table for 0..255, used by the supersampled glyph counts.
    for (int i = 0; i < 256; ++i) {
        int n = 0;
        for (int b = i; b != 0; b >>= 1) n += b & 1;
        g_Fonts.bitCount[i] = static_cast<unsigned char>(n);
    }
    LogWrite("フォントの初期化を行います\n");
    LogTabAdd();
    g_Fonts.running = 1;
    g_Fonts.defaultFont = -1;
    // The default font is made at start. A failure here is not checked; GetFont retries on use.
    EnsureDefaultFont();
    LogTabSub();
    LogWrite("フォントの初期化は正常に終了しました\n");
    return 0;
}

int EndFontSystem() {
    if (!g_Fonts.running) return 0;
    // Releasing every font runs DeleteFont for each, and the default font's lost flag fires too.
    // The shared buffers are freed after that.
    ReleaseAllHandles(KindFont, nullptr);
    CloseHandleKind(KindFont);
    g_Fonts.running = 0;
    g_Fonts.defaultFont = -1;
    if (g_Fonts.glyphBits != nullptr) KV_FREE(g_Fonts.glyphBits);
    if (g_Fonts.levels != nullptr) KV_FREE(g_Fonts.levels);
    g_Fonts.glyphBits = nullptr;
    g_Fonts.levels = nullptr;
    g_Fonts.glyphBitsSize = g_Fonts.levelsSize = 0;
    return 0;
}

int RebuildAllFonts() {
    HandleTable* t = GetHandleTable(KindFont);
    if (!g_Fonts.running || t == nullptr || !t->opened) return 0;
    // The walk stops early once no fonts are live. Released slots read as null and are skipped.
    for (int i = t->lowestUsed; t->liveCount > 0 && i <= t->highestUsed; ++i) {
        auto* f = reinterpret_cast<FontRecord*>(t->slots[i]);
        if (f == nullptr) continue;
        // Under its own handle, with its parameters and spacing.
        const FontParams params = f->params;
        const int spacing = f->spacing;
        FontParams given = params;
        // A character set that was not given is resolved again, so a changed library set applies.
        if (!params.charSetGiven) given.charSetIndex = -1;
        if (MakeFont(f, given) != 0) {
            // A font that cannot be rebuilt is released, which invalidates its handle.
            ReleaseHandle(f->header.handle);
            continue;
        }
        f->spacing = spacing;
    }
    return 0;
}

void RegisterFontLayer() { SetDeviceListener(LayerFonts, OnDeviceStep); }

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int CreateFontToHandle(const char* face, int size, int thickness, int type,
                                  int charSet, int edgeSize, int italic, int reuseHandle) {
    // Zeroed params: a null face leaves the face empty, which selects the built-in face. Negative
    // values are normalised in MakeFont.
    FontParams p{};
    if (face != nullptr) StrCopyN(p.face, face, kFontFaceBytes);
    p.size = size;
    p.thickness = thickness;
    p.type = type;
    p.charSetIndex = charSet;
    p.edgeSize = edgeSize;
    p.italic = italic;
    return CreateFontHandle(p, reuseHandle);
}

extern "C" int DeleteFontToHandle(int font) {
    if (Lookup(font) == nullptr) return -1;
    return ReleaseHandle(font);
}

extern "C" int SetDefaultFontStyle(int type) {
    DefaultFontSettings& d = g_Fonts.defaults;
    // While running, the default font is remade if its settings now differ. Before start, the flag
    // keeps the type through InitFontSystem.
    d.params.type = type < 0 ? 0 : type;
    if (g_Fonts.running) {
        EnsureDefaultFont();
    } else {
        d.setType = 1;
    }
    return 0;
}

extern "C" int SetDefaultFont(const char* face, int size, int thickness, int type, int charSet,
                              int edgeSize, int italic) {
    DefaultFontSettings& d = g_Fonts.defaults;
    StrCopyN(d.params.face, face != nullptr ? face : "", kFontFaceBytes);
    d.params.size = size < 0 ? 16 : size;
    d.params.thickness = thickness < 0 ? 6 : thickness;
    d.params.edgeSize = edgeSize < 0 ? 1 : edgeSize;
    // The edge bit is folded into the stored type here, so later comparisons and DefaultParams
    // agree.
    d.params.type = (type < 0 ? 0 : type) | (d.params.edgeSize > 1 ? FontBitEdge : 0);
    d.params.charSetIndex = charSet < 0 ? -1 : charSet;
    d.params.italic = italic < 0 ? 0 : italic;
    if (g_Fonts.running) {
        EnsureDefaultFont();
    } else {
        d.setFace = d.setSize = d.setThickness = d.setType = d.setCharSet = d.setEdge =
            d.setItalic = 1;
    }
    return 0;
}

extern "C" int SetDefaultFontSpacing(int pixels) {
    g_Fonts.defaults.spacing = pixels;
    if (!g_Fonts.running) g_Fonts.defaults.setSpacing = 1;
    // The change also reaches the live default font directly, because matching settings do not
    // recreate it.
    if (FontRecord* f = Lookup(g_Fonts.defaultFont)) f->spacing = pixels;
    return 0;
}

extern "C" int SetFontSpacing(int spacing, int font) {
    FontRecord* f = GetFont(font);
    if (f == nullptr) return -1;
    f->spacing = spacing;
    return 0;
}

extern "C" int GetFontSpacing(int font) {
    const FontRecord* f = GetFont(font);
    return f != nullptr ? f->spacing : -1;
}

extern "C" int GetFontSize(int font) {
    const FontRecord* f = GetFont(font);
    return f != nullptr ? f->size : -1;
}

extern "C" int QueryFontInfo(int font, char* face, int* size, int* thickness, int* type,
                             int* charSet, int* edgeSize, int* italic) {
    // Reports the resolved values (normalised type, chosen character set), not the raw values
    // passed in.
    const FontRecord* f = GetFont(font);
    if (f == nullptr) return -1;
    if (face != nullptr) StrCopyN(face, f->params.face, kFontFaceBytes);
    if (size != nullptr) *size = f->size;
    if (thickness != nullptr) *thickness = f->thickness;
    if (type != nullptr) *type = f->type;
    if (charSet != nullptr) *charSet = f->charSetIndex;
    if (edgeSize != nullptr) *edgeSize = f->edgeSize;
    if (italic != nullptr) *italic = f->italic;
    return 0;
}

extern "C" int IsFontHandle(int value) { return Lookup(value) != nullptr ? 1 : 0; }

extern "C" int SetFontDeletedFlag(int font, int* flag) {
    FontRecord* f = GetFont(font);
    if (f == nullptr) return -1;
    f->deletedFlag = flag;
    // The flag is zeroed immediately and set to 1 by DeleteFont when the handle goes.
    if (flag != nullptr) *flag = 0;
    return 0;
}
