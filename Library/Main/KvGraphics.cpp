// KvGraphics.cpp — graphic handles, texture sets, texture division and formats, uploads through
// the transfer caches, restoring after a device rebuild, and the software images that stand in
// for textures without a device.

#include "KvGraphics.h"

#include <string.h>

#include <initializer_list>

#include "KvASyncLoad.h"
#include "KvClock.h"
#include "KvDeviceState.h"
#include "KvFile.h"
#include "KvGraphicsBase.h"
#include "KvImageFile.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvPlatform.h"
#include "KvScreen.h"
#include "KvString.h"

namespace Kelvra {

// The data a graphic's contents are loaded again from after a device rebuild. One allocation holds
// this record followed by either the absolute file name or copies of the image and alpha blocks,
// and it is freed when refCount reaches zero.
struct GraphicRestoreInfo {
    int refCount;
    // 1 when fileName is set; 0 when memory holds the copied blocks.
    int fromFile;
    // Passed to UploadImageToGraphic again when the graphic is restored.
    int transparentOn;
    char* fileName;         // absolute
    unsigned char* memory;  // copies of the blocks
    size_t memorySize;
    // Points inside the same allocation, just after memory's bytes; null when no alpha block was
    // given.
    unsigned char* alpha;
    size_t alphaSize;
};

namespace {

// The size of the widths and heights arrays that DivideTextureSize fills for one side of an image.
constexpr int kMaxDivisions = 256;        // textures along one side of an image
constexpr int kTransferSlots = 2048;
// Once this many held entries match a description, AcquireTransfer answers busy instead of making
// one more object, and AcquireTransferWaiting then retries.
constexpr int kTransferSameInUse = 16;    // matching entries in use before a request waits
// A free entry released at least this long ago is freed by PurgeTransferCaches.
constexpr int kTransferKeepMs = 2000;
constexpr int kTransferWaitMs = 5000;     // an upload gives up waiting for a transfer object

// The create settings copied into each load's GraphicLoadSettings, so a load works with the
// settings in force when it was asked for; GraphicCreateDefaults hands out their address.
GraphicCreateParams g_Defaults = {0x000000u, 1, 0, 1, 0, 0, 1, 1, 0, 0, 0, 0};

// Called at the restore step of a device rebuild; SetGraphicsRestoreRoutine may replace it, or set
// it to null, which skips the step.
int (*g_RestoreRoutine)() = RestoreAllGraphics;
// Called with the graphic's handle as the first step of DeleteGraphic.
void (*g_DeleteHook)(int handle) = nullptr;
// Raised by each recreate pass and each restore pass. A set whose rebuilt field equals the current
// pass is skipped, so a set shared by several graphics is handled once per pass.
int g_RebuildPass = 0;

// The white 8 x 8 texture of untextured draws whose recipe multiplies by a texture: an 84-byte
// run-length TGA (one run per row) with its footer.  Made on its first use, deleted by a device
// rebuild and made again at its next use.
const unsigned char kWhiteTga[84] = {
    0, 0, 10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 8, 0, 8, 0, 32, 0x28,  // header: RLE true colour, top-down
    0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255,
    0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255,
    0x87, 255, 255, 255, 255, 0x87, 255, 255, 255, 255,
    0, 0, 0, 0, 0, 0, 0, 0, 'T', 'R', 'U', 'E', 'V', 'I', 'S', 'I', 'O', 'N', '-', 'X', 'F',
    'I', 'L', 'E', '.', 0};
int g_WhiteGraphic = -1;  // returns to -1 through the handle's lost flag

// ---------------------------------------------------------------- transfer caches

struct TransferEntry {
    // used: the entry holds an object; inUse: an upload holds it between AcquireTransfer and
    // ReleaseTransfer. cube, levels, width, height and format form the description an acquire must
    // match exactly.
    uint8_t used, inUse, cube;
    uint8_t levels;
    uint16_t width, height;
    int format;
    // Counts the acquisitions of this entry; it is only written to the log.
    int useCount;
    // ElapsedMilliseconds at the last ReleaseTransfer; compared by the purge and by the eviction
    // in a full table.
    int releaseTime;
    void* object;  // DevTexture / DevCubeTexture / DevSurface in system memory
};

// A fixed table of system-memory objects kept between uploads, so that an object of the same
// description need not be created again for each upload. g_TransferTextures holds textures and
// g_TransferSurfaces plain surfaces.
struct TransferCache {
    TransferEntry entries[kTransferSlots];
    int listed;  // the table was written to the log after a failure
    int used;    // entries holding an object (the purge skips an empty cache)
};
TransferCache g_TransferTextures;
TransferCache g_TransferSurfaces;

// Releases the device object and zeroes the entry. Callers pass only entries with used set, which
// keeps cache.used equal to the number of holding entries.
void ReleaseEntry(TransferCache& cache, TransferEntry& e) {
    if (e.object != nullptr) DeviceObjectRelease(e.object);
    e = TransferEntry{};
    cache.used -= 1;
}

// Releases each holding entry, whether it is in use or not; called when device objects are
// released and at the end of the caches.
void EmptyTransferCache(TransferCache& cache) {
    for (TransferEntry& e : cache.entries) {
        if (e.used) ReleaseEntry(cache, e);
    }
}

// Makes a system-memory object for one transfer. When surfaces is set it makes a plain surface and
// ignores cube and levels. Otherwise it makes a dynamic cube texture with faces width pixels wide,
// or else a dynamic texture. result receives the device's answer, and the return value is null
// when the call failed.
void* CreateTransferObject(int surfaces, int cube, int width, int height, int levels, int format,
                           DevResult* result) {
    void* object = nullptr;
    if (surfaces) {
        DevSurface* s = nullptr;
        *result = DevCreateOffscreenPlainSurface(static_cast<uint32_t>(width),
                                                 static_cast<uint32_t>(height), format,
                                                 PoolSystemMem, &s);
        object = s;
    } else if (cube) {
        DevCubeTexture* t = nullptr;
        *result = DevCreateCubeTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(levels),
                                       UsageDynamic, format, PoolSystemMem, &t);
        object = t;
    } else {
        DevTexture* t = nullptr;
        *result = DevCreateTexture(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                                   static_cast<uint32_t>(levels), UsageDynamic, format,
                                   PoolSystemMem, &t);
        object = t;
    }
    return DevFailed(*result) ? nullptr : object;
}

// Logs the failed creation together with the allocator's live count and total bytes. Only the
// first failure of a cache also lists its table, because nothing here clears listed.
void LogTransferFailure(TransferCache& cache, int surfaces, int cube, DevResult r, int width,
                        int height, int format) {
    const uint32_t total = AllocTotalSize();
    const char* line =
        surfaces ? "メモリサーフェスの作成に失敗しました  エラーコード:0x%08x SizeX:%d SizeY:%d Format:%d 総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)"
        : cube   ? "メモリキューブマップテクスチャの作成に失敗しました  エラーコード:0x%08x SizeX:%d SizeY:%d Format:%d 総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)"
                 : "メモリテクスチャの作成に失敗しました  エラーコード:0x%08x SizeX:%d SizeY:%d Format:%d 総メモリ確保数:%d 総確保メモリサイズ:%dByte(%dKByte)";
    LogWriteFormat(line, static_cast<unsigned>(r), width, height, format, AllocLiveCount(),
                   static_cast<int>(total), static_cast<int>(total / 1024));
    if (cache.listed) return;
    cache.listed = 1;
    int count = 0;
    // Counted again from the table rather than taken from cache.used.
    for (const TransferEntry& e : cache.entries) count += e.used;
    LogWriteFormat(surfaces ? "非管理テクスチャへのデータ転送用システムメモリ配置サーフェスの数：%d"
                            : "非管理テクスチャへのデータ転送用システムメモリ配置テクスチャの数：%d",
                   count);
    for (int i = 0; i < kTransferSlots; ++i) {
        const TransferEntry& e = cache.entries[i];
        if (!e.used) continue;
        if (surfaces) {
            LogWriteFormat("No%d. UseFlag:%d UseCount:%d SizeX:%d SizeY:%d Format:%d", i, e.inUse,
                           e.useCount, e.width, e.height, e.format);
        } else {
            LogWriteFormat("No%d. UseFlag:%d UseCount:%d CubeMap:%d SizeX:%d SizeY:%d MipMapCount:%d Format:%d",
                           i, e.inUse, e.useCount, e.cube, e.width, e.height, e.levels, e.format);
        }
    }
}

constexpr int kTransferBusy = -2;

// An entry of the description: index, kTransferBusy while all matching ones are in use, or -1.
int AcquireTransfer(TransferCache& cache, int surfaces, int cube, int width, int height,
                    int levels, int format) {
    // sameInUse counts the matching entries currently held by uploads; unused is the lowest empty
    // slot.
    int sameInUse = 0;
    int unused = -1;
    for (int i = 0; i < kTransferSlots; ++i) {
        TransferEntry& e = cache.entries[i];
        if (!e.used) {
            if (unused < 0) unused = i;
            continue;
        }
        if (e.cube != cube || e.width != width || e.height != height || e.levels != levels ||
            e.format != format) {
            continue;
        }
        // The first matching free entry wins and is reused as it stands, still holding the
        // contents of its previous upload.
        if (!e.inUse) {
            e.inUse = 1;
            e.useCount += 1;
            return i;
        }
        ++sameInUse;
    }
    // With fewer than 16 held matches, one more object of the description is made; with 16 or
    // more, the caller has to wait for one to be released.
    if (sameInUse >= kTransferSameInUse) return kTransferBusy;
    if (unused < 0) {
        // A full table gives up the free entry released longest ago (the later one of equals).
        int oldest = -1;
        for (int i = 0; i < kTransferSlots; ++i) {
            const TransferEntry& e = cache.entries[i];
            if (e.used && !e.inUse &&
                (oldest < 0 || MillisecondsSince(e.releaseTime) >=
                                   MillisecondsSince(cache.entries[oldest].releaseTime))) {
                oldest = i;
            }
        }
        // Every slot is held by an upload, so no entry can be given up.
        if (oldest < 0) return kTransferBusy;
        ReleaseEntry(cache, cache.entries[oldest]);
        unused = oldest;
    }
    DevResult r = DevOk;
    void* object = CreateTransferObject(surfaces, cube, width, height, levels, format, &r);
    // A failed creation frees every free entry of this cache, whatever its description, and tries
    // once more; only a second failure is logged.
    if (object == nullptr) {
        for (TransferEntry& e : cache.entries) {
            if (e.used && !e.inUse) ReleaseEntry(cache, e);
        }
        object = CreateTransferObject(surfaces, cube, width, height, levels, format, &r);
        if (object == nullptr) {
            LogTransferFailure(cache, surfaces, cube, r, width, height, format);
            return -1;
        }
    }
    // The slot is either the empty one found earlier or the evicted one; both were left zeroed.
    TransferEntry& e = cache.entries[unused];
    cache.used += 1;
    e.used = 1;
    e.inUse = 1;
    e.cube = static_cast<uint8_t>(cube);
    // Narrowed to 8 and 16 bits; later acquires compare their descriptions against these stored
    // values.
    e.levels = static_cast<uint8_t>(levels);
    e.width = static_cast<uint16_t>(width);
    e.height = static_cast<uint16_t>(height);
    e.format = format;
    e.useCount = 1;
    e.object = object;
    return unused;
}

// Waits (pumping messages) while every matching object is in use; ends with the program.
int AcquireTransferWaiting(TransferCache& cache, int surfaces, int cube, int width, int height,
                           int levels, int format) {
    const int start = ElapsedMilliseconds();
    for (;;) {
        const int index = AcquireTransfer(cache, surfaces, cube, width, height, levels, format);
        if (index != kTransferBusy) return index;
        // Gives up with -1 when the library is ending or quitting, or after kTransferWaitMs. For
        // example, an upload that finds sixteen matching objects held for five seconds fails.
        if (IsLibraryEnding() || g_Library.quit || MillisecondsSince(start) >= kTransferWaitMs) {
            return -1;
        }
        // Pumping messages lets other main-thread work go on during the wait, and the 1 ms sleep
        // keeps the loop from spinning.
        PumpMessagesOnce();
        PlatformSleep(1);
    }
}

// Frees the entry for the next acquire but keeps its object; releaseTime starts the keep period
// that PurgeTransferCaches measures.
void ReleaseTransfer(TransferCache& cache, int index) {
    TransferEntry& e = cache.entries[index];
    e.inUse = 0;
    e.releaseTime = ElapsedMilliseconds();
}

// ---------------------------------------------------------------- records

GraphicRecord* Lookup(int handle) {
    // Resolves a graphic handle through LookupHandle. The public queries use GetGraphic instead,
    // which goes through LookupLoadedHandle.
    if (handle < 0 || HandleKindOf(handle) != KindGraphic) return nullptr;
    return reinterpret_cast<GraphicRecord*>(LookupHandle(handle));
}

// Maps a Tex… format index to the device format the device-state layer picked for it. The five DXT
// indexes follow TexDxt1 in order. The answer 0 means no format, and CreateGraphicTexturesEx logs
// it and fails.
int DeviceFormatOfIndex(int index) {
    const DeviceFormats& f = *GetDeviceFormats();
    switch (index) {
        case TexColour16: return f.colour16;
        case TexColour32: return f.colour32;
        case TexAlpha16: return f.alpha16;
        case TexAlpha32: return f.alpha32;
        case TexAlphaTest16: return f.alphaTest16;
        case TexAlphaTest32: return f.alphaTest32;
        case TexDraw16: return f.draw16;
        case TexDraw32: return f.draw32;
        case TexDrawAlpha32: return f.drawAlpha32;
        case TexDrawAbgrInt16: return f.drawAbgrInt16;
        case TexDrawAbgrFloat16: return f.drawAbgrFloat16;
        case TexDrawAbgrFloat32: return f.drawAbgrFloat32;
        case TexDrawOneInt8: return f.drawOneInt8;
        case TexDrawOneInt16: return f.drawOneInt16;
        case TexDrawOneFloat16: return f.drawOneFloat16;
        case TexDrawOneFloat32: return f.drawOneFloat32;
        case TexDrawTwoInt8: return f.drawTwoInt8;
        case TexDrawTwoInt16: return f.drawTwoInt16;
        case TexDrawTwoFloat16: return f.drawTwoFloat16;
        case TexDrawTwoFloat32: return f.drawTwoFloat32;
        default:
            if (index >= TexDxt1 && index < TexDxt1 + 5) return f.dxt[index - TexDxt1];
            return 0;
    }
}

// Picks the format index in a fixed order: a DXT kind 1..5 first, then float channels, then
// drawable, then alpha, then alpha test, and otherwise plain colour. 16 bits picks the 16-bit
// variant and any other value the 32-bit one. For example, a non-drawable 16-bit spec with
// alphaTest and no alpha gives TexAlphaTest16.
int ChooseTextureFormat(const TextureSpec& s) {
    const bool sixteen = s.colourBits == 16;
    if (s.dxtKind >= 1 && s.dxtKind <= 5) return TexDxt1 + s.dxtKind - 1;
    // Below 128 bits the 16-bit float variant is used: 64 gives TexDrawAbgrFloat16, and 128 gives
    // TexDrawAbgrFloat32.
    if (s.floatChannels) return s.colourBits < 128 ? TexDrawAbgrFloat16 : TexDrawAbgrFloat32;
    if (s.drawable) {
        // A drawable texture with alpha or alpha test has only a 32-bit variant.
        if (s.hasAlpha || s.alphaTest) return TexDrawAlpha32;
        return sixteen ? TexDraw16 : TexDraw32;
    }
    if (s.hasAlpha) return sixteen ? TexAlpha16 : TexAlpha32;
    if (s.alphaTest) return sixteen ? TexAlphaTest16 : TexAlphaTest32;
    return sixteen ? TexColour16 : TexColour32;
}

// The DXT kind 1..5 of a device format, or 0 for any other; the rest of the file uses it to tell
// compressed sets from the others.
int DxtKindOfFormat(int format) {
    switch (format) {
        case FmtDxt1: return 1;
        case FmtDxt2: return 2;
        case FmtDxt3: return 3;
        case FmtDxt4: return 4;
        case FmtDxt5: return 5;
        default: return 0;
    }
}

// ---------------------------------------------------------------- device textures of a set

void ReleasePieceTextures(TexturePiece& p) {
    // Forgets the piece's texture (the plain one, or else the cube one) before releasing it. It
    // then releases the surfaces, the depth surface and the textures, clearing each pointer so
    // that a later rebuild or delete finds them empty.
    ForgetDeviceTexture(p.texture != nullptr ? AsBaseTexture(p.texture)
                                             : AsBaseTexture(p.cubeTexture));
    for (DevSurface*& s : p.surfaces) ReleaseAndClear(s);
    ReleaseAndClear(p.depthSurface);
    ReleaseAndClear(p.texture);
    ReleaseAndClear(p.cubeTexture);
}

void ReleaseSetTextures(TextureSet* set) {
    for (int i = 0; i < set->pieceCount; ++i) ReleasePieceTextures(set->pieces[i]);
}

// Makes one piece's device objects from the set's spec. That is a cube texture with its six face
// surfaces, or a texture with its level-0 surface, plus a depth surface when the piece is drawable
// and ownDepth is set. Returns -1 at the first failure, leaving what was already made for the
// caller to release.
int MakePieceTextures(TextureSet* set, TexturePiece& p, int ownDepth) {
    const TextureSpec& s = set->spec;
    // Drawable pieces are render targets. Managed specs go to the managed pool and all others to
    // the default pool.
    const uint32_t usage = s.drawable ? UsageRenderTarget : 0u;
    const int pool = s.managed ? PoolManaged : PoolDefault;
    // A DXT format gets one level only; any other format gets the spec's mipLevels.
    const uint32_t levels = DxtKindOfFormat(set->format) != 0 ? 1u : s.mipLevels;
    if (s.cubeMap) {
        if (DevFailed(DevCreateCubeTexture(static_cast<uint32_t>(p.textureWidth), levels, usage,
                                           set->format, pool, &p.cubeTexture))) {
            LogWrite("キューブマップテクスチャの作成に失敗しました\n");
            return -1;
        }
        for (int face = 0; face < 6; ++face) {
            if (DevFailed(CubeTextureGetCubeMapSurface(p.cubeTexture, face, 0, &p.surfaces[face]))) {
                LogWrite("キューブテクスチャのサーフェスアドレスの取得に失敗しました\n");
                return -1;
            }
        }
    } else {
        if (DevFailed(DevCreateTexture(static_cast<uint32_t>(p.textureWidth),
                                       static_cast<uint32_t>(p.textureHeight), levels, usage,
                                       set->format, pool, &p.texture))) {
            LogWrite("テクスチャの作成に失敗しました\n");
            return -1;
        }
        if (DevFailed(TextureGetSurfaceLevel(p.texture, 0, &p.surfaces[0]))) {
            LogWrite("テクスチャのサーフェスアドレスの取得に失敗しました\n");
            return -1;
        }
    }
    if (s.drawable) {
        if (ownDepth &&
            DevFailed(DevCreateDepthStencilSurface(static_cast<uint32_t>(p.textureWidth),
                                                   static_cast<uint32_t>(p.textureHeight),
                                                   GetDeviceFormats()->depth16, kMultiSampleNone,
                                                   0, 0, &p.depthSurface))) {
            LogWrite("書き込み専用マルチサンプル深度サーフェスの作成に失敗しました\n");
            return -1;
        }
        // A new drawable texture is cleared to 0 before its first use.
        DevColorFill(p.surfaces[0], nullptr, 0);
    }
    return 0;
}

// ---------------------------------------------------------------- draw pieces

int BuildDrawPieces(int handle) {
    // Builds the graphic's draw pieces: one quad for each texture piece that overlaps the
    // graphic's rectangle in the set's image.
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr || g->set == nullptr) return -1;
    const TextureSet* set = g->set;
    int count = 0;
    // This first pass only counts the overlapping pieces, so that the record can be grown before
    // any DrawPiece is written.
    for (int i = 0; i < set->pieceCount; ++i) {
        const TexturePiece& p = set->pieces[i];
        if (p.x < g->x + g->width && p.x + p.width > g->x && p.y < g->y + g->height &&
            p.y + p.height > g->y) {
            ++count;
        }
    }
    // The record holds four DrawPieces itself; more are added by growing the handle's record, so
    // six overlapping pieces add room for two.
    if (count > 4) {
        const int size = static_cast<int>(sizeof(GraphicRecord) +
                                          static_cast<size_t>(count - 4) * sizeof(DrawPiece));
        if (ResizeHandleRecord(handle, size) != 0) {
            LogWrite("画像描画情報格納用メモリの確保に失敗しました\n");
            return -1;
        }
        // Growing may move the record, so it is looked up again; the earlier pointer is not used
        // after this.
        g = Lookup(handle);
    }
    int n = 0;
    for (int i = 0; i < set->pieceCount; ++i) {
        TexturePiece& p = set->pieces[i];
        // Intersects the piece and graphic rectangles in set coordinates. Example: a graphic at x
        // 100 of width 300 over pieces at 0 and 256, each 256 wide. The first gives left 100 and
        // right 256; the second gives left 256 and right 400.
        const int left = p.x > g->x ? p.x : g->x;
        const int top = p.y > g->y ? p.y : g->y;
        const int right = p.x + p.width < g->x + g->width ? p.x + p.width : g->x + g->width;
        const int bottom = p.y + p.height < g->y + g->height ? p.y + p.height : g->y + g->height;
        if (left >= right || top >= bottom) continue;
        DrawPiece& d = g->pieces[n++];
        d.piece = &p;
        // d.x and d.y are relative to the graphic's top-left, textureX and textureY to the piece's
        // texture. In the example, the second piece gets d.x 156 and textureX 0.
        d.x = left - g->x;
        d.y = top - g->y;
        d.textureX = left - p.x;
        d.textureY = top - p.y;
        d.width = right - left;
        d.height = bottom - top;
        const float x0 = static_cast<float>(d.x), y0 = static_cast<float>(d.y);
        const float x1 = static_cast<float>(d.x + d.width), y1 = static_cast<float>(d.y + d.height);
        const float tw = static_cast<float>(p.textureWidth), th = static_cast<float>(p.textureHeight);
        // Texture coordinates divide by the texture's full size, not by the piece's used size, so
        // a 300-pixel part of a 512 texture ends at u = 300 / 512 ≈ 0.586.
        const float u0 = static_cast<float>(d.textureX) / tw;
        const float v0 = static_cast<float>(d.textureY) / th;
        const float u1 = static_cast<float>(d.textureX + d.width) / tw;
        const float v1 = static_cast<float>(d.textureY + d.height) / th;
        // Corner order is top-left, top-right, bottom-left, bottom-right, and uv follows the same
        // order.
        const float corners[4][2] = {{x0, y0}, {x1, y0}, {x0, y1}, {x1, y1}};
        const float uv[4][2] = {{u0, v0}, {u1, v0}, {u0, v1}, {u1, v1}};
        memcpy(d.corners, corners, sizeof(corners));
        memcpy(d.uv, uv, sizeof(uv));
    }
    g->drawPieceCount = n;
    return 0;
}

