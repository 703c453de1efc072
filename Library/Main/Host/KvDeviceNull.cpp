// KvDeviceNull.cpp — the graphics device block (KvDevice.h) for the native build: a null device
// that records every call, keeps the states it is sent, and holds resources as plain memory.
// Nothing is drawn; clears, fills and copies between surfaces are carried out so that reading the
// screen back gives real pixels.  Objects come from the C heap, never from tracked memory, so the
// library's own leak list stays its own.

#include "KvDeviceNull.h"

#include <stdlib.h>
#include <string.h>

#include <vector>

namespace Kelvra {

namespace {

// Tags kept in NullObject::kind. Every handle this device hands out is a NullObject cast to the
// caller's type, so the kind is what NullDeviceShaderCode checks before it trusts a handle as a
// shader.
enum NullKind {
    NullDirect3D,
    NullDevice,
    NullDirectDraw,
    NullSurface,
    NullTexture,
    NullCube,
    NullVertexBuffer,
    NullIndexBuffer,
    NullDeclaration,
    NullVertexShader,
    NullPixelShader,
    NullSwapChain,
};

// Upper bound on mip levels per face. A texture's surfaces array has kMaxLevels slots for each of
// up to six cube faces, indexed face * kMaxLevels + level, so level 2 of face 3 sits in slot 50.
constexpr int kMaxLevels = 16;

// One record serves every kind of object. Fields a kind does not use stay zero because NewObject
// takes the record from calloc. Textures and cubes hold their level surfaces in surfaces, while
// surfaces and buffers own memory of bytes length.
struct NullObject {
    // Reference count. Release destroys the object when it reaches zero, except for level
    // surfaces, whose count only mirrors references that are really held on their texture.
    uint32_t refs;
    int kind;
    int format;
    // For buffers, width is the byte length and height is 1. For cubes, width and height are both
    // the edge.
    uint32_t width, height, levels;
    int pool;
    uint32_t usage;
    // Bytes from one row (or one row of 4x4 blocks for DXT) to the next, as LevelLayout gives it.
    // Lock offsets and pixel copies index memory with it.
    int pitch;
    // pitch * rows for surfaces, the requested length for buffers. The memory behind it is always
    // at least one byte, even when bytes is zero.
    size_t bytes;
    unsigned char* memory;
    NullObject* container;  // a texture level's surface keeps its texture alive
    // Owned level surfaces, freed by Destroy together with the texture. Slots past the texture's
    // levels, or past face 0 for plain textures, stay null.
    NullObject* surfaces[kMaxLevels * 6];
    // Set by a successful lock and cleared by the matching unlock. A second lock before the unlock
    // is refused with DevErrInvalidCall.
    int locked;
    const uint32_t* code;  // shaders: the code they were made from
};

// All device state lives in one NullState that N() creates on first use. The device entry points
// change it, settings steers their failures, and the NullDevice* test functions read it back.
struct NullState {
    NullDeviceSettings settings;
    // Every Record call in order, one entry per logged device call. Cleared only by
    // NullDeviceReset and NullDeviceClearCalls.
    std::vector<NullDeviceCall> calls;
    // Objects currently counted. NewObject adds one, Destroy takes one, and NewSurface takes one
    // back for level surfaces, so a texture with ten levels counts once.
    int live;
    int libraryLoaded;
    NullObject* object;  // the Direct3D object
    // Nonzero when the Direct3D object came from CallDirect3DCreate9Ex. D3DCreateDevice and
    // D3DCreateDeviceEx each accept only the matching object.
    int objectEx;
    NullObject* device;
    int deviceEx;
    NullObject* directDraw;
    // Made by CreateDevice with one reference of its own. Render target slot 0 holds a second
    // reference through Bind, and ReleaseDeviceObjects drops both.
    NullObject* backBuffer;
    NullObject* swapChain;
    NullObject* depth;
    // Each non-null slot holds one reference taken by Bind. Slot 0 starts as the back buffer.
    NullObject* renderTargets[4];
    NullObject* textures[16];
    // Sized to match the bounds checked in the setters. Values set outside these bounds are logged
    // but not stored, and the getters report them as 0.
    uint32_t renderStates[256];
    uint32_t samplerStates[16][16];
    uint32_t stageStates[8][32];
    DevMatrix world, view, projection;
    DevViewport viewport;
    DevMaterial material;
    // Set by DevBeginScene and cleared by DevEndScene, so nesting or an unmatched end is refused.
    int inScene;
    NullObject* vertexShader;
    NullObject* pixelShader;
    int shadersCreated;  // CreatePixelShader and CreateVertexShader calls, for failing the n-th
    // Shader constants, [0] vertex, [1] pixel: float and int registers of four, bools of one.
    float constantF[2][256][4];
    int constantI[2][16][4];
    int constantB[2][16];
};
// The single state behind N(). It is reached only through N(), so nothing sees a null pointer.
NullState* g_Null = nullptr;

// Zeroes every setting first, so all failure switches and unsupported-format slots start off. It
// then fills in default caps and the display modes that DisplayEnumerateMode hands out.
void DefaultSettings(NullDeviceSettings* s) {
    memset(s, 0, sizeof(*s));
    s->adapterFormat = FmtX8R8G8B8;
    DevCaps& c = s->caps;
    c.primitiveMiscCaps = 0x400 | 0x800;
    c.textureCaps = 0;
    c.maxTextureWidth = 4096;
    c.maxTextureHeight = 4096;
    c.maxTextureAspectRatio = 4096;
    c.maxAnisotropy = 16;
    c.maxActiveLights = 8;
    c.maxPrimitiveCount = 0xFFFFF;
    c.maxVertexIndex = 0xFFFFFF;
    c.maxStreams = 16;
    c.vertexShaderVersion = 0xFFFE0300u;
    c.maxVertexShaderConst = 256;
    c.pixelShaderVersion = 0xFFFF0300u;
    c.numSimultaneousRTs = 4;
    const KvDisplayMode modes[] = {
        {640, 480, 16, 60}, {640, 480, 32, 60}, {800, 600, 32, 60}, {1024, 768, 32, 60}};
    // modeCount must match the entries copied, because DisplayEnumerateMode trusts it as the table
    // length.
    s->modeCount = 4;
    for (int i = 0; i < 4; ++i) s->modes[i] = modes[i];
}

// Lazy creation means test setup that runs before any device call still finds default settings in
// place.
NullState& N() {
    if (g_Null == nullptr) {
        g_Null = new NullState();
        DefaultSettings(&g_Null->settings);
    }
    return *g_Null;
}

// Appends one log entry with up to four integer arguments, leaving unused ones 0. Callers that
// record before their checks, such as DevCreateTexture, log refused calls as well.
void Record(int op, int64_t a = 0, int64_t b = 0, int64_t c = 0, int64_t d = 0) {
    N().calls.push_back(NullDeviceCall{op, a, b, c, d});
}

// Turns a pointer into the integer that is logged, so tests can match a log entry against a handle
// they hold.
int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<uintptr_t>(p)); }

// Zero entries in unsupportedFormats count as empty slots. As a result, format 0 can never be
// refused this way.
bool FormatRefused(int format) {
    for (int f : N().settings.unsupportedFormats) {
        if (f != 0 && f == format) return true;
    }
    return false;
}

bool IsDxt(int format) {
    return format == FmtDxt1 || format == FmtDxt2 || format == FmtDxt3 || format == FmtDxt4 ||
           format == FmtDxt5;
}

// Formats not listed here, such as X8R8G8B8 or Index32, count as four bytes.
int BytesPerPixel(int format) {
    switch (format) {
        case FmtA8:
        case FmtL8: return 1;
        case FmtR5G6B5:
        case FmtX1R5G5B5:
        case FmtA1R5G5B5:
        case FmtA4R4G4B4:
        case FmtA8L8:
        case FmtV8U8:
        case FmtL16:
        case FmtD16:
        case FmtR16F:
        case FmtIndex16: return 2;
        case FmtR8G8B8: return 3;
        case FmtA16B16G16R16:
        case FmtA16B16G16R16F:
        case FmtG32R32F: return 8;
        case FmtA32B32G32R32F: return 16;
        default: return 4;
    }
}