// ---------------------------------------------------------------- restore information

void DropRestoreInfo(GraphicRestoreInfo*& info) {
    // Drops one reference and clears the caller's pointer in every case, so the graphic no longer
    // refers to the record.
    if (info == nullptr) return;
    if (--info->refCount == 0) KV_FREE(info);
    info = nullptr;
}

// Replaces the graphic's restore record. For a file it keeps the absolute path, or the name as
// given when MakeFullPath fails. Otherwise it keeps copies of the image and alpha blocks, so the
// caller's blocks need not outlive this call. The old record is dropped before any allocation, so
// a failure leaves the graphic with none.
int SaveRestoreInfo(int handle, const char* fileName, const void* data, size_t size,
                    const void* alpha, size_t alphaSize, int transparentOn) {
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr) return -1;
    DropRestoreInfo(g->restore);
    GraphicRestoreInfo* info;
    if (fileName != nullptr) {
        char full[kMaxPath];
        if (MakeFullPath(fileName, full, nullptr) != 0) StrCopyN(full, fileName, kMaxPath);
        const size_t length = strlen(full) + 1;
        info = static_cast<GraphicRestoreInfo*>(KV_ALLOC_ZEROED(sizeof(GraphicRestoreInfo) + length));
        if (info == nullptr) {
            LogWrite("転送する画像ファイルのファイル名を保存するメモリ領域の確保に失敗しました\n");
            return -1;
        }
        info->fromFile = 1;
        // The name is stored right after the record, in the same allocation.
        info->fileName = reinterpret_cast<char*>(info + 1);
        memcpy(info->fileName, full, length);
    } else {
        const size_t total = sizeof(GraphicRestoreInfo) + size + alphaSize;
        // A sum that wraps below size is treated like a failed allocation.
        info = total < size ? nullptr : static_cast<GraphicRestoreInfo*>(KV_ALLOC_ZEROED(total));
        if (info == nullptr) {
            LogWrite("転送する画像データを保存するメモリ領域の確保に失敗しました\n");
            return -1;
        }
        info->memory = reinterpret_cast<unsigned char*>(info + 1);
        memcpy(info->memory, data, size);
        info->memorySize = size;
        if (alpha != nullptr && alphaSize > 0) {
            // The alpha bytes follow the image bytes, so the single free of the record releases
            // both.
            info->alpha = info->memory + size;
            memcpy(info->alpha, alpha, alphaSize);
            info->alphaSize = alphaSize;
        }
    }
    info->refCount = 1;
    info->transparentOn = transparentOn;
    g->restore = info;
    return 0;
}