// Pitch and row count of one level.
void LevelLayout(int format, uint32_t width, uint32_t height, int* pitch, uint32_t* rows) {
    // DXT data is stored as 4x4 blocks, 8 bytes each for DXT1 and 16 for the others. For example,
    // DXT5 at 10x6 gives (10+3)/4 = 3 blocks across for a pitch of 48, and (6+3)/4 = 2 block rows.
    if (IsDxt(format)) {
        const int block = format == FmtDxt1 ? 8 : 16;
        *pitch = static_cast<int>((width + 3) / 4) * block;
        *rows = (height + 3) / 4;
    } else {
        *pitch = static_cast<int>(width) * BytesPerPixel(format);
        *rows = height;
    }
}

// The new object is zero-filled, holds one reference and counts as live. A failed allocation
// aborts instead of returning null, so no caller checks the result.
NullObject* NewObject(int kind) {
    auto* o = static_cast<NullObject*>(calloc(1, sizeof(NullObject)));
    if (o == nullptr) abort();
    o->refs = 1;
    o->kind = kind;
    ++N().live;
    return o;
}

// Builds one surface with its own zeroed pixel memory sized by LevelLayout. A non-null container
// makes it a level of that texture.
NullObject* NewSurface(int format, uint32_t width, uint32_t height, int pool, uint32_t usage,
                       NullObject* container) {
    NullObject* s = NewObject(NullSurface);
    s->format = format;
    s->width = width;
    s->height = height;
    s->pool = pool;
    s->usage = usage;
    uint32_t rows = 0;
    LevelLayout(format, width, height, &s->pitch, &rows);
    s->bytes = static_cast<size_t>(s->pitch) * rows;
    // Asks for at least one byte so that memory is never null, even for a zero-sized surface.
    s->memory = static_cast<unsigned char*>(calloc(s->bytes > 0 ? s->bytes : 1, 1));
    if (s->memory == nullptr) abort();
    if (container != nullptr) {
        // Level surfaces live and die with their texture; they start with no reference of
        // their own and do not count as live objects.
        s->container = container;
        s->refs = 0;
        --N().live;
    }
    return s;
}

// Frees the level surfaces directly rather than through Release, then frees the object's own
// memory. Only one live count is taken, because level surfaces were never counted.
void Destroy(NullObject* o) {
    for (NullObject* s : o->surfaces) {
        if (s != nullptr) {
            free(s->memory);
            free(s);
        }
    }
    free(o->memory);
    free(o);
    --N().live;
}

// A level surface drops its own count (never below zero) and passes one release on to its texture,
// so the texture's count carries every outstanding surface reference. The value returned is the
// surface's own remaining count. Other objects are destroyed when their count reaches zero. A null
// object returns 0.
uint32_t Release(NullObject* o) {
    if (o == nullptr) return 0;
    if (o->container != nullptr) {
        if (o->refs > 0) --o->refs;
        const uint32_t left = o->refs;
        Release(o->container);
        return left;
    }
    if (--o->refs == 0) {
        Destroy(o);
        return 0;
    }
    return o->refs;
}

// Mirrors Release: a reference to a level surface also holds its texture, so a surface obtained
// through GetSurfaceLevel keeps the texture alive.
void AddRef(NullObject* o) {
    ++o->refs;
    if (o->container != nullptr) ++o->container->refs;
}

// Every handle given out is a NullObject underneath, so O and As are plain reinterpret casts
// between the public handle types and the record.
template <typename T>
NullObject* O(T* p) {
    return reinterpret_cast<NullObject*>(p);
}
template <typename T>
T* As(NullObject* o) {
    return reinterpret_cast<T*>(o);
}