// ---------------------------------------------------------------- deleting

const GraphicMovieHooks* g_MovieHooks = nullptr;

// A new graphic record starts with no movie (-1).
void InitGraphicRecord(HandleHeader* record) { reinterpret_cast<GraphicRecord*>(record)->movie = -1; }

// Runs when a graphic handle is released, in this order: the hook, the movie, the memory view,
// then the set, then the restore record. Last, the caller's deleted flag is set to 1.
int DeleteGraphic(HandleHeader* record) {
    auto* g = reinterpret_cast<GraphicRecord*>(record);
    if (g_DeleteHook != nullptr) g_DeleteHook(record->handle);
    if (g->movie != -1) {
        if (g_MovieHooks != nullptr) g_MovieHooks->release(g->movie);
        g->movie = -1;
    }
    ReleaseMemImg(&g->view);
    TextureSet* set = g->set;
    g->set = nullptr;
    // A set may be shared with sub-graphics, since AttachSubGraphic raises refCount. Only the last
    // holder releases its textures, its memory image and its memory.
    if (set != nullptr && --set->refCount == 0) {
        ReleaseSetTextures(set);
        ReleaseMemImg(&set->image);
        KV_FREE(set);
    }
    DropRestoreInfo(g->restore);
    g->drawPieceCount = 0;
    if (g->deletedFlag != nullptr) *g->deletedFlag = 1;
    return 0;
}

// Filter for StepDeleteMarked: 0 (release) for a graphic marked deleteOnDeviceLoss, 1 (keep) for
// every other.
int KeepUnlessMarked(HandleHeader* record) {
    return reinterpret_cast<GraphicRecord*>(record)->deleteOnDeviceLoss ? 0 : 1;
}

// Every live graphic, in slot order.
template <typename F>
void ForEachGraphic(F f) {
    // Visits slots from lowestUsed to highestUsed, bounded by maxCount and skipping empty ones.
    // Does nothing when the kind is not open or has no live handle.
    HandleTable* t = GetHandleTable(KindGraphic);
    if (t == nullptr || !t->opened || t->liveCount == 0) return;
    for (int i = t->lowestUsed; i <= t->highestUsed && i < t->maxCount; ++i) {
        HandleHeader* r = t->slots[i];
        if (r != nullptr) f(reinterpret_cast<GraphicRecord*>(r));
    }
}

// Releases every transfer object and every piece's device objects, while the set records and the
// restore data stay.
void ReleaseAllDeviceTextures() {
    EmptyTransferCache(g_TransferTextures);
    EmptyTransferCache(g_TransferSurfaces);
    ForEachGraphic([](GraphicRecord* g) {
        if (g->set != nullptr) ReleaseSetTextures(g->set);
    });
}

// Makes the pieces of every Direct3D set again. A piece that fails is released and left without
// textures, and UploadImageToGraphic then skips it.
void RecreateAllDeviceTextures() {
    const int pass = ++g_RebuildPass;
    ForEachGraphic([pass](GraphicRecord* g) {
        TextureSet* set = g->set;
        if (set == nullptr || set->rebuilt == pass || !set->spec.direct3D) return;
        set->rebuilt = pass;
        for (int i = 0; i < set->pieceCount; ++i) {
            if (MakePieceTextures(set, set->pieces[i], set->ownDepth) != 0) {
                ReleasePieceTextures(set->pieces[i]);
            }
        }
    });
}