NullObject* NewTexture(int kind, uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                       int format, int pool) {
    NullObject* t = NewObject(kind);
    t->format = format;
    t->width = width;
    t->height = height;
    t->pool = pool;
    t->usage = usage;
    // Zero levels means the full chain down to 1x1, capped at kMaxLevels. For example, 256x64
    // halves eight times before both sides reach 1, which gives 9 levels.
    if (levels == 0) {
        levels = 1;
        for (uint32_t w = width, h = height; (w > 1 || h > 1) && levels < kMaxLevels; ++levels) {
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
    }
    // An explicit level count above kMaxLevels is cut down to fit the surfaces array.
    if (levels > kMaxLevels) levels = kMaxLevels;
    t->levels = levels;
    // A cube builds the same chain for each of its six faces, with the edge passed in as both
    // width and height.
    const int faces = kind == NullCube ? 6 : 1;
    for (int face = 0; face < faces; ++face) {
        uint32_t w = width, h = height;
        for (uint32_t level = 0; level < levels; ++level) {
            // Each level keeps the texture's format, pool and usage. Sizes halve per level with a
            // floor of 1, so 5x3 gives 5x3, 2x1 and 1x1.
            t->surfaces[face * kMaxLevels + level] = NewSurface(format, w, h, pool, usage, t);
            w = w > 1 ? w / 2 : 1;
            h = h > 1 ? h / 2 : 1;
        }
    }
    return t;
}

// Builds a buffer as one row of bytes. format carries meaning only for index buffers, and vertex
// buffers pass 0.
NullObject* NewBuffer(int kind, uint32_t length, uint32_t usage, int format, int pool) {
    NullObject* b = NewObject(kind);
    b->width = length;
    b->height = 1;
    b->usage = usage;
    b->format = format;
    b->pool = pool;
    b->bytes = length;
    b->memory = static_cast<unsigned char*>(calloc(length > 0 ? length : 1, 1));
    if (b->memory == nullptr) abort();
    return b;
}

// Refuses a surface that is already locked. A rectangle must lie inside the surface and be
// non-empty. The bits returned point at the rectangle's top-left corner, while the pitch stays the
// full-surface pitch.
DevResult LockSurface(NullObject* s, DevLockedRect* out, const DevRect* rect) {
    if (s == nullptr || out == nullptr || s->locked) return DevErrInvalidCall;
    size_t offset = 0;
    if (rect != nullptr) {
        if (rect->left < 0 || rect->top < 0 || rect->right > static_cast<int32_t>(s->width) ||
            rect->bottom > static_cast<int32_t>(s->height) || rect->left >= rect->right ||
            rect->top >= rect->bottom) {
            return DevErrInvalidCall;
        }
        if (IsDxt(s->format)) {
            // The DXT offset is counted in whole blocks. For DXT1 with left 5 and top 9, the
            // offset is (9/4) * pitch + (5/4) * 8 = 2 * pitch + 8.
            offset = static_cast<size_t>(rect->top / 4) * static_cast<size_t>(s->pitch) +
                     static_cast<size_t>(rect->left / 4) * (s->format == FmtDxt1 ? 8u : 16u);
        } else {
            // For example, A8R8G8B8 at 64 wide has a pitch of 256. A rectangle at left 3, top 2
            // then gives 2 * 256 + 3 * 4 = 524.
            offset = static_cast<size_t>(rect->top) * static_cast<size_t>(s->pitch) +
                     static_cast<size_t>(rect->left) * static_cast<size_t>(BytesPerPixel(s->format));
        }
    }
    s->locked = 1;
    out->pitch = s->pitch;
    out->bits = s->memory + offset;
    // Logged only on success. A whole-surface lock logs -1 for left and top.
    Record(NullOpLockRect, Address(s), rect != nullptr ? rect->left : -1,
           rect != nullptr ? rect->top : -1);
    return DevOk;
}

DevResult UnlockSurface(NullObject* s) {
    // Unlocking a surface that is not locked is refused and not logged.
    if (s == nullptr || !s->locked) return DevErrInvalidCall;
    s->locked = 0;
    Record(NullOpUnlockRect, Address(s));
    return DevOk;
}

// Point-sampled copy between two surfaces of one format (or a fill when source is null).
void CopyPixels(NullObject* from, const DevRect* fromRect, NullObject* to, const DevRect* toRect) {
    // Nothing is copied into a DXT destination or between surfaces of different formats, and the
    // call still reports success to its caller.
    if (IsDxt(to->format) || (from != nullptr && from->format != to->format)) return;
    const DevRect whole = {0, 0, static_cast<int32_t>(to->width), static_cast<int32_t>(to->height)};
    const DevRect d = toRect != nullptr ? *toRect : whole;
    const DevRect sWhole = {0, 0, static_cast<int32_t>(from->width),
                            static_cast<int32_t>(from->height)};
    const DevRect s = fromRect != nullptr ? *fromRect : sWhole;
    const int bpp = BytesPerPixel(to->format);
    const int dw = d.right - d.left, dh = d.bottom - d.top;
    const int sw = s.right - s.left, sh = s.bottom - s.top;
    if (dw <= 0 || dh <= 0 || sw <= 0 || sh <= 0) return;
    // Nearest-neighbour scaling with integer division. For a source 4 wide and a destination 8
    // wide, destination x 0..7 reads source x 0,0,1,1,2,2,3,3.
    for (int y = 0; y < dh; ++y) {
        const int ty = d.top + y;
        const int sy = s.top + y * sh / dh;
        // Rows that fall outside either surface are skipped one by one instead of clipping the
        // rectangles first. Out-of-range requests therefore copy the part that overlaps.
        if (ty < 0 || ty >= static_cast<int>(to->height) || sy < 0 ||
            sy >= static_cast<int>(from->height)) {
            continue;
        }
        for (int x = 0; x < dw; ++x) {
            const int tx = d.left + x;
            const int sx = s.left + x * sw / dw;
            if (tx < 0 || tx >= static_cast<int>(to->width) || sx < 0 ||
                sx >= static_cast<int>(from->width)) {
                continue;
            }
            memcpy(to->memory + static_cast<size_t>(ty) * to->pitch + static_cast<size_t>(tx) * bpp,
                   from->memory + static_cast<size_t>(sy) * from->pitch +
                       static_cast<size_t>(sx) * bpp,
                   static_cast<size_t>(bpp));
        }
    }
}

// Fills a rectangle of a surface with an A8R8G8B8 colour in the surface's own format.
void FillPixels(NullObject* s, const DevRect* rect, uint32_t colour) {
    // DXT surfaces cannot be filled pixel by pixel, so they are left untouched.
    if (s == nullptr || IsDxt(s->format)) return;
    const int bpp = BytesPerPixel(s->format);
    uint32_t value = colour;
    const uint32_t r = (colour >> 16) & 0xFF, g = (colour >> 8) & 0xFF, b = colour & 0xFF;
    // Packs to 5:6:5 by keeping the high bits of each channel. For 0xFF8040C0: r = 0x80 gives 16
    // << 11 = 0x8000, g = 0x40 gives 16 << 5 = 0x200, and b = 0xC0 gives 24. The result is 0x8218.
    if (s->format == FmtR5G6B5) value = ((r >> 3) << 11) | ((g >> 2) << 5) | (b >> 3);
    if (s->format == FmtX1R5G5B5 || s->format == FmtA1R5G5B5) {
        // For the 1:5:5:5 formats, the top bit of the colour's alpha becomes bit 15.
        value = ((colour >> 31) << 15) | ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    }
    // Depth surfaces ignore the colour and are filled with the all-ones value.
    if (s->format == FmtD16) value = 0xFFFF;
    const DevRect whole = {0, 0, static_cast<int32_t>(s->width), static_cast<int32_t>(s->height)};
    DevRect d = rect != nullptr ? *rect : whole;
    // The rectangle is clamped to the surface. An inverted rectangle stays empty and fills
    // nothing.
    if (d.left < 0) d.left = 0;
    if (d.top < 0) d.top = 0;
    if (d.right > whole.right) d.right = whole.right;
    if (d.bottom > whole.bottom) d.bottom = whole.bottom;
    for (int y = d.top; y < d.bottom; ++y) {
        for (int x = d.left; x < d.right; ++x) {
            // Writes the first bpp bytes of value as they lie in memory, which are its low bytes
            // on a little-endian host. Formats wider than four bytes get only their first four
            // bytes written per pixel.
            memcpy(s->memory + static_cast<size_t>(y) * s->pitch + static_cast<size_t>(x) * bpp,
                   &value, static_cast<size_t>(bpp < 4 ? bpp : 4));
        }
    }
}

// Drops every reference the device holds: the back buffer's creation reference, the swap chain,
// each binding slot and both shaders. Each slot is nulled so the next device starts empty. Objects
// the caller still references survive.
void ReleaseDeviceObjects(NullState& n) {
    Release(n.backBuffer);
    Release(n.swapChain);
    n.backBuffer = nullptr;
    n.swapChain = nullptr;
    for (NullObject*& t : n.renderTargets) {
        Release(t);
        t = nullptr;
    }
    Release(n.depth);
    n.depth = nullptr;
    for (NullObject*& t : n.textures) {
        Release(t);
        t = nullptr;
    }
    Release(n.vertexShader);
    Release(n.pixelShader);
    n.vertexShader = nullptr;
    n.pixelShader = nullptr;
}

// Binding keeps a reference, as the real device does.
void Bind(NullObject*& slot, NullObject* object) {
    if (object != nullptr) AddRef(object);
    Release(slot);
    slot = object;
}

}  // namespace

// ---------------------------------------------------------------- test access

const char* NullDeviceOpName(int op) {
    // Indexed by op value, so the position of each name must line up with its NullOp value. Ops
    // outside 0..NullOpCount-1 get "?".
    static const char* const kNames[NullOpCount] = {
        "LoadLibrary", "FreeLibrary", "Create9Ex", "Create9", "CreateDevice", "CreateDeviceEx",
        "ReleaseDevice", "TestCooperativeLevel", "Clear", "Present", "CreateTexture",
        "CreateCubeTexture", "CreateRenderTarget", "CreateDepthStencilSurface",
        "CreateOffscreenPlainSurface", "CreateVertexBuffer", "CreateIndexBuffer",
        "CreateVertexDeclaration", "CreateVertexShader", "CreatePixelShader", "UpdateSurface",
        "UpdateTexture", "GetRenderTargetData", "StretchRect", "ColorFill", "SetRenderTarget",
        "SetDepthStencilSurface", "SetViewport", "SetScissorRect", "SetTransform", "SetMaterial",
        "SetLight", "LightEnable", "SetRenderState", "SetTexture", "SetTextureStageState",
        "SetSamplerState", "SetFVF", "SetVertexDeclaration", "SetVertexShader", "SetPixelShader",
        "SetVertexShaderConstant", "SetPixelShaderConstant", "SetStreamSource", "SetIndices",
        "BeginScene", "EndScene", "DrawPrimitiveUP", "DrawIndexedPrimitiveUP",
        "DrawIndexedPrimitive", "SwapChainPresent", "LockRect", "UnlockRect", "LockBuffer",
        "UnlockBuffer", "CreateDirectDraw", "WaitVerticalBlank", "DisplayChangeMode",
        "DisplayRestoreMode", "DisplaySetComposition", "PresentSoftwareScreen"};
    return op >= 0 && op < NullOpCount ? kNames[op] : "?";
}

// Tests change these fields directly before making calls. The pointer stays valid because the
// state is never replaced.
NullDeviceSettings* NullDeviceSetup() { return &N().settings; }

// Restores default settings and clears the log, the shader counter and the three state tables.
// Transforms, viewport, material, shader constants, bound objects and the live count are left as
// they are.
void NullDeviceReset() {
    NullState& n = N();
    DefaultSettings(&n.settings);
    n.calls.clear();
    n.shadersCreated = 0;
    memset(n.renderStates, 0, sizeof(n.renderStates));
    memset(n.samplerStates, 0, sizeof(n.samplerStates));
    memset(n.stageStates, 0, sizeof(n.stageStates));
}

int NullDeviceCallCount() { return static_cast<int>(N().calls.size()); }
const NullDeviceCall* NullDeviceCallAt(int index) {
    NullState& n = N();
    return index >= 0 && index < static_cast<int>(n.calls.size()) ? &n.calls[index] : nullptr;
}
// Counts log entries with this op in a linear pass over the whole log.
int NullDeviceCountOf(int op) {
    int count = 0;
    for (const NullDeviceCall& c : N().calls) count += c.op == op;
    return count;
}
void NullDeviceClearCalls() { N().calls.clear(); }
// After every handle is released, this returns to its earlier value, which makes it the check that
// nothing leaked.
int NullDeviceLiveObjects() { return N().live; }

// Out-of-range queries return 0, which cannot be told apart from a stored 0.
uint32_t NullDeviceRenderState(int state) {
    return state >= 0 && state < 256 ? N().renderStates[state] : 0;
}
uint32_t NullDeviceSamplerState(uint32_t sampler, int type) {
    return sampler < 16 && type >= 0 && type < 16 ? N().samplerStates[sampler][type] : 0;
}
uint32_t NullDeviceTextureStageState(uint32_t stage, int type) {
    return stage < 8 && type >= 0 && type < 32 ? N().stageStates[stage][type] : 0;
}
const DevMatrix* NullDeviceTransform(int state) {
    NullState& n = N();
    switch (state) {
        case TransformWorld: return &n.world;
        case TransformView: return &n.view;
        case TransformProjection: return &n.projection;
        default: return nullptr;
    }
}
const DevViewport* NullDeviceViewport() { return &N().viewport; }
DevSurface* NullDeviceRenderTarget(uint32_t index) {
    return index < 4 ? As<DevSurface>(N().renderTargets[index]) : nullptr;
}
DevBaseTexture* NullDeviceTexture(uint32_t stage) {
    return stage < 16 ? As<DevBaseTexture>(N().textures[stage]) : nullptr;
}
// A nonzero pixel argument selects the pixel-shader file. The pointer returned addresses that
// register's four floats.
const float* NullDeviceShaderConstantF(int pixel, uint32_t reg) {
    return reg < 256 ? N().constantF[pixel ? 1 : 0][reg] : nullptr;
}
const int* NullDeviceShaderConstantI(int pixel, uint32_t reg) {
    return reg < 16 ? N().constantI[pixel ? 1 : 0][reg] : nullptr;
}
int NullDeviceShaderConstantB(int pixel, uint32_t reg) {
    return reg < 16 ? N().constantB[pixel ? 1 : 0][reg] : 0;
}
DevVertexShader* NullDeviceVertexShader() { return As<DevVertexShader>(N().vertexShader); }
DevPixelShader* NullDevicePixelShader() { return As<DevPixelShader>(N().pixelShader); }
// Checks the kind, so any handle other than a shader gives null. The pointer returned is the one
// passed when the shader was created.
const uint32_t* NullDeviceShaderCode(const void* shader) {
    const auto* o = static_cast<const NullObject*>(shader);
    return o != nullptr && (o->kind == NullVertexShader || o->kind == NullPixelShader) ? o->code
                                                                                        : nullptr;
}

// Returns -1 for null without touching the outputs. For buffers, width is the byte length and
// height is 1.
int NullDeviceObjectSize(const void* object, uint32_t* width, uint32_t* height, int* format) {
    const auto* o = static_cast<const NullObject*>(object);
    if (o == nullptr) return -1;
    if (width != nullptr) *width = o->width;
    if (height != nullptr) *height = o->height;
    if (format != nullptr) *format = o->format;
    return 0;
}

// ---------------------------------------------------------------- the device block

uint32_t DeviceObjectRelease(void* object) { return Release(static_cast<NullObject*>(object)); }

// Logged even when settings.libraryMissing makes it fail with -1.
int LoadDirect3D9Library() {
    Record(NullOpLoadLibrary);
    NullState& n = N();
    if (n.settings.libraryMissing) return -1;
    n.libraryLoaded = 1;
    return 0;
}
// Returns 1 only when it actually unloaded. If nothing is loaded, it neither logs nor changes
// state.
int FreeDirect3D9Library() {
    NullState& n = N();
    if (!n.libraryLoaded) return 0;
    Record(NullOpFreeLibrary);
    n.libraryLoaded = 0;
    return 1;
}
int IsDirect3D9LibraryLoaded() { return N().libraryLoaded; }
int HasDirect3DCreate9Ex() { return N().libraryLoaded && !N().settings.noCreate9Ex; }
int HasDirect3DCreate9() { return N().libraryLoaded; }

// Refused without a loaded library, when settings.noCreate9Ex is set, or when an object already
// exists. A second create never replaces the first.
DevResult CallDirect3DCreate9Ex(uint32_t) {
    NullState& n = N();
    Record(NullOpCreate9Ex);
    if (!HasDirect3DCreate9Ex() || n.object != nullptr) return DevErrInvalidCall;
    n.object = NewObject(NullDirect3D);
    n.objectEx = 1;
    return DevOk;
}
DevResult CallDirect3DCreate9(uint32_t) {
    NullState& n = N();
    Record(NullOpCreate9);
    if (!HasDirect3DCreate9() || n.object != nullptr) return DevErrInvalidCall;
    n.object = NewObject(NullDirect3D);
    n.objectEx = 0;
    return DevOk;
}
int HasDirect3DObject() { return N().object != nullptr; }
int HasDirect3DObjectEx() { return N().object != nullptr && N().objectEx; }
// Releases only the Direct3D object. A device made from it stays until ReleaseDirect3DDevice.
void ReleaseDirect3DObject() {
    NullState& n = N();
    Release(n.object);
    n.object = nullptr;
    n.objectEx = 0;
}

int HasDirect3DDevice() { return N().device != nullptr; }
int HasDirect3DDeviceEx() { return N().device != nullptr && N().deviceEx; }
void* DeviceNativeInterface() { return N().device; }
// Without a device, this returns 0 and logs nothing. Otherwise it drops the objects the device
// holds before the device itself and returns 1.
int ReleaseDirect3DDevice() {
    NullState& n = N();
    if (n.device == nullptr) return 0;
    Record(NullOpReleaseDevice);
    ReleaseDeviceObjects(n);
    Release(n.device);
    n.device = nullptr;
    n.deviceEx = 0;
    return 1;
}

// A second call succeeds without making a new object, but it is still logged. directDrawFails is
// consulted only while no object exists.
DevResult CreateDirectDraw7Object() {
    NullState& n = N();
    Record(NullOpCreateDirectDraw);
    if (n.directDraw != nullptr) return DevOk;
    if (n.settings.directDrawFails) return DevErrNoInterface;
    n.directDraw = NewObject(NullDirectDraw);
    return DevOk;
}
int HasDirectDraw7Object() { return N().directDraw != nullptr; }
void ReleaseDirectDraw7Object() {
    NullState& n = N();
    Release(n.directDraw);
    n.directDraw = nullptr;
}

DevResult D3DGetAdapterIdentifier(uint32_t, uint32_t, DevAdapterIdentifier* out) {
    if (N().object == nullptr) return DevErrInvalidCall;
    memset(out, 0, sizeof(*out));
    // Fixed identifier strings. Only a Direct3D object is required, and the adapter argument is
    // ignored.
    strcpy(out->driver, "null");
    strcpy(out->description, "Kelvra null device");
    return DevOk;
}
DevResult D3DGetAdapterDisplayMode(uint32_t, DevDisplayMode* out) {
    NullState& n = N();
    if (n.object == nullptr) return DevErrInvalidCall;
    // The mode is fixed at 1024x768 and 60 Hz for any adapter. Only the format comes from
    // settings.
    out->width = 1024;
    out->height = 768;
    out->refreshRate = 60;
    out->format = n.settings.adapterFormat;
    return DevOk;
}
uint32_t D3DGetAdapterModeCount(uint32_t, int format) {
    // Four modes unless the format is refused. This count is independent of settings.modeCount.
    return N().object != nullptr && !FormatRefused(format) ? 4 : 0;
}
DevResult D3DCheckDeviceFormat(uint32_t, int, int, uint32_t, int, int checkFormat) {
    if (N().object == nullptr) return DevErrInvalidCall;
    return FormatRefused(checkFormat) ? DevErrNotAvailable : DevOk;
}
DevResult D3DCheckDepthStencilMatch(uint32_t, int, int, int, int depthFormat) {
    if (N().object == nullptr) return DevErrInvalidCall;
    return FormatRefused(depthFormat) ? DevErrNotAvailable : DevOk;
}
DevResult D3DGetDeviceCaps(uint32_t, int, DevCaps* out) {
    if (N().object == nullptr) return DevErrInvalidCall;
    *out = N().settings.caps;
    return DevOk;
}