// The graphics layer's share of each device step named by the step value; any other step is
// ignored.
void OnDeviceStep(int step) {
    switch (step) {
        case StepOpenKinds:
            // Opens the graphic kind with records of sizeof(GraphicRecord). InitGraphicRecord runs
            // for new records and DeleteGraphic on release.
            OpenHandleKind(KindGraphic, static_cast<int>(sizeof(GraphicRecord)),
                           HandleKindCapacity(KindGraphic), InitGraphicRecord, DeleteGraphic,
                           HandleKindTypeName(KindGraphic));
            break;
        case StepReleaseObjects:
            ReleaseAllDeviceTextures();
            break;
        case StepRecreateObjects:
            RecreateAllDeviceTextures();
            break;
        case StepDeleteMarked:
            ReleaseAllHandles(KindGraphic, KeepUnlessMarked);
            break;
        case StepRestoreContents:
            if (g_RestoreRoutine != nullptr) g_RestoreRoutine();
            break;
        case StepEndCaches:
            EmptyTransferCache(g_TransferTextures);
            EmptyTransferCache(g_TransferSurfaces);
            break;
        default:
            break;
    }
}

// ---------------------------------------------------------------- uploads

// The part of an image written into one texture piece.
struct Region {
    int sx, sy;  // in the image
    int dx, dy;  // in the texture
    int w, h;
    // Set when the region reaches the piece's image edge and the texture has room beyond it, so
    // one more column or row can be written.
    int edgeRight, edgeBottom;  // the piece's image part ends here inside its texture
};

// When the format gives no byte size, 4 is used.
int BytesPerPixel(const PixelFormat& f) { return f.bytesPerPixel > 0 ? f.bytesPerPixel : 4; }

// Copies the last column and row of the region one further, so that filtering at the image's
// edge sees image colours.
void RepeatEdges(unsigned char* bits, int pitch, int bpp, const Region& r) {
    // Example: with bpp 4, dx 0 and w 300, pixel 299 of each row is copied into pixel 300.
    if (r.edgeRight) {
        for (int y = 0; y < r.h; ++y) {
            unsigned char* row = bits + static_cast<ptrdiff_t>(r.dy + y) * pitch;
            memcpy(row + static_cast<ptrdiff_t>(r.dx + r.w) * bpp,
                   row + static_cast<ptrdiff_t>(r.dx + r.w - 1) * bpp, static_cast<size_t>(bpp));
        }
    }
    // The row copy includes the extra column when one was written, so the corner pixel is repeated
    // as well.
    if (r.edgeBottom) {
        const int width = r.w + (r.edgeRight ? 1 : 0);
        memcpy(bits + static_cast<ptrdiff_t>(r.dy + r.h) * pitch + static_cast<ptrdiff_t>(r.dx) * bpp,
               bits + static_cast<ptrdiff_t>(r.dy + r.h - 1) * pitch + static_cast<ptrdiff_t>(r.dx) * bpp,
               static_cast<size_t>(width) * static_cast<size_t>(bpp));
    }
}

// The image (one face's level 0) and its alpha image, converted into locked memory.
int WriteRegion(const DevLockedRect& locked, const PixelFormat& format, const BaseImage& image,
                const BaseImage* alpha, const Region& r, int keyToAlpha, uint32_t key) {
    // An empty region writes nothing and succeeds.
    if (r.w <= 0 || r.h <= 0) return 0;
    // Converts the source rectangle sx..sx+w by sy..sy+h to dx, dy of the locked memory.
    // keyToAlpha and key let the colour key become alpha during the conversion.
    if (ConvertPixels(locked.bits, locked.pitch, &format, image.pixels, image.pitch, &image.format,
                      alpha != nullptr ? alpha->pixels : nullptr, alpha != nullptr ? alpha->pitch : 0,
                      alpha != nullptr ? &alpha->format : nullptr, r.dx, r.dy, r.sx, r.sy,
                      r.sx + r.w, r.sy + r.h, keyToAlpha, key, 0) < 0) {
        return -1;
    }
    RepeatEdges(static_cast<unsigned char*>(locked.bits), locked.pitch, BytesPerPixel(format), r);
    return 0;
}

// A view of one face's level of an image.
BaseImage LevelView(const BaseImage& image, int face, int level, int* ok) {
    // Starts as a copy of the image's header. On success only the level's pixels, size and pitch
    // replace the copy's, and mipCount and cubeFaces are cleared so the view reads as a single
    // plain image. On failure ok is 0 and the unchanged copy is returned.
    BaseImage view = image;
    BaseImageLevel l;
    *ok = GetBaseImageLevel(&image, face, level, &l) == 0;
    if (*ok) {
        view.pixels = l.pixels;
        view.width = l.width;
        view.height = l.height;
        view.pitch = l.pitch;
        view.mipCount = 0;
        view.cubeFaces = 0;
    }
    return view;
}

// Copies a DXT level's blocks into locked memory.
void CopyBlocks(const DevLockedRect& locked, const BaseImageLevel& level, int blockBytes) {
    // Rows are counted in 4 x 4 blocks, rounding up. For example, a 10 x 6 DXT1 level has 3 blocks
    // of 8 bytes (24 bytes) a row, in 2 rows. Source rows are packed; destination rows are pitch
    // apart.
    const int rowBytes = ((level.width + 3) / 4) * blockBytes;
    const int rows = (level.height + 3) / 4;
    for (int y = 0; y < rows; ++y) {
        memcpy(static_cast<unsigned char*>(locked.bits) + static_cast<ptrdiff_t>(y) * locked.pitch,
               level.pixels + static_cast<ptrdiff_t>(y) * rowBytes, static_cast<size_t>(rowBytes));
    }
}

// Locks level of face of a texture (or cube texture).
DevResult LockLevel(DevTexture* texture, DevCubeTexture* cube, int face, int level,
                    DevLockedRect* out, uint32_t flags) {
    // A non-null cube selects the cube path with its face; otherwise face is ignored.
    return cube != nullptr ? CubeTextureLockRect(cube, face, static_cast<uint32_t>(level), out,
                                                 nullptr, flags)
                           : TextureLockRect(texture, static_cast<uint32_t>(level), out, nullptr,
                                             flags);
}
void UnlockLevel(DevTexture* texture, DevCubeTexture* cube, int face, int level) {
    if (cube != nullptr) {
        CubeTextureUnlockRect(cube, face, static_cast<uint32_t>(level));
    } else {
        TextureUnlockRect(texture, static_cast<uint32_t>(level));
    }
}

// Writes every face (and, for a whole piece, every level) into a lockable texture.
int FillLockable(DevTexture* texture, DevCubeTexture* cube, const TextureSet& set,
                 const PixelFormat& format, const BaseImage& image, const BaseImage* alpha,
                 const Region& r, int whole, int keyToAlpha, uint32_t flags) {
    // Walks the faces (6 for a cube) and their levels. A DXT set or a partial region writes level
    // 0 only; a whole piece writes every level of the spec.
    const int faces = set.spec.cubeMap ? 6 : 1;
    const int dxt = DxtKindOfFormat(set.format);
    const int levels = whole ? set.spec.mipLevels : 1;
    for (int face = 0; face < faces; ++face) {
        for (int level = 0; level < (dxt != 0 ? 1 : levels); ++level) {
            int ok = 0;
            const BaseImage view = LevelView(image, face, level, &ok);
            // A level the image lacks ends that face's levels without failing.
            if (!ok) break;
            DevLockedRect locked;
            // Each level is locked, written and unlocked before its result is checked, so a failed
            // write never leaves a level locked.
            if (DevFailed(LockLevel(texture, cube, face, level, &locked, flags))) {
                LogWrite(level == 0 ? "テクスチャのロックに失敗しました\n"
                         : cube != nullptr ? "キューブマップミップマップテクスチャのロックに失敗しました\n"
                                           : "ミップマップテクスチャのロックに失敗しました\n");
                return -1;
            }
            int result = 0;
            if (dxt != 0) {
                BaseImageLevel l;
                // DXT blocks always come from level 0 of the face and are copied whole, whatever
                // the region.
                GetBaseImageLevel(&image, face, 0, &l);
                CopyBlocks(locked, l, dxt == 1 ? 8 : 16);
            } else if (level == 0) {
                // The alpha image is applied to face 0 only.
                result = WriteRegion(locked, format, view, face == 0 ? alpha : nullptr, r,
                                     keyToAlpha, set.transparentColour);
            } else {
                // Deeper levels of the image's own chain, whole, converted to the texture.
                const Region whole = {0, 0, 0, 0, view.width, view.height, 0, 0};
                result = WriteRegion(locked, format, view, nullptr, whole, 0, 0);
            }
            UnlockLevel(texture, cube, face, level);
            if (result != 0) return -1;
        }
    }
    return 0;
}