namespace {
// Shared body of both create calls. It refuses when there is no Direct3D object, a device already
// exists, or the parameters are null. ex chooses which failure switch applies. A back-buffer
// format of 0 means X8R8G8B8.
DevResult CreateDevice(int ex, DevPresentParameters* p) {
    NullState& n = N();
    if (n.object == nullptr || n.device != nullptr || p == nullptr) return DevErrInvalidCall;
    if (ex ? n.settings.exDeviceFails : n.settings.deviceFails) return DevErrNotAvailable;
    n.device = NewObject(NullDevice);
    n.deviceEx = ex;
    n.swapChain = NewObject(NullSwapChain);
    n.backBuffer = NewSurface(p->backBufferFormat != 0 ? p->backBufferFormat : FmtX8R8G8B8,
                              p->backBufferWidth, p->backBufferHeight, PoolDefault,
                              UsageRenderTarget, nullptr);
    Bind(n.renderTargets[0], n.backBuffer);
    // The viewport starts at the full back-buffer size with a depth range of 0 to 1.
    n.viewport = DevViewport{0, 0, p->backBufferWidth, p->backBufferHeight, 0.0f, 1.0f};
    // A new device starts with every shader constant 0.
    memset(n.constantF, 0, sizeof(n.constantF));
    memset(n.constantI, 0, sizeof(n.constantI));
    memset(n.constantB, 0, sizeof(n.constantB));
    return DevOk;
}
}  // namespace

DevResult D3DCreateDevice(uint32_t, int, void*, uint32_t behaviour, DevPresentParameters* p) {
    // Logs before any check, so refused attempts appear with their behaviour flags and back-buffer
    // size and format.
    Record(NullOpCreateDevice, behaviour, p != nullptr ? p->backBufferWidth : 0,
           p != nullptr ? p->backBufferHeight : 0, p != nullptr ? p->backBufferFormat : 0);
    if (N().objectEx) return DevErrInvalidCall;  // an Ex object makes Ex devices here
    return CreateDevice(0, p);
}
DevResult D3DCreateDeviceEx(uint32_t, int, void*, uint32_t behaviour, DevPresentParameters* p,
                            DevDisplayModeEx*) {
    Record(NullOpCreateDeviceEx, behaviour, p != nullptr ? p->backBufferWidth : 0,
           p != nullptr ? p->backBufferHeight : 0, p != nullptr ? p->backBufferFormat : 0);
    if (!N().objectEx) return DevErrInvalidCall;
    return CreateDevice(1, p);
}

// Returns before the caller logs anything, so calls made without a device leave no trace in the
// log. It expands to a bare if statement and must stand alone as one.
#define KV_NEED_DEVICE() \
    if (N().device == nullptr) return DevErrInvalidCall

DevResult DevTestCooperativeLevel() {
    KV_NEED_DEVICE();
    Record(NullOpTestCooperativeLevel);
    // settings.deviceLost drives this, DevPresent and SwapChainPresent together, so a test can
    // lose and regain the device with one switch.
    return N().settings.deviceLost ? DevErrDeviceLost : DevOk;
}
DevResult DevGetDeviceCaps(DevCaps* out) {
    KV_NEED_DEVICE();
    *out = N().settings.caps;
    return DevOk;
}
DevResult DevGetBackBuffer(uint32_t, uint32_t, DevSurface** out) {
    KV_NEED_DEVICE();
    // The back-buffer indexes are ignored. The caller gets one new reference and must release it.
    AddRef(N().backBuffer);
    *out = As<DevSurface>(N().backBuffer);
    return DevOk;
}
DevResult DevGetSwapChain(uint32_t, DevSwapChain** out) {
    KV_NEED_DEVICE();
    AddRef(N().swapChain);
    *out = As<DevSwapChain>(N().swapChain);
    return DevOk;
}
DevResult DevSetDialogBoxMode(int) {
    KV_NEED_DEVICE();
    return DevOk;
}
DevResult DevSetMaximumFrameLatency(uint32_t) {
    // Succeeds only on a device made by the Ex path, and is not logged.
    return N().device != nullptr && N().deviceEx ? DevOk : DevErrInvalidCall;
}
DevResult DevClear(uint32_t count, const DevRect* rects, uint32_t flags, uint32_t colour, float,
                   uint32_t) {
    KV_NEED_DEVICE();
    NullState& n = N();
    Record(NullOpClear, count, flags, colour);
    // Only the target flag touches pixels, and only on render target 0. Depth and stencil values
    // are ignored. A count of 0 or null rects clears the whole target, and otherwise each
    // rectangle is filled in turn.
    if (flags & ClearFlagTarget) {
        if (count == 0 || rects == nullptr) {
            FillPixels(n.renderTargets[0], nullptr, colour);
        } else {
            for (uint32_t i = 0; i < count; ++i) FillPixels(n.renderTargets[0], &rects[i], colour);
        }
    }
    return DevOk;
}
DevResult DevPresent(const DevRect*, const DevRect*, void* window) {
    KV_NEED_DEVICE();
    Record(NullOpPresent, Address(window));
    return N().settings.deviceLost ? DevErrDeviceLost : DevOk;
}

DevResult DevCreateTexture(uint32_t width, uint32_t height, uint32_t levels, uint32_t usage,
                           int format, int pool, DevTexture** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateTexture, width, height, format, pool);
    const DevCaps& caps = N().settings.caps;
    // Size is checked against the caps in settings and the format against the refused list. Zero
    // levels asks NewTexture for the full chain.
    if (width == 0 || height == 0 || width > caps.maxTextureWidth ||
        height > caps.maxTextureHeight || FormatRefused(format)) {
        return DevErrInvalidCall;
    }
    *out = As<DevTexture>(NewTexture(NullTexture, width, height, levels, usage, format, pool));
    return DevOk;
}
DevResult DevCreateCubeTexture(uint32_t edge, uint32_t levels, uint32_t usage, int format, int pool,
                               DevCubeTexture** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateCubeTexture, edge, edge, format, pool);
    // Only the edge is checked, against maxTextureWidth. The edge is logged twice to keep the
    // width and height slots of the texture entry.
    if (edge == 0 || edge > N().settings.caps.maxTextureWidth || FormatRefused(format)) {
        return DevErrInvalidCall;
    }
    *out = As<DevCubeTexture>(NewTexture(NullCube, edge, edge, levels, usage, format, pool));
    return DevOk;
}
DevResult DevCreateRenderTarget(uint32_t width, uint32_t height, int format, int, uint32_t, int,
                                DevSurface** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateRenderTarget, width, height, format);
    // Multisample and lock arguments are ignored. The surface always lands in the default pool
    // with render-target usage.
    if (width == 0 || height == 0 || FormatRefused(format)) return DevErrInvalidCall;
    *out = As<DevSurface>(NewSurface(format, width, height, PoolDefault, UsageRenderTarget, nullptr));
    return DevOk;
}
DevResult DevCreateDepthStencilSurface(uint32_t width, uint32_t height, int format, int, uint32_t,
                                       int, DevSurface** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateDepthStencilSurface, width, height, format);
    if (width == 0 || height == 0 || FormatRefused(format)) return DevErrInvalidCall;
    *out = As<DevSurface>(NewSurface(format, width, height, PoolDefault, UsageDepthStencil, nullptr));
    return DevOk;
}
DevResult DevCreateOffscreenPlainSurface(uint32_t width, uint32_t height, int format, int pool,
                                         DevSurface** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateOffscreenPlainSurface, width, height, format, pool);
    if (width == 0 || height == 0 || FormatRefused(format)) return DevErrInvalidCall;
    *out = As<DevSurface>(NewSurface(format, width, height, pool, 0, nullptr));
    return DevOk;
}
// The FVF is logged but not kept with the buffer.
DevResult DevCreateVertexBuffer(uint32_t length, uint32_t usage, uint32_t fvf, int pool,
                                DevVertexBuffer** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateVertexBuffer, length, usage, fvf, pool);
    if (length == 0) return DevErrInvalidCall;
    *out = As<DevVertexBuffer>(NewBuffer(NullVertexBuffer, length, usage, 0, pool));
    return DevOk;
}
DevResult DevCreateIndexBuffer(uint32_t length, uint32_t usage, int format, int pool,
                               DevIndexBuffer** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateIndexBuffer, length, usage, format, pool);
    // Only Index16 and Index32 are accepted as index formats.
    if (length == 0 || (format != FmtIndex16 && format != FmtIndex32)) return DevErrInvalidCall;
    *out = As<DevIndexBuffer>(NewBuffer(NullIndexBuffer, length, usage, format, pool));
    return DevOk;
}
DevResult DevCreateVertexDeclaration(const DevVertexElement* elements,
                                     DevVertexDeclaration** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateVertexDeclaration, Address(elements));
    if (elements == nullptr) return DevErrInvalidCall;
    *out = As<DevVertexDeclaration>(NewObject(NullDeclaration));
    return DevOk;
}
namespace {
// Shader code starts with its version token: 0xFFFE.... for vertex, 0xFFFF.... for pixel
// shaders; anything else is refused, as the device refuses it.
DevResult NewShader(int kind, const uint32_t* code, NullObject** out) {
    NullState& n = N();
    ++n.shadersCreated;
    // Only the high half of the first token is compared, so any version with the right prefix is
    // accepted.
    if (code == nullptr || (code[0] >> 16) != (kind == NullVertexShader ? 0xFFFEu : 0xFFFFu) ||
        n.shadersCreated == n.settings.failShaderAt) {
        return DevErrInvalidCall;
    }
    *out = NewObject(kind);
    (*out)->code = code;
    return DevOk;
}
}  // namespace

DevResult DevCreateVertexShader(const uint32_t* code, DevVertexShader** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreateVertexShader, Address(code));
    NullObject* o = nullptr;
    const DevResult r = NewShader(NullVertexShader, code, &o);
    if (r == DevOk) *out = As<DevVertexShader>(o);
    return r;
}
DevResult DevCreatePixelShader(const uint32_t* code, DevPixelShader** out) {
    KV_NEED_DEVICE();
    Record(NullOpCreatePixelShader, Address(code));
    NullObject* o = nullptr;
    const DevResult r = NewShader(NullPixelShader, code, &o);
    if (r == DevOk) *out = As<DevPixelShader>(o);
    return r;
}

// The destination rectangle has the source's size, placed at point, so the copy is never scaled.
// For example, from {2,2,6,5} with point (10,0), the destination is {10,0,14,3}.
DevResult DevUpdateSurface(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                           const DevPoint* point) {
    KV_NEED_DEVICE();
    Record(NullOpUpdateSurface, Address(source), Address(destination));
    if (source == nullptr || destination == nullptr) return DevErrInvalidCall;
    NullObject* s = O(source);
    NullObject* d = O(destination);
    const DevRect whole = {0, 0, static_cast<int32_t>(s->width), static_cast<int32_t>(s->height)};
    const DevRect from = sourceRect != nullptr ? *sourceRect : whole;
    const int32_t x = point != nullptr ? point->x : 0, y = point != nullptr ? point->y : 0;
    const DevRect to = {x, y, x + (from.right - from.left), y + (from.bottom - from.top)};
    CopyPixels(s, &from, d, &to);
    return DevOk;
}
DevResult DevUpdateTexture(DevBaseTexture* source, DevBaseTexture* destination) {
    KV_NEED_DEVICE();
    Record(NullOpUpdateTexture, Address(source), Address(destination));
    if (source == nullptr || destination == nullptr) return DevErrInvalidCall;
    NullObject* s = O(source);
    NullObject* d = O(destination);
    // Walks every face and level slot and copies whole levels present in both textures. Pairs
    // whose formats differ are skipped inside CopyPixels, and levels of different sizes are
    // scaled.
    for (int i = 0; i < kMaxLevels * 6; ++i) {
        if (s->surfaces[i] != nullptr && d->surfaces[i] != nullptr) {
            CopyPixels(s->surfaces[i], nullptr, d->surfaces[i], nullptr);
        }
    }
    return DevOk;
}
DevResult DevGetRenderTargetData(DevSurface* renderTarget, DevSurface* destination) {
    KV_NEED_DEVICE();
    Record(NullOpGetRenderTargetData, Address(renderTarget), Address(destination));
    if (renderTarget == nullptr || destination == nullptr) return DevErrInvalidCall;
    // Copies the whole render target into the whole destination, scaling if their sizes differ.
    CopyPixels(O(renderTarget), nullptr, O(destination), nullptr);
    return DevOk;
}
DevResult DevStretchRect(DevSurface* source, const DevRect* sourceRect, DevSurface* destination,
                         const DevRect* destinationRect, int filter) {
    KV_NEED_DEVICE();
    // The filter is logged only. Every stretch is point-sampled.
    Record(NullOpStretchRect, Address(source), Address(destination), filter);
    if (source == nullptr || destination == nullptr) return DevErrInvalidCall;
    CopyPixels(O(source), sourceRect, O(destination), destinationRect);
    return DevOk;
}
DevResult DevColorFill(DevSurface* surface, const DevRect* rect, uint32_t colour) {
    KV_NEED_DEVICE();
    Record(NullOpColorFill, Address(surface), colour);
    if (surface == nullptr) return DevErrInvalidCall;
    FillPixels(O(surface), rect, colour);
    return DevOk;
}