// Writes a region of the image into one piece by one of three paths. A managed texture is locked
// directly. A whole non-drawable piece is filled into a transfer-cache texture and then copied by
// DevUpdateTexture. Everything else goes face by face through a transfer surface of the region's
// size and DevUpdateSurface.
int UploadPiece(TextureSet& set, TexturePiece& p, const PixelFormat& format,
                const BaseImage& image, const BaseImage* alpha, const Region& r, int keyToAlpha) {
    // Whole means the region starts at the piece's top-left and covers its image part, for example
    // 0, 0, 300 x 200 in a piece of width 300 and height 200.
    const int whole = r.dx == 0 && r.dy == 0 && r.w == p.width && r.h == p.height;
    if (set.spec.managed) {
        return FillLockable(p.texture, p.cubeTexture, set, format, image, alpha, r, whole,
                            keyToAlpha, 0);
    }
    if (whole && !set.spec.drawable) {
        // The transfer texture must match the piece's texture in size, levels and format for
        // DevUpdateTexture to copy it.
        const int levels = DxtKindOfFormat(set.format) != 0 ? 1 : set.spec.mipLevels;
        const int index = AcquireTransferWaiting(g_TransferTextures, 0, set.spec.cubeMap,
                                                 p.textureWidth, p.textureHeight, levels,
                                                 set.format);
        if (index < 0) return -1;
        TransferEntry& e = g_TransferTextures.entries[index];
        DevTexture* t = set.spec.cubeMap ? nullptr : static_cast<DevTexture*>(e.object);
        DevCubeTexture* c = set.spec.cubeMap ? static_cast<DevCubeTexture*>(e.object) : nullptr;
        int result = FillLockable(t, c, set, format, image, alpha, r, 1, keyToAlpha, 0);
        if (result == 0) {
            DevBaseTexture* from = c != nullptr ? AsBaseTexture(c) : AsBaseTexture(t);
            DevBaseTexture* to = p.cubeTexture != nullptr ? AsBaseTexture(p.cubeTexture)
                                                          : AsBaseTexture(p.texture);
            if (DevFailed(DevUpdateTexture(from, to))) result = -1;
        }
        // The entry is given back whether the copy worked or not.
        ReleaseTransfer(g_TransferTextures, index);
        return result;
    }
    // A part of the texture, or a drawable one: through a surface of the region's size.
    if (DxtKindOfFormat(set.format) != 0) {
        LogWrite("DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
        return -1;
    }
    // The surface is one pixel larger on each side that repeats an edge, so w 300 with edgeRight
    // gives a 301-wide surface.
    const int w = r.w + (r.edgeRight ? 1 : 0), h = r.h + (r.edgeBottom ? 1 : 0);
    const int faces = set.spec.cubeMap ? 6 : 1;
    for (int face = 0; face < faces; ++face) {
        int ok = 0;
        const BaseImage view = LevelView(image, face, 0, &ok);
        if (!ok) return -1;
        // One transfer surface is acquired and released for each face.
        const int index = AcquireTransferWaiting(g_TransferSurfaces, 1, 0, w, h, 1, set.format);
        if (index < 0) {
            if (set.spec.drawable) LogWrite("画像転送用のシステムメモリテクスチャの作成に失敗しました\n");
            return -1;
        }
        auto* surface = static_cast<DevSurface*>(g_TransferSurfaces.entries[index].object);
        DevLockedRect locked;
        int result = -1;
        if (!DevFailed(SurfaceLockRect(surface, &locked, nullptr, LockDiscard))) {
            // The region is written at the surface's origin, and the destination point given to
            // DevUpdateSurface then places it at dx, dy of the piece's face surface.
            Region local = r;
            local.dx = 0;
            local.dy = 0;
            result = WriteRegion(locked, format, view, face == 0 ? alpha : nullptr, local,
                                 keyToAlpha, set.transparentColour);
            SurfaceUnlockRect(surface);
        } else {
            LogWrite("テクスチャのロックに失敗しました\n");
        }
        if (result == 0) {
            const DevRect from = {0, 0, w, h};
            const DevPoint to = {r.dx, r.dy};
            if (DevFailed(DevUpdateSurface(surface, &from, p.surfaces[face], &to))) {
                if (set.spec.drawable) LogWrite("描画可能テクスチャへの画像の転送に失敗しました\n");
                result = -1;
            }
        }
        ReleaseTransfer(g_TransferSurfaces, index);
        if (result != 0) return -1;
    }
    return 0;
}

// ---------------------------------------------------------------- loading

// What a load of a graphic works from: the settings in force when it was asked for, and the
// file (or the memory blocks, which must outlive the load).
struct GraphicLoadSettings {
    GraphicCreateParams params;
    ImageLoadParams load;
    const void* data;
    size_t size;
    const void* alphaData;
    size_t alphaSize;
};

// The device half of a load, run on the main thread: textures made, the image uploaded, the
// restore record kept.
struct GraphicDeviceStep {
    int handle;
    // Stays valid for the step, because the load waits for RunOnMainThread to answer.
    const GraphicLoadSettings* settings;
    const char* fileName;
    BaseImage* image;
    BaseImage* alphaImage;
    int onWorker;  // a load done at once keeps the device as it finds it
};

constexpr int kDeviceAway = 1;  // the step's answer while the device is away: ask again later

// Runs on the main thread through RunOnMainThread. For a worker's load that finds the device away,
// it answers kDeviceAway, to be asked again, while the graphic is still wanted and the systems are
// running. In any other case it fails with a log line.
int RunGraphicDeviceStep(void* context) {
    const GraphicDeviceStep& step = *static_cast<const GraphicDeviceStep*>(context);
    const GraphicLoadSettings& s = *step.settings;
    if (step.onWorker && IsGraphicsDeviceAway()) {
        const GraphicRecord* g = Lookup(step.handle);
        if (g != nullptr && !g->loadAbandoned && IsGraphicsSystemUp() && !IsLibraryEnding()) {
            return kDeviceAway;
        }
        LogWriteFormat("右記のグラフィックファイルのロードに失敗しました：%s ",
                       step.fileName != nullptr ? step.fileName : "");
        return -1;
    }
    BaseImage& image = *step.image;
    // A compressed image larger than one texture is divided decompressed.
    const int limit = s.params.maxTextureSize > 0 ? s.params.maxTextureSize
                                                  : GetGraphicsDeviceCaps()->maxTextureSize;
    // A compressed image is decompressed when no Direct3D is in use, when either side exceeds the
    // limit, or when a separate alpha image comes with it. With a limit of 2048, a 4096-wide DXT
    // image is decompressed and then divided.
    if (image.format.kind != 0 && (!IsDirect3DInUse() || image.width > limit ||
                                   image.height > limit || step.alphaImage != nullptr)) {
        DecompressBaseImage(&image);
    }
    const int hasAlpha = HasAlphaChannel(&image.format) || step.alphaImage != nullptr;
    // An image counts as a palette image only when it has no alpha.
    const int isPalette = IsPaletteFormat(&image.format) && !hasAlpha;
    GraphicCreateParams p = s.params;
    // A loaded graphic is never drawable and never has float channels, whatever the defaults say.
    p.drawable = 0;
    p.floatChannels = 0;
    // Textures first, then the upload, then the restore record when keepRestoreInfo is set. The
    // first failure answers -1 and leaves what was done for the handle's release.
    if (CreateGraphicTexturesEx(&p, step.handle, image.width, image.height, hasAlpha, isPalette,
                                image.format.kind, image.mipCount, image.cubeFaces == 6) == 0 &&
        UploadImageToGraphic(&image, step.alphaImage, 0, 0, step.handle, s.params.transparentOn) == 0 &&
        (!s.params.keepRestoreInfo ||
         SaveRestoreInfo(step.handle, step.fileName, s.data, s.size, s.alphaData, s.alphaSize,
                         s.params.transparentOn) == 0)) {
        return 0;
    }
    return -1;
}

// Fills the handle's graphic from the file (or, without a name, the memory blocks of the
// settings): read and decoded on the calling thread, on the main thread or on a loading worker,
// the textures made and filled on the main thread.  0; -1 (logged); 1 when the file is there but
// is no image (the caller may try it as a movie; nothing is logged).
int LoadGraphicInto(int handle, const char* fileName, const void* settings, int) {
    // The settings' memory blocks must stay valid until this returns.
    const GraphicLoadSettings& s = *static_cast<const GraphicLoadSettings*>(settings);
    const int fromMemory = fileName == nullptr;
    BaseImage image, alpha;
    // 0 for a file, 1 for memory with an alpha block, 2 for memory without one; passed on to
    // LoadBaseImageWithAlpha.
    const int alphaMode = fromMemory ? (s.alphaData != nullptr ? 1 : 2) : 0;
    const int loaded = LoadBaseImageWithAlpha(&s.load, fileName, s.data, s.size, fromMemory,
                                              s.alphaData, s.alphaSize, alphaMode, &image, &alpha);
    if (loaded < 0) {
        if (fromMemory) {
            LogWrite("メモリ上の画像データのロードに失敗しました\n");
            return -1;
        }
        // A file that opens but did not decode answers 1 without a log line; one that cannot be
        // opened is reported with its full path.
        const uintptr_t file = s.load.streamFunctions.Open(fileName, 0, 1, 0);
        if (file != 0) {
            s.load.streamFunctions.Close(file);
            return 1;
        }
        char full[kMaxPath];
        if (MakeFullPath(fileName, full, nullptr) != 0) StrCopyN(full, fileName, kMaxPath);
        LogWriteFormat("画像ファイル %s がありません", full);
        return -1;
    }
    // The alpha image is used only when the loader answered 0.
    BaseImage* alphaImage = loaded == 0 ? &alpha : nullptr;
    // A compressed alpha image (format.kind not 0) is dropped in the same way.
    if (alphaImage != nullptr &&
        (alpha.width != image.width || alpha.height != image.height || alpha.format.kind != 0)) {
        // An alpha image of another size cannot lend its pixels.
        LogWriteFormat("アルファ画像の大きさが画像と違うため使用しません：%s",
                       fileName != nullptr ? fileName : "");
        ReleaseBaseImage(&alpha);
        alphaImage = nullptr;
    }
    int result = -1;
    // An image with no pixels fails with the same line a worker writes.
    if (image.width <= 0 || image.height <= 0) {
        LogWriteFormat("右記のグラフィックファイルのロードに失敗しました：%s ",
                       fileName != nullptr ? fileName : "");
    } else {
        ComputeXMask(&image.format);
        if (alphaImage != nullptr) ComputeXMask(&alphaImage->format);
        // onWorker is set when this call is not on the main thread.
        GraphicDeviceStep step = {handle, &s, fileName, &image, alphaImage, !OnMainThread()};
        // Only a worker meets the device away (the main thread is then inside the rebuild or
        // the idle wait of an inactive full-screen window); it waits for the device's return.
        while ((result = RunOnMainThread(RunGraphicDeviceStep, &step)) == kDeviceAway) {
            // After each kDeviceAway answer, the load sleeps 16 ms and runs the step on the main
            // thread again.
            PlatformSleep(16);
        }
    }
    // Both images are released on every path that decoded, whatever the result.
    ReleaseBaseImage(&image);
    ReleaseBaseImage(&alpha);
    return result;
}

// Movie files go the synchronous way even with asynchronous loading on: a movie graphic is made
// by the movie layer under a handle of its own, which only a load done at once can hand back.
bool NamesMovieFile(const char* fileName) {
    static const char* const kMovieExtensions[] = {"ogv", "ogg", "ogm", "avi", "mpg", "mpeg", "m1v",
                                                   "wmv", "asf", "mp4", "m4v", "mov", "mkv", "webm"};
    const int kind = CurrentCharSetKind();
    const char* dot = nullptr;
    for (const char* c = fileName; *c != '\0'; ++c) {
        // A lead byte skips its trail byte, so a trail byte equal to '.', '/' or '\\' is not read
        // as one.
        if (IsLeadByte(static_cast<unsigned char>(*c), kind) && c[1] != '\0') {
            ++c;
        } else if (*c == '.') {
            dot = c;
        } else if (*c == '\\' || *c == '/') {
            // A separator clears dot, so a dot in a directory name is not taken as the
            // extension's.
            dot = nullptr;
        }
    }
    // Extensions longer than four characters are never movie extensions here; lower holds up to
    // four characters and its terminator. "Movie.MP4" gives "mp4", which is found; "a.webm2" has
    // five characters and gives false.
    if (dot == nullptr || strlen(dot + 1) > 4) return false;
    char lower[5] = {};
    for (int i = 0; dot[1 + i] != '\0'; ++i) {
        const char c = dot[1 + i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (const char* extension : kMovieExtensions) {
        if (strcmp(lower, extension) == 0) return true;
    }
    return false;
}

// A load on a worker: a file that is no image fails there with the line a synchronous load
// writes when no movie could be made of it either.
int LoadGraphicOnWorker(int handle, const char* fileName, const void* settings, int settingsSize) {
    // LoadGraphicInto's 1 (not an image) becomes -1 with a log line, since a worker does not try a
    // movie.
    const int result = LoadGraphicInto(handle, fileName, settings, settingsSize);
    if (result > 0) LogWriteFormat("右記のグラフィックファイルのロードに失敗しました：%s ", fileName);
    return result == 0 ? 0 : -1;
}

// allowAsync: the load may go to a worker (LoadGraphicFile); internal loads that need their
// graphic at once pass 0.
int LoadGraphic(const char* fileName, const void* data, size_t size, const void* alphaData,
                size_t alphaSize, int allowAsync) {
    // Copies g_Defaults at the time of the call, so later changes to the defaults do not reach
    // this load.
    GraphicLoadSettings settings = {g_Defaults, {}, data, size, alphaData, alphaSize};
    MakeImageLoadParams(&settings.load);
    // Runs before the handle is issued.
    WaitWhileIdle();
    const int handle = IssueHandle(KindGraphic, -1);
    if (handle == -1) return -1;
    // The load goes to a worker only when it is allowed, has a name that is not a movie's,
    // ShouldLoadAsync agrees and the queue accepts it. Otherwise, including a refused queue, it
    // runs here.
    if (allowAsync && fileName != nullptr && !NamesMovieFile(fileName) && ShouldLoadAsync() &&
        QueueHandleLoad(handle, LoadGraphicOnWorker, fileName, &settings, sizeof(settings)) == 0) {
        return handle;  // loading on a worker
    }
    const int result = LoadGraphicInto(handle, fileName, &settings, sizeof(settings));
    if (result == 0) return handle;
    // A failed synchronous load releases its handle. On 1, the movie layer gets the file and its
    // handle is returned instead.
    ReleaseHandle(handle);
    if (result < 0) return -1;
    // Not an image: it may be a movie.
    const int movie = g_MovieHooks != nullptr ? g_MovieHooks->loadFile(fileName) : -1;
    if (movie == -1) LogWriteFormat("右記のグラフィックファイルのロードに失敗しました：%s ", fileName);
    return movie;
}

}  // namespace

// ---------------------------------------------------------------- the layer's operations

GraphicCreateParams* GraphicCreateDefaults() { return &g_Defaults; }

void SetGraphicMovieHooks(const GraphicMovieHooks* hooks) { g_MovieHooks = hooks; }

// Like Lookup, but through LookupLoadedHandle.
GraphicRecord* GetGraphic(int handle) {
    if (handle < 0 || HandleKindOf(handle) != KindGraphic) return nullptr;
    return reinterpret_cast<GraphicRecord*>(LookupLoadedHandle(handle));
}

// For a movie graphic the movie layer updates the frame first, and the record is then looked up
// again.
GraphicRecord* GetGraphicToDraw(int handle) {
    GraphicRecord* g = GetGraphic(handle);
    if (g != nullptr && g->movie != -1 && g_MovieHooks != nullptr) {
        g_MovieHooks->update(g->movie);
        g = GetGraphic(handle);  // the frame callback may not release it, but reads it afresh
    }
    return g;
}

// 0 for a graphic handle whose IsHandleLoading answers 1; -1 for anything else.
int MissingGraphicResult(int handle) {
    return handle >= 0 && HandleKindOf(handle) == KindGraphic && IsHandleLoading(handle) == 1 ? 0 : -1;
}

// The texture of the first draw piece, or null when drawPieceCount is 0.
DevBaseTexture* GraphicFirstTexture(const GraphicRecord* g) {
    if (g == nullptr || g->drawPieceCount == 0) return nullptr;
    const TexturePiece* p = g->pieces[0].piece;
    return p->texture != nullptr ? AsBaseTexture(p->texture) : AsBaseTexture(p->cubeTexture);
}

// Alpha takes precedence over alpha test; the answer is 0 for a graphic without a set.
uint32_t GraphicTransparencyFlags(const GraphicRecord* g) {
    if (g == nullptr || g->set == nullptr) return 0;
    if (g->set->spec.hasAlpha) return DrawTextureAlpha;
    if (g->set->spec.alphaTest) return DrawColourKey;
    return 0;
}

// Splits size along one side into texture sizes written to out, and returns how many there are.
// When neither the caller nor the device needs powers of two and size fits the limit, the size
// itself is used; otherwise values are halvings of the limit m. With m 2048: 300 gives 512; 2500
// gives 2048 and 512; 5000 gives 2048, 2048 and 1024.
int DivideTextureSize(int maxSize, int size, int needPowerOfTwo, int* out, int outCount) {
    if (outCount < 1) return 0;
    const DeviceCaps& caps = *GetGraphicsDeviceCaps();
    int m = maxSize > 0 ? maxSize : caps.maxTextureSize;
    // When neither the caller nor the device gives a positive limit, 256 is used.
    if (m <= 0) m = 256;
    // A device needing powers of two only conditionally counts as not needing them.
    const bool devicePow2 = caps.pow2Only && !caps.nonPow2Conditional;
    if (!needPowerOfTwo && !devicePow2 && size <= m) {
        out[0] = size;
        return 1;
    }
    // Sizes of 1 and below give one texture of 1.
    if (size <= 1) {
        out[0] = 1;
        return 1;
    }
    int e = m;
    while (e > 1 && e > size) e >>= 1;
    // When e fell below m, one texture covers the size: e itself if it is at least size, else 2e.
    // For example, 300 gives e 256 and a texture of 512.
    if (e < m) {
        out[0] = e >= size ? e : 2 * e;
        return 1;
    }
    int n = 0;
    int left = size;
    // Here size is at least m. Pieces of m are taken while at least m remains, and a smaller
    // remainder halves e down to the first value not above it.
    while (n < outCount) {
        out[n++] = e;
        left -= e;
        if (left <= 0) break;
        // A remainder of at most three quarters of e is covered by further, smaller pieces; a
        // larger one is covered by doubling the last piece. For 2500: after 2048, the remainder
        // 452 gives e 256, the next remainder 196 exceeds 192, so the 256 becomes 512.
        if (left * 4 <= e * 3 || e == m) {
            while (e > left && e > 1) e >>= 1;
            continue;
        }
        out[n - 1] = 2 * e;
        break;
    }
    // Two equal last pieces whose sum fits within m merge into one.
    if (n >= 2 && out[n - 1] == out[n - 2] && out[n - 1] * 2 <= m) {
        out[n - 2] *= 2;
        --n;
    }
    return n;
}

namespace {

// A new set of width x height pixels becomes the whole of the graphic.
GraphicRecord* AttachSet(int handle, TextureSet* set, const GraphicCreateParams* params, int width,
                         int height) {
    // refCount 1 means the creating graphic holds the set, and the graphic's rectangle is the
    // whole set.
    set->refCount = 1;
    set->transparentColour = params->transparentColour;
    set->width = width;
    set->height = height;
    GraphicRecord* g = Lookup(handle);
    g->set = set;
    g->x = g->y = 0;
    g->width = width;
    g->height = height;
    return g;
}

}  // namespace

// CreateGraphicTexturesEx without a cube map.
int CreateGraphicTextures(const GraphicCreateParams* params, int handle, int width, int height,
                          int hasAlpha, int isPalette, int compressionKind, int mipLevels) {
    return CreateGraphicTexturesEx(params, handle, width, height, hasAlpha, isPalette,
                                   compressionKind, mipLevels, 0);
}

// Builds the graphic's texture set from the create settings and the image's traits. Without
// Direct3D, the set holds a memory image and the graphic a view of it. With Direct3D, the image is
// divided by DivideTextureSize (into squares on square-only devices), each piece gets device
// textures, and draw pieces are built. Returns -1 on failure.
int CreateGraphicTexturesEx(const GraphicCreateParams* params, int handle, int width, int height,
                            int hasAlpha, int isPalette, int compressionKind, int mipLevels,
                            int cubeMap) {
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr || width <= 0 || height <= 0) return -1;
    TextureSpec spec{};
    spec.direct3D = IsDirect3DInUse() ? 1 : 0;
    spec.software = !spec.direct3D;
    spec.cubeMap = cubeMap ? 1 : 0;
    spec.hasAlpha = hasAlpha ? 1 : 0;
    spec.drawable = params->drawable ? 1 : 0;
    spec.palette = isPalette ? 1 : 0;
    spec.dxtKind = static_cast<uint8_t>(compressionKind >= 1 && compressionKind <= 5 ? compressionKind : 0);
    // The settings' count when positive, else the image's own count when above 1, else 1; stored
    // capped at 16.
    const int levels = params->mipLevels > 0 ? params->mipLevels : (mipLevels > 1 ? mipLevels : 1);
    spec.mipLevels = static_cast<uint8_t>(levels > 16 ? 16 : levels);
    // Alpha test follows alphaTest for drawable graphics and transparentOn for the others, and is
    // off whenever the image has alpha.
    spec.alphaTest = (params->drawable ? params->alphaTest : params->transparentOn) && !hasAlpha;
    spec.floatChannels = params->floatChannels ? 1 : 0;
    const int screenBits = GetScreenMode()->colourBits == 16 ? 16 : 32;
    // The settings' value when set, else 32 with alpha, else the screen's 16 or 32. DXT always
    // uses 32.
    int bits = params->colourBits != 0 ? params->colourBits : (hasAlpha ? 32 : screenBits);
    if (spec.dxtKind != 0) bits = 32;
    spec.colourBits = static_cast<uint8_t>(bits > 255 ? 255 : bits);
    // The managed pool is used only for non-drawable textures, and only when there is no DeviceEx
    // device.
    spec.managed = params->managed && !spec.drawable && !HasDirect3DDeviceEx() ? 1 : 0;

    if (!spec.direct3D) {
        auto* set = static_cast<TextureSet*>(KV_ALLOC_ZEROED(sizeof(TextureSet)));
        if (set == nullptr) {
            LogWrite("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
            return -1;
        }
        const int pixelType = bits == 16 ? MemImgPixel16 : MemImgPixel32;
        const PixelFormat* f = GetMemImgFormat(pixelType, spec.hasAlpha, 0);
        // A palette image's key is 0xFFFF. Otherwise the three 8-bit fields of transparentColour,
        // from the top down, are packed into the memory image's format with alpha 255.
        const uint32_t key = spec.palette ? 0xFFFFu
                                          : PackPixelColor(f, (params->transparentColour >> 16) & 0xFF,
                                                           (params->transparentColour >> 8) & 0xFF,
                                                           params->transparentColour & 0xFF, 255);
        if (CreateMemImg(&set->image, width, height, -1, key, pixelType, spec.palette,
                         spec.hasAlpha, nullptr) != 0) {
            KV_FREE(set);
            LogWrite("メモリイメージの作成に失敗しました\n");
            return -1;
        }
        set->spec = spec;
        g = AttachSet(handle, set, params, width, height);
        MakeMemImgView(&g->view, &set->image, 0, 0, width, height);
        return 0;
    }

    const int formatIndex = ChooseTextureFormat(spec);
    const int format = DeviceFormatOfIndex(formatIndex);
    if (format == 0) {
        LogWrite("指定のフォーマットで作成できるテクスチャフォーマットがありませんでした\n");
        return -1;
    }
    int widths[kMaxDivisions], heights[kMaxDivisions];
    // Non-drawable textures need powers of two on each side; drawable ones may take their exact
    // size where the device allows it.
    const int columns = DivideTextureSize(params->maxTextureSize, width, !spec.drawable, widths, kMaxDivisions);
    const int rows = DivideTextureSize(params->maxTextureSize, height, !spec.drawable, heights, kMaxDivisions);
    // A device with square textures only cuts each oblong piece into squares of its shorter side.
    const bool squareOnly = GetGraphicsDeviceCaps()->squareOnly != 0;
    int pieceCount = 0;
    for (int r = 0; r < rows; ++r) {
        for (int c = 0; c < columns; ++c) {
            // A 512-wide column in a 256-high row gives two squares of 256 on a square-only
            // device.
            const int shorter = widths[c] < heights[r] ? widths[c] : heights[r];
            const int longer = widths[c] > heights[r] ? widths[c] : heights[r];
            pieceCount += squareOnly ? longer / shorter : 1;
        }
    }
    // The pieces are stored after the set record, in the same allocation.
    const size_t bytes = sizeof(TextureSet) + static_cast<size_t>(pieceCount) * sizeof(TexturePiece);
    auto* set = static_cast<TextureSet*>(KV_ALLOC_ZEROED(bytes));
    if (set == nullptr) {
        LogWrite("グラフィックのオリジナル画像データ保存用メモリの確保に失敗しました\n");
        return -1;
    }
    set->formatIndex = formatIndex;
    set->format = format;
    set->pieces = reinterpret_cast<TexturePiece*>(set + 1);
    set->ownDepth = spec.drawable && params->drawableDepth;
    // A divided image keeps one level only.
    if (pieceCount > 1) spec.mipLevels = 1;
    set->spec = spec;
    int n = 0;
    // x and y run over the starts of the columns and rows in the image.
    for (int r = 0, y = 0; r < rows; y += heights[r], ++r) {
        for (int c = 0, x = 0; c < columns; x += widths[c], ++c) {
            const int tw = widths[c], th = heights[r];
            const int cuts = squareOnly ? (tw > th ? tw / th : th / tw) : 1;
            const int side = tw < th ? tw : th;
            for (int k = 0; k < cuts; ++k) {
                TexturePiece& p = set->pieces[n++];
                // The squares of one cut advance along the longer side: x for a wide piece, y for
                // a tall one.
                p.x = x + (squareOnly && tw > th ? k * side : 0);
                p.y = y + (squareOnly && th > tw ? k * side : 0);
                p.textureWidth = squareOnly ? side : tw;
                p.textureHeight = squareOnly ? side : th;
                // The image part a piece covers, cut by the image's edge. A width of 300 in a 512
                // texture gives 300, and a piece starting past the edge gets 0.
                p.width = width - p.x < p.textureWidth ? width - p.x : p.textureWidth;
                p.height = height - p.y < p.textureHeight ? height - p.y : p.textureHeight;
                if (p.width < 0) p.width = 0;
                if (p.height < 0) p.height = 0;
            }
        }
    }
    set->pieceCount = n;
    // The set is attached before the textures are made, so a failure leaves it on the graphic and
    // it is released with the handle.
    AttachSet(handle, set, params, width, height);
    for (int i = 0; i < n; ++i) {
        // A failure stops at that piece; the later pieces get no textures.
        if (MakePieceTextures(set, set->pieces[i], set->ownDepth) != 0) return -1;
    }
    if (BuildDrawPieces(handle) != 0) {
        LogWrite("テクスチャ描画情報の作成に失敗しました\n");
        return -1;
    }
    return 0;
}

// Writes the image at x, y of the graphic, relative to its top-left, clipped to the graphic's
// rectangle. Each overlapped piece gets its part, in piece order. Returns 0 also when nothing
// overlaps.
int UploadImageToGraphic(BaseImage* image, BaseImage* alphaImage, int x, int y, int handle,
                         int transparentOn) {
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr || g->set == nullptr || image == nullptr || image->pixels == nullptr) return -1;
    TextureSet& set = *g->set;
    g->lastTransferX = x;
    g->lastTransferY = y;
    // The rectangle written, in the set's image.
    int left = g->x + x, top = g->y + y;
    int right = left + image->width, bottom = top + image->height;
    // Where the image's top-left lands in the set; region sources subtract it. For a sub-graphic
    // at x 100 and an upload at x 20, the origin is 120, so set column 256 reads image column 136.
    const int srcOffsetX = left, srcOffsetY = top;
    if (left < g->x) left = g->x;
    if (top < g->y) top = g->y;
    if (right > g->x + g->width) right = g->x + g->width;
    if (bottom > g->y + g->height) bottom = g->y + g->height;
    if (left >= right || top >= bottom) return 0;

    if (!set.spec.direct3D) {
        // Software sets need uncompressed pixels. The colour key becomes alpha only for an alpha
        // memory image without an alpha image.
        if (image->format.kind != 0 && DecompressBaseImage(image) != 0) return -1;
        const int keyToAlpha = transparentOn && set.spec.hasAlpha && alphaImage == nullptr;
        return UploadBaseImageToMemImg(image, alphaImage, &set.image, left - srcOffsetX,
                                       top - srcOffsetY, right - left, bottom - top, left, top,
                                       keyToAlpha) < 0
                   ? -1
                   : 0;
    }
    const int textureDxt = DxtKindOfFormat(set.format);
    // The image is decompressed unless it already has the texture's DXT kind; a standard image
    // cannot go into a DXT texture.
    if (image->format.kind != 0 && image->format.kind != textureDxt &&
        DecompressBaseImage(image) != 0) {
        return -1;
    }
    if (textureDxt != 0 && image->format.kind != textureDxt) {
        LogWrite("DXTフォーマットのテクスチャに標準形式のイメージを転送することはできません\n");
        return -1;
    }
    PixelFormat format;
    // Non-DXT sets need the pixel layout of the device format for conversion; a failure is logged
    // with the lock-failure line.
    if (textureDxt == 0 && PixelFormatOfDeviceFormat(set.format, &format) != 0) {
        LogWrite("テクスチャのロックに失敗しました\n");
        return -1;
    }
    BaseImage* alpha = alphaImage != nullptr && alphaImage->pixels != nullptr ? alphaImage : nullptr;
    // The colour key becomes alpha only when the texture format has an alpha mask and no alpha
    // image is given.
    const int keyToAlpha = transparentOn && format.alphaMask != 0 && alpha == nullptr;
    for (int i = 0; i < set.pieceCount; ++i) {
        TexturePiece& p = set.pieces[i];
        // Pieces left without textures by a failed rebuild are skipped.
        if (p.texture == nullptr && p.cubeTexture == nullptr) continue;
        const int l = left > p.x ? left : p.x;
        const int t = top > p.y ? top : p.y;
        const int r = right < p.x + p.width ? right : p.x + p.width;
        const int b = bottom < p.y + p.height ? bottom : p.y + p.height;
        if (l >= r || t >= b) continue;
        Region region;
        region.sx = l - srcOffsetX;
        region.sy = t - srcOffsetY;
        region.dx = l - p.x;
        region.dy = t - p.y;
        region.w = r - l;
        region.h = b - t;
        // For example, a piece of width 300 in a 512 texture with the write reaching x 300 sets
        // edgeRight.
        region.edgeRight = r == p.x + p.width && p.width < p.textureWidth;
        region.edgeBottom = b == p.y + p.height && p.height < p.textureHeight;
        // The first failing piece ends the upload, and earlier pieces keep what was written.
        if (UploadPiece(set, p, format, *image, alpha, region, keyToAlpha) != 0) return -1;
    }
    return 0;
}

// Makes handle, which must have no set yet, show the part of source's rectangle at x, y, sharing
// source's set. width and height are cut to what remains of the source: x 50 with width 100 on a
// 120-wide source gives 70.
int AttachSubGraphic(int handle, int source, int x, int y, int width, int height) {
    GraphicRecord* src = GetGraphic(source);  // not one still loading
    GraphicRecord* g = Lookup(handle);
    if (src == nullptr || g == nullptr || src->set == nullptr || g->set != nullptr || x < 0 ||
        y < 0 || x >= src->width || y >= src->height || width <= 0 || height <= 0) {
        return -1;
    }
    if (width > src->width - x) width = src->width - x;
    if (height > src->height - y) height = src->height - y;
    g->set = src->set;
    ++g->set->refCount;
    // Coordinates are in the shared set's image, so a sub-graphic of a sub-graphic adds the
    // offsets.
    g->x = src->x + x;
    g->y = src->y + y;
    g->width = width;
    g->height = height;
    if (!g->set->spec.direct3D) {
        MakeMemImgView(&g->view, &g->set->image, g->x, g->y, width, height);
        return 0;
    }
    // Direct3D sets get draw pieces for the new rectangle; software sets get a view.
    return BuildDrawPieces(handle);
}

// Creates a blank graphic with params->hasAlpha, one level and no cube map; the handle is released
// again on failure.
int CreateBlankGraphic(const GraphicCreateParams* params, int width, int height, int unused) {
    (void)unused;
    WaitWhileIdle();
    const int handle = IssueHandle(KindGraphic, -1);
    if (handle == -1) return -1;
    if (CreateGraphicTexturesEx(params, handle, width, height, params->hasAlpha, 0, 0, 1, 0) != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

// Always synchronous; the blocks are read during the call.
int LoadGraphicMemory(const void* data, size_t size, const void* alphaData, size_t alphaSize) {
    if (data == nullptr) return -1;
    return LoadGraphic(nullptr, data, size, alphaData, alphaSize, 0);
}

// Sets the caller's flag to 0 now; DeleteGraphic sets it to 1 when the graphic is released. A null
// flag detaches it.
int SetGraphicDeletedFlag(int handle, int* flag) {
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr) return -1;
    g->deletedFlag = flag;
    if (flag != nullptr) *flag = 0;
    return 0;
}

// Reloads each graphic that has a restore record and a set not yet done in this pass, from its
// file or its memory blocks, and uploads the whole image into its set at the set's origin.
int RestoreAllGraphics() {
    LogWrite("グラフィックを復帰します\n");
    const int pass = ++g_RebuildPass;
    ImageLoadParams load;
    MakeImageLoadParams(&load);
    BaseImage image{}, alpha{};
    int haveAlpha = 0;
    const GraphicRestoreInfo* loadedFrom = nullptr;
    HandleTable* t = GetHandleTable(KindGraphic);
    for (int i = t != nullptr && t->opened ? t->lowestUsed : 0;
         t != nullptr && t->opened && t->liveCount > 0 && i <= t->highestUsed; ++i) {
        auto* g = reinterpret_cast<GraphicRecord*>(t->slots[i]);
        if (g == nullptr || g->restore == nullptr || g->set == nullptr || g->set->rebuilt == pass) {
            continue;
        }
        const GraphicRestoreInfo* info = g->restore;
        // Consecutive graphics of one file reuse the image just loaded.
        const bool same = loadedFrom != nullptr && info->fromFile && loadedFrom->fromFile &&
                          strcmp(loadedFrom->fileName, info->fileName) == 0;
        if (!same) {
            ReleaseBaseImage(&image);
            ReleaseBaseImage(&alpha);
            loadedFrom = nullptr;
            const int r = info->fromFile
                              ? LoadBaseImageWithAlpha(&load, info->fileName, nullptr, 0, 0,
                                                       nullptr, 0, 0, &image, &alpha)
                              : LoadBaseImageWithAlpha(&load, nullptr, info->memory,
                                                       info->memorySize, 1, info->alpha,
                                                       info->alphaSize, info->alpha != nullptr ? 1 : 2,
                                                       &image, &alpha);
            if (r < 0) {
                if (info->fromFile) {
                    LogWriteFormat("ファイル:%s がロードできませんでした", info->fileName);
                } else {
                    LogWrite("メモリからの画像データのローができませんでした\n");
                }
                // A graphic whose source cannot be loaded is skipped. loadedFrom stays null, so
                // the next graphic loads its own image.
                continue;
            }
            // The alpha image is used only when the loader answered 0 and its size matches.
            haveAlpha = r == 0 && alpha.width == image.width && alpha.height == image.height;
            ComputeXMask(&image.format);
            if (haveAlpha) ComputeXMask(&alpha.format);
            loadedFrom = info;
        }
        // Marks the set done, so graphics sharing it are skipped later in this pass.
        g->set->rebuilt = pass;
        // -g->x, -g->y put the image's origin at the set's origin, so a sub-graphic writes the
        // whole source image clipped to its own rectangle. The result is not checked.
        UploadImageToGraphic(&image, haveAlpha ? &alpha : nullptr, -g->x, -g->y,
                             g->header.handle, info->transparentOn);
    }
    ReleaseBaseImage(&image);
    ReleaseBaseImage(&alpha);
    LogWrite("グラフィックの復帰が完了しました\n");
    return 0;
}

void SetGraphicsRestoreRoutine(int (*routine)()) { g_RestoreRoutine = routine; }

// Returns -1 off the main thread. Otherwise frees the free entries released at least
// kTransferKeepMs ago, and a cache whose used count is 0 is passed over.
int PurgeTransferCaches() {
    if (!OnMainThread()) return -1;
    for (TransferCache* cache : {&g_TransferTextures, &g_TransferSurfaces}) {
        for (int i = 0; i < kTransferSlots && cache->used > 0; ++i) {
            TransferEntry& e = cache->entries[i];
            if (e.used && !e.inUse && MillisecondsSince(e.releaseTime) >= kTransferKeepMs) {
                ReleaseEntry(*cache, e);
            }
        }
    }
    return 0;
}

// The number of entries holding an object in the surface cache when surfaces is nonzero, otherwise
// in the texture cache.
int TransferCacheCount(int surfaces) {
    return (surfaces ? g_TransferSurfaces : g_TransferTextures).used;
}

void SetGraphicDeleteHook(void (*hook)(int handle)) { g_DeleteHook = hook; }

namespace {

// Makes the white graphic from kWhiteTga synchronously at first need. It is marked for deletion on
// device loss, with its lost flag on g_WhiteGraphic, so after a rebuild the next call makes a new
// one. Null when it cannot be made.
DevBaseTexture* WhiteTexture() {
    if (g_WhiteGraphic < 0) {
        const int handle = LoadGraphicMemory(kWhiteTga, sizeof(kWhiteTga), nullptr, 0);
        if (handle < 0) return nullptr;
        SetDeleteOnDeviceLoss(handle, 1);
        SetHandleLostFlag(handle, &g_WhiteGraphic);
        g_WhiteGraphic = handle;
    }
    return GraphicFirstTexture(Lookup(g_WhiteGraphic));
}

}  // namespace

// Connects OnDeviceStep to the device steps and WhiteTexture to the white-texture routine.
void RegisterGraphicsLayer() {
    SetDeviceListener(LayerGraphics, OnDeviceStep);
    SetWhiteTextureRoutine(WhiteTexture);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

// flag is ignored. Returns -1 without a name or when the graphics system is down; the handle
// returned may still be loading.
extern "C" int LoadGraphicFile(const char* fileName, int flag) {
    (void)flag;
    if (fileName == nullptr || !IsGraphicsSystemUp()) return -1;
    return LoadGraphic(fileName, nullptr, 0, nullptr, 0, 1);
}

extern "C" int QueryGraphicSize(int handle, int* width, int* height) {
    int w, h;
    // The back and front buffer targets report the draw screen's size.
    if (handle == TARGET_BACK_BUFFER || handle == TARGET_FRONT_BUFFER) {
        GetDrawScreenSize(&w, &h);
    } else {
        const GraphicRecord* g = GetGraphic(handle);
        if (g == nullptr) return -1;
        w = g->width;
        h = g->height;
    }
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return 0;
}

// For a Direct3D set, the first piece's texture size; with a limit of at least 512, a 300 x 200
// non-drawable image gives 512 x 256. Otherwise the graphic's own size.
extern "C" int QueryGraphicTextureSize(int handle, int* width, int* height) {
    const GraphicRecord* g = GetGraphic(handle);
    if (g == nullptr) return -1;
    int w = g->width, h = g->height;
    if (g->set != nullptr && g->set->spec.direct3D && g->set->pieceCount > 0) {
        w = g->set->pieces[0].textureWidth;
        h = g->set->pieces[0].textureHeight;
    }
    if (width != nullptr) *width = w;
    if (height != nullptr) *height = h;
    return 0;
}

extern "C" int FreeGraphic(int handle, int unused) {
    (void)unused;
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr) return -1;
    // A load waiting for the device would make the release wait for it: it gives up instead.
    if (IsHandleLoading(handle) == 1) g->loadAbandoned = 1;
    return ReleaseHandle(handle);
}

// Marks the graphic for release at StepDeleteMarked of the next device rebuild.
extern "C" int SetDeleteOnDeviceLoss(int handle, int flag) {
    GraphicRecord* g = Lookup(handle);
    if (g == nullptr) return -1;
    g->deleteOnDeviceLoss = flag != 0;
    return 0;
}