DevResult DevSetRenderTarget(uint32_t index, DevSurface* surface) {
    KV_NEED_DEVICE();
    Record(NullOpSetRenderTarget, index, Address(surface));
    // Slot 0 can never be emptied. A null surface in slots 1 to 3 unbinds them.
    if (index >= 4 || (index == 0 && surface == nullptr)) return DevErrInvalidCall;
    Bind(N().renderTargets[index], O(surface));
    // Only a change to target 0 resets the viewport to the new surface's full size.
    if (index == 0) {
        NullObject* s = O(surface);
        N().viewport = DevViewport{0, 0, s->width, s->height, 0.0f, 1.0f};
    }
    return DevOk;
}
DevResult DevSetDepthStencilSurface(DevSurface* surface) {
    KV_NEED_DEVICE();
    Record(NullOpSetDepthStencilSurface, Address(surface));
    // A null surface unbinds the current depth surface and drops its reference.
    Bind(N().depth, O(surface));
    return DevOk;
}
DevResult DevGetDepthStencilSurface(DevSurface** out) {
    KV_NEED_DEVICE();
    NullObject* d = N().depth;
    // Without a bound depth surface, this returns DevErrNotAvailable and leaves out untouched.
    // Otherwise the caller gets a new reference.
    if (d == nullptr) return DevErrNotAvailable;
    AddRef(d);
    *out = As<DevSurface>(d);
    return DevOk;
}
DevResult DevSetViewport(const DevViewport* viewport) {
    KV_NEED_DEVICE();
    // The whole viewport is stored as given, including its depth range, and later replaced by
    // DevSetRenderTarget on slot 0.
    Record(NullOpSetViewport, viewport->x, viewport->y, viewport->width, viewport->height);
    N().viewport = *viewport;
    return DevOk;
}
DevResult DevSetScissorRect(const DevRect* rect) {
    KV_NEED_DEVICE();
    Record(NullOpSetScissorRect, rect->left, rect->top, rect->right, rect->bottom);
    return DevOk;
}
DevResult DevSetTransform(int state, const DevMatrix* matrix) {
    KV_NEED_DEVICE();
    Record(NullOpSetTransform, state);
    NullState& n = N();
    // Transform states other than world, view and projection are logged but not kept.
    if (state == TransformWorld) n.world = *matrix;
    if (state == TransformView) n.view = *matrix;
    if (state == TransformProjection) n.projection = *matrix;
    return DevOk;
}
DevResult DevSetMaterial(const DevMaterial* material) {
    KV_NEED_DEVICE();
    Record(NullOpSetMaterial);
    N().material = *material;
    return DevOk;
}
DevResult DevGetMaterial(DevMaterial* out) {
    KV_NEED_DEVICE();
    *out = N().material;
    return DevOk;
}
DevResult DevSetLight(uint32_t index, const DevLight* light) {
    KV_NEED_DEVICE();
    // Lights are only logged with their index and type. Nothing of them is stored.
    Record(NullOpSetLight, index, light->type);
    return DevOk;
}
DevResult DevLightEnable(uint32_t index, int enable) {
    KV_NEED_DEVICE();
    Record(NullOpLightEnable, index, enable);
    return DevOk;
}
DevResult DevSetRenderState(int state, uint32_t value) {
    KV_NEED_DEVICE();
    Record(NullOpSetRenderState, state, value);
    // States outside 0 to 255 are logged and ignored, but still return DevOk.
    if (state >= 0 && state < 256) N().renderStates[state] = value;
    return DevOk;
}
DevResult DevSetTexture(uint32_t stage, DevBaseTexture* texture) {
    KV_NEED_DEVICE();
    Record(NullOpSetTexture, stage, Address(texture));
    // Logged before the check, so a refused stage still appears in the log.
    if (stage >= 16) return DevErrInvalidCall;
    Bind(N().textures[stage], O(texture));
    return DevOk;
}
DevResult DevSetTextureStageState(uint32_t stage, int type, uint32_t value) {
    KV_NEED_DEVICE();
    Record(NullOpSetTextureStageState, stage, type, value);
    // Out-of-range stages or types are dropped silently, yet still succeed.
    if (stage < 8 && type >= 0 && type < 32) N().stageStates[stage][type] = value;
    return DevOk;
}
DevResult DevSetSamplerState(uint32_t sampler, int type, uint32_t value) {
    KV_NEED_DEVICE();
    Record(NullOpSetSamplerState, sampler, type, value);
    if (sampler < 16 && type >= 0 && type < 16) N().samplerStates[sampler][type] = value;
    return DevOk;
}
DevResult DevSetFVF(uint32_t fvf) {
    KV_NEED_DEVICE();
    Record(NullOpSetFVF, fvf);
    return DevOk;
}
DevResult DevSetVertexDeclaration(DevVertexDeclaration* declaration) {
    KV_NEED_DEVICE();
    // The declaration is not bound or referenced, so releasing it while set has no effect here.
    Record(NullOpSetVertexDeclaration, Address(declaration));
    return DevOk;
}
DevResult DevSetVertexShader(DevVertexShader* shader) {
    KV_NEED_DEVICE();
    Record(NullOpSetVertexShader, Address(shader));
    // Binding takes a reference, so a shader released by the caller stays alive until it is
    // unbound or the device goes. Null unbinds.
    Bind(N().vertexShader, O(shader));
    return DevOk;
}
DevResult DevSetPixelShader(DevPixelShader* shader) {
    KV_NEED_DEVICE();
    Record(NullOpSetPixelShader, Address(shader));
    Bind(N().pixelShader, O(shader));
    return DevOk;
}

namespace {
// Keeps a run of constants as the device would; a run past the register file is refused.
template <typename T, size_t Registers, size_t Width>
DevResult StoreConstants(T (&file)[Registers][Width], uint32_t start, const T* data,
                         uint32_t count) {
    // The test is written as count > Registers - start so that start + count cannot overflow. With
    // 256 registers, start 250 allows a count of up to 6. start == Registers is accepted only with
    // a count of 0, which copies nothing.
    if (data == nullptr || start > Registers || count > Registers - start) return DevErrInvalidCall;
    memcpy(file[start], data, sizeof(T) * Width * count);
    return DevOk;
}
DevResult StoreBools(int (&file)[16], uint32_t start, const int* data, uint32_t count) {
    if (data == nullptr || start > 16 || count > 16 - start) return DevErrInvalidCall;
    // Any nonzero input is stored as 1, so the test getter sees only 0 or 1.
    for (uint32_t i = 0; i < count; ++i) file[start + i] = data[i] != 0;
    return DevOk;
}
}  // namespace

DevResult DevSetVertexShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetVertexShaderConstant, 'F', start, count);
    return StoreConstants(N().constantF[0], start, data, count);
}
DevResult DevSetVertexShaderConstantI(uint32_t start, const int* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetVertexShaderConstant, 'I', start, count);
    return StoreConstants(N().constantI[0], start, data, count);
}
DevResult DevSetVertexShaderConstantB(uint32_t start, const int* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetVertexShaderConstant, 'B', start, count);
    return StoreBools(N().constantB[0], start, data, count);
}
DevResult DevSetPixelShaderConstantF(uint32_t start, const float* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetPixelShaderConstant, 'F', start, count);
    // A pixel shader of model 3.0 has 224 float registers.
    if (start > 224 || count > 224 - start) return DevErrInvalidCall;
    return StoreConstants(N().constantF[1], start, data, count);
}
DevResult DevSetPixelShaderConstantI(uint32_t start, const int* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetPixelShaderConstant, 'I', start, count);
    return StoreConstants(N().constantI[1], start, data, count);
}
DevResult DevSetPixelShaderConstantB(uint32_t start, const int* data, uint32_t count) {
    KV_NEED_DEVICE();
    Record(NullOpSetPixelShaderConstant, 'B', start, count);
    return StoreBools(N().constantB[1], start, data, count);
}
DevResult DevSetStreamSource(uint32_t stream, DevVertexBuffer* buffer, uint32_t offset,
                             uint32_t stride) {
    KV_NEED_DEVICE();
    // Stream sources and offsets are logged only. Nothing is bound or referenced.
    Record(NullOpSetStreamSource, stream, Address(buffer), offset, stride);
    return DevOk;
}
DevResult DevSetIndices(DevIndexBuffer* buffer) {
    KV_NEED_DEVICE();
    Record(NullOpSetIndices, Address(buffer));
    return DevOk;
}

DevResult DevBeginScene() {
    KV_NEED_DEVICE();
    Record(NullOpBeginScene);
    // A nested begin is still logged before it is refused.
    if (N().inScene) return DevErrInvalidCall;
    N().inScene = 1;
    return DevOk;
}
DevResult DevEndScene() {
    KV_NEED_DEVICE();
    Record(NullOpEndScene);
    if (!N().inScene) return DevErrInvalidCall;
    N().inScene = 0;
    return DevOk;
}
// Nothing is drawn. Success needs a vertex pointer and a non-zero primitive count, and the scene
// flag is not checked.
DevResult DevDrawPrimitiveUP(int type, uint32_t primitiveCount, const void* vertices,
                             uint32_t stride) {
    KV_NEED_DEVICE();
    Record(NullOpDrawPrimitiveUP, type, primitiveCount, stride);
    return vertices != nullptr && primitiveCount > 0 ? DevOk : DevErrInvalidCall;
}
DevResult DevDrawIndexedPrimitiveUP(int type, uint32_t minIndex, uint32_t vertexCount,
                                    uint32_t primitiveCount, const void* indices, int indexFormat,
                                    const void* vertices, uint32_t stride) {
    KV_NEED_DEVICE();
    (void)minIndex;
    (void)stride;
    Record(NullOpDrawIndexedPrimitiveUP, type, vertexCount, primitiveCount, indexFormat);
    return indices != nullptr && vertices != nullptr && primitiveCount > 0 ? DevOk
                                                                            : DevErrInvalidCall;
}
DevResult DevDrawIndexedPrimitive(int type, int baseVertex, uint32_t, uint32_t vertexCount,
                                  uint32_t startIndex, uint32_t primitiveCount) {
    KV_NEED_DEVICE();
    (void)baseVertex;
    Record(NullOpDrawIndexedPrimitive, type, vertexCount, startIndex, primitiveCount);
    // Only the primitive count is checked. The buffers set by DevSetStreamSource and DevSetIndices
    // are not consulted.
    return primitiveCount > 0 ? DevOk : DevErrInvalidCall;
}

#undef KV_NEED_DEVICE

DevResult SwapChainPresent(DevSwapChain* chain, const DevRect*, const DevRect*, void* window,
                           uint32_t) {
    // Needs no device, only a non-null chain, so it can be called and logged after the device is
    // released.
    if (chain == nullptr) return DevErrInvalidCall;
    Record(NullOpSwapChainPresent, Address(window));
    return N().settings.deviceLost ? DevErrDeviceLost : DevOk;
}
DevResult TextureGetSurfaceLevel(DevTexture* texture, uint32_t level, DevSurface** out) {
    // The level must exist. The surface comes out with a reference that also holds the texture,
    // through AddRef.
    if (texture == nullptr || level >= O(texture)->levels) return DevErrInvalidCall;
    NullObject* s = O(texture)->surfaces[level];
    AddRef(s);
    *out = As<DevSurface>(s);
    return DevOk;
}
DevResult TextureLockRect(DevTexture* texture, uint32_t level, DevLockedRect* out,
                          const DevRect* rect, uint32_t) {
    if (texture == nullptr || level >= O(texture)->levels) return DevErrInvalidCall;
    // Lock flags are ignored. Locking one level leaves the texture's other levels free to lock.
    return LockSurface(O(texture)->surfaces[level], out, rect);
}
DevResult TextureUnlockRect(DevTexture* texture, uint32_t level) {
    if (texture == nullptr || level >= O(texture)->levels) return DevErrInvalidCall;
    return UnlockSurface(O(texture)->surfaces[level]);
}
DevResult CubeTextureGetCubeMapSurface(DevCubeTexture* texture, int face, uint32_t level,
                                       DevSurface** out) {
    // Faces run from 0 to 5 and share one level count. The slot is face * kMaxLevels + level, as
    // NewTexture laid it out.
    if (texture == nullptr || face < 0 || face > 5 || level >= O(texture)->levels) {
        return DevErrInvalidCall;
    }
    NullObject* s = O(texture)->surfaces[face * kMaxLevels + level];
    AddRef(s);
    *out = As<DevSurface>(s);
    return DevOk;
}
DevResult CubeTextureLockRect(DevCubeTexture* texture, int face, uint32_t level,
                              DevLockedRect* out, const DevRect* rect, uint32_t) {
    if (texture == nullptr || face < 0 || face > 5 || level >= O(texture)->levels) {
        return DevErrInvalidCall;
    }
    return LockSurface(O(texture)->surfaces[face * kMaxLevels + level], out, rect);
}
DevResult CubeTextureUnlockRect(DevCubeTexture* texture, int face, uint32_t level) {
    if (texture == nullptr || face < 0 || face > 5 || level >= O(texture)->levels) {
        return DevErrInvalidCall;
    }
    return UnlockSurface(O(texture)->surfaces[face * kMaxLevels + level]);
}
DevResult SurfaceGetDesc(DevSurface* surface, DevSurfaceDesc* out) {
    if (surface == nullptr) return DevErrInvalidCall;
    NullObject* s = O(surface);
    // The description is zeroed first, so fields not set here read as 0. The type is always a
    // surface, even for a texture level.
    memset(out, 0, sizeof(*out));
    out->format = s->format;
    out->type = DevResourceSurface;
    out->usage = s->usage;
    out->pool = s->pool;
    out->width = s->width;
    out->height = s->height;
    return DevOk;
}
DevResult SurfaceLockRect(DevSurface* surface, DevLockedRect* out, const DevRect* rect, uint32_t) {
    // No null check here, because LockSurface refuses a null surface itself.
    return LockSurface(O(surface), out, rect);
}
DevResult SurfaceUnlockRect(DevSurface* surface) { return UnlockSurface(O(surface)); }

namespace {
DevResult LockBuffer(NullObject* b, uint32_t offset, uint32_t size, void** out) {
    if (b == nullptr || out == nullptr || b->locked) return DevErrInvalidCall;
    // A size of 0 means up to the end of the buffer. For example, a 100-byte buffer locked at
    // offset 40 with size 0 gives 60 bytes. An offset past the end leaves size at the full length,
    // which the next check then refuses.
    if (size == 0) size = static_cast<uint32_t>(b->bytes) - (offset <= b->bytes ? offset : 0);
    // Written as size > bytes - offset so that offset + size cannot overflow. At offset 40 of 100
    // bytes, size 60 passes and 61 is refused.
    if (offset > b->bytes || size > b->bytes - offset) return DevErrInvalidCall;
    b->locked = 1;
    *out = b->memory + offset;
    Record(NullOpLockBuffer, Address(b), offset, size);
    return DevOk;
}
DevResult UnlockBuffer(NullObject* b) {
    if (b == nullptr || !b->locked) return DevErrInvalidCall;
    b->locked = 0;
    Record(NullOpUnlockBuffer, Address(b));
    return DevOk;
}
}  // namespace

DevResult VertexBufferLock(DevVertexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                           uint32_t) {
    return LockBuffer(O(buffer), offset, size, out);
}
DevResult VertexBufferUnlock(DevVertexBuffer* buffer) { return UnlockBuffer(O(buffer)); }
DevResult IndexBufferLock(DevIndexBuffer* buffer, uint32_t offset, uint32_t size, void** out,
                          uint32_t) {
    return LockBuffer(O(buffer), offset, size, out);
}
DevResult IndexBufferUnlock(DevIndexBuffer* buffer) { return UnlockBuffer(O(buffer)); }

// Both calls only check that a DirectDraw object exists, and neither is logged.
DevResult DDrawInitialize() { return N().directDraw != nullptr ? DevOk : DevErrInvalidCall; }
DevResult DDrawSetCooperativeLevelNormal() {
    return N().directDraw != nullptr ? DevOk : DevErrInvalidCall;
}
DevResult DDrawWaitForVerticalBlank() {
    if (N().directDraw == nullptr) return DevErrInvalidCall;
    Record(NullOpWaitVerticalBlank);
    return DevOk;
}

// ---------------------------------------------------------------- the display

int DisplayEnumerateMode(uint32_t index, KvDisplayMode* out) {
    NullState& n = N();
    // Modes come from settings.modes, so tests can replace the list and its count before
    // enumerating.
    if (index >= static_cast<uint32_t>(n.settings.modeCount)) return 0;
    *out = n.settings.modes[index];
    return 1;
}
int DisplayChangeMode(int width, int height, int colourBits, int refreshRate, int fullScreen) {
    // The refresh rate and full-screen flag share the fourth argument as refreshRate << 1 |
    // fullScreen. For example, 60 Hz in full screen logs 121.
    Record(NullOpDisplayChangeMode, width, height, colourBits, (int64_t{refreshRate} << 1) | fullScreen);
    // The requested mode is not checked against the mode list. Only settings.displayChangeFails
    // makes this fail.
    return N().settings.displayChangeFails ? -1 : 0;
}
void DisplayRestoreMode() { Record(NullOpDisplayRestoreMode); }
int DisplaySetComposition(int on) {
    Record(NullOpDisplaySetComposition, on);
    // Always succeeds. The flag is only logged.
    return 0;
}
int PresentSoftwareScreenToWindow(void* window, const SoftwareScreenView* view, int sourceWidth,
                                  int sourceHeight, int destinationWidth, int destinationHeight) {
    (void)window;
    (void)view;
    // Nothing is shown. Only the source and destination sizes are logged, and the call always
    // returns 0.
    Record(NullOpPresentSoftwareScreen, sourceWidth, sourceHeight, destinationWidth,
           destinationHeight);
    return 0;
}

}  // namespace Kelvra
