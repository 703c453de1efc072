// KvBuffers.cpp — vertex and index buffer handles and indexed 3D drawing.

#include "KvBuffers.h"

#include <stddef.h>
#include <string.h>

#include <initializer_list>

#include "KvCamera.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvScreen.h"

namespace Kelvra {

namespace {

// Every indexed 3D draw uses this flag word, joined with the transparency flags of the graphic
// and, when asked, DrawTransparent; the assert pins the combined value so that a changed flag
// constant is caught at compile time.
constexpr uint32_t kMeshFlags = DrawGouraud | DrawUnread | DrawModulate | DrawBlendStage |
                                DrawFog | DrawLighting | DrawSpecular | DrawDepth3D |
                                DrawAppAddress | DrawCull3D;
static_assert(kMeshFlags == 0x5EF8, "the flag word of 3D drawing");
// Standard vertex buffers get a stride of kVertex3DStride, so arrays of Vertex3D can be copied
// into them element for element only while the struct has exactly that size.
static_assert(sizeof(Vertex3D) == kVertex3DStride, "Vertex3D is 48 bytes");

// Yields null for negative handles and for handles of another kind, so a vertex-buffer handle
// passed where an index buffer is expected is refused.
BufferRecord* Lookup(int handle, int kind) {
    if (handle < 0 || HandleKindOf(handle) != kind) return nullptr;
    return reinterpret_cast<BufferRecord*>(LookupHandle(handle));
}

// Device buffers are made when the device processes vertices in hardware or runs vertex
// shaders; otherwise drawing goes through the copies in main memory.
bool WantsDeviceBuffers() {
    return IsDirect3DInUse() && (IsHardwareVertexProcessing() || GetGraphicsDeviceCaps()->vertexShader20);
}

// The byte length is count x stride in 32 bits; MakeBuffer caps that product below 0x7FFFFF00, so
// it cannot wrap. Vertex buffers always get kVertex3DFvf, and index buffers get 16-bit indices
// only for stride 2. Returns 0 or -1.
int CreateDeviceBuffer(BufferRecord* b, int kind) {
    const uint32_t length = static_cast<uint32_t>(b->count) * static_cast<uint32_t>(b->stride);
    if (kind == KindVertexBuffer) {
        if (DevFailed(DevCreateVertexBuffer(length, UsageWriteOnly, kVertex3DFvf, PoolDefault,
                                            &b->vertexBuffer))) {
            // A failed creation leaves the pointer null, so FillBuffer, RenderIndexedBuffers and
            // RestoreDeviceBuffers treat the record as having no device buffer.
            b->vertexBuffer = nullptr;
            LogWrite("頂点バッファの作成に失敗しました\n");
            return -1;
        }
    } else {
        if (DevFailed(DevCreateIndexBuffer(length, UsageWriteOnly,
                                           b->stride == 2 ? FmtIndex16 : FmtIndex32, PoolDefault,
                                           &b->indexBuffer))) {
            b->indexBuffer = nullptr;
            LogWrite("インデックスバッファの作成に失敗しました\n");
            return -1;
        }
    }
    return 0;
}

// ForgetDeviceBuffer is called while the pointers are still set, because ReleaseAndClear nulls
// them. Only the device objects go; the main-memory copy stays for RestoreDeviceBuffers.
void ReleaseDeviceBuffer(BufferRecord* b) {
    ForgetDeviceBuffer(b->vertexBuffer);
    ForgetDeviceBuffer(b->indexBuffer);
    ReleaseAndClear(b->vertexBuffer);
    ReleaseAndClear(b->indexBuffer);
}

// This is the deletion callback that OnDeviceStep registers for both kinds. The main-memory copy
// lies inside the record, so only the device buffers need releasing here.
int DeleteBuffer(HandleHeader* record) {
    ReleaseDeviceBuffer(reinterpret_cast<BufferRecord*>(record));
    return 0;
}

// The record fields are set before CreateDeviceBuffer, which reads count and stride. An unknown
// type, or a shader type while shaders are off (which logs nothing), leaves stride 0 and releases
// the handle. Example: 100 standard vertices give 100 x 48 = 4800 bytes, and the record grows to
// sizeof(BufferRecord) + 31 + 4800.
int MakeBuffer(int kind, int count, int type) {
    const bool vertices = kind == KindVertexBuffer;
    if (!IsGraphicsSystemUp()) return -1;
    const int handle = IssueHandle(kind, -1);
    if (handle == -1) return -1;
    int stride = 0;
    if (vertices) {
        if (type == VERTEX_TYPE_STANDARD) {
            stride = kVertex3DStride;
        } else if (type == VERTEX_TYPE_SHADER && AreShadersInUse()) {
            stride = kVertex3DShaderStride;
        } else if (type != VERTEX_TYPE_SHADER) {
            LogWrite("頂点タイプの値が不正です\n");
        }
    } else {
        if (type == INDEX_TYPE_16) {
            stride = 2;
        } else if (type == INDEX_TYPE_32) {
            stride = 4;
        } else {
            LogWrite("インデックスタイプの値が不正です\n");
        }
    }
    // The copy and the device buffer must be addressable: a count whose bytes overflow is refused.
    const long long bytes = static_cast<long long>(count) * stride;
    // The cap keeps sizeof(BufferRecord) + 31 + bytes below 2^31, so the int size at 289 cannot
    // overflow. A count of 0 passes and makes a buffer with no elements.
    if (stride != 0 && (count < 0 || bytes > 0x7FFFFF00LL - static_cast<long long>(sizeof(BufferRecord)))) {
        LogWrite(vertices ? "頂点バッファの要素数が不正です\n" : "インデックスバッファの要素数が不正です\n");
        stride = 0;
    }
    if (stride == 0) {
        ReleaseHandle(handle);
        return -1;
    }
    BufferRecord* b = Lookup(handle, kind);
    b->type = type;
    b->stride = stride;
    b->count = count;
    if (WantsDeviceBuffers() && CreateDeviceBuffer(b, kind) != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    const int size = static_cast<int>(sizeof(BufferRecord) + 31 + bytes);
    if (ResizeHandleRecord(handle, size) != 0) {
        LogWrite("メモリの確保に失敗しました");
        LogWrite("\n");
        ReleaseHandle(handle);
        return -1;
    }
    // The record is looked up again after the resize, so the pointer taken before it is not used.
    b = Lookup(handle, kind);
    const uintptr_t behind = reinterpret_cast<uintptr_t>(b + 1);
    // This rounds the first address behind the record up to a multiple of 32; for example, 0x1008
    // becomes 0x1020. At most 31 bytes are skipped, and the +31 in the size covers them.
    b->data = reinterpret_cast<unsigned char*>((behind + 31) & ~static_cast<uintptr_t>(31));
    return handle;
}

// The range is checked in elements without forming start + count. With 10 elements, start 8 and
// count 3 is refused because 3 > 10 - 8. A count of 0 returns 0 before any lock. The device buffer
// is written first and then the main-memory copy, which RestoreDeviceBuffers reads back after a
// device reset.
int FillBuffer(int kind, int start, const void* source, int count, int handle) {
    BufferRecord* b = Lookup(handle, kind);
    if (b == nullptr) return -1;
    const bool vertices = kind == KindVertexBuffer;
    if (start < 0 || count < 0 || start > b->count || count > b->count - start ||
        (count > 0 && source == nullptr)) {
        LogWrite(vertices ? "頂点バッファに書き込む範囲が不正です\n"
                          : "インデックスバッファに書き込む範囲が不正です\n");
        return -1;
    }
    if (count == 0) return 0;
    const uint32_t offset = static_cast<uint32_t>(start) * static_cast<uint32_t>(b->stride);
    const uint32_t size = static_cast<uint32_t>(count) * static_cast<uint32_t>(b->stride);
    void* locked = nullptr;
    // A record gets at most the one device pointer of its own kind, so at most one branch runs;
    // neither runs when device buffers are not wanted.
    if (b->vertexBuffer != nullptr) {
        if (DevFailed(VertexBufferLock(b->vertexBuffer, offset, size, &locked, 0))) {
            LogWrite("頂点バッファのロックに失敗しました\n");
            return -1;
        }
        memcpy(locked, source, size);
        VertexBufferUnlock(b->vertexBuffer);
    } else if (b->indexBuffer != nullptr) {
        if (DevFailed(IndexBufferLock(b->indexBuffer, offset, size, &locked, 0))) {
            LogWrite("インデックスバッファのロックに失敗しました\n");
            return -1;
        }
        memcpy(locked, source, size);
        IndexBufferUnlock(b->indexBuffer);
    }
    // On a failed lock the function returns before this copy, so the copy is never ahead of the
    // device buffer.
    memcpy(b->data + offset, source, size);
    return 0;
}

// Turns an index count into a primitive count, dropping leftover indices. With 10 indices, a
// triangle list gives 3 and a strip or fan gives 8. Too few indices give 0 or a negative number,
// which the caller treats as nothing to draw.
int PrimitiveCount(int type, int indices) {
    switch (type) {
        case PrimitivePointList: return indices;
        case PrimitiveLineList: return indices / 2;
        case PrimitiveLineStrip: return indices - 1;
        case PrimitiveTriangleList: return indices / 3;
        case PrimitiveTriangleStrip:
        case PrimitiveTriangleFan: return indices - 2;
        default: return 0;
    }
}

// The pending batch is flushed first so earlier queued drawing lands before this mesh. Draw state
// is prepared before the empty check, so even an empty draw changes state. Every vertex and every
// index of the buffers is used. The device path needs both device buffers; otherwise the
// main-memory copies are drawn through a user-pointer call.
int RenderIndexedBuffers(BufferRecord* vb, BufferRecord* ib, int type, GraphicRecord* graphic,
                         int transparent) {
    if (!IsDirect3DInUse()) return -1;
    if (g_Batch.count > 0) FlushBatch();
    EnsureSceneOpen();
    DevBaseTexture* texture = GraphicFirstTexture(graphic);
    const uint32_t flags = (transparent ? DrawTransparent : 0u) | kMeshFlags |
                           GraphicTransparencyFlags(graphic);
    PrepareDrawIfNeeded(texture, flags);
    if (vb->stride == kVertex3DStride) SetDeviceFvf(kVertex3DFvf);
    const int primitives = PrimitiveCount(type, ib->count);
    if (primitives <= 0 || vb->count <= 0) return 0;
    if (vb->vertexBuffer != nullptr && ib->indexBuffer != nullptr) {
        SetDeviceStreamSource(vb->vertexBuffer, static_cast<uint32_t>(vb->stride));
        SetDeviceIndices(ib->indexBuffer);
        DevDrawIndexedPrimitive(type, 0, 0, static_cast<uint32_t>(vb->count), 0,
                                static_cast<uint32_t>(primitives));
    } else {
        DevDrawIndexedPrimitiveUP(type, 0, static_cast<uint32_t>(vb->count),
                                  static_cast<uint32_t>(primitives), ib->data,
                                  ib->stride == 2 ? FmtIndex16 : FmtIndex32, vb->data,
                                  static_cast<uint32_t>(vb->stride));
        // In Direct3D 9 a user-pointer draw leaves the stream and index bindings unset, so the
        // cached bindings are dropped and set again by the next buffer draw.
        ForgetStreamBindings();
    }
    return 0;
}

// StepReleaseObjects frees the device buffers of every live record between lowestUsed and
// highestUsed and keeps their main-memory copies; StepRecreateObjects rebuilds the device buffers
// from those copies.
void OnDeviceStep(int step) {
    switch (step) {
        case StepOpenKinds:
            OpenHandleKind(KindVertexBuffer, static_cast<int>(sizeof(BufferRecord)),
                           HandleKindCapacity(KindVertexBuffer), nullptr, DeleteBuffer,
                           HandleKindTypeName(KindVertexBuffer));
            OpenHandleKind(KindIndexBuffer, static_cast<int>(sizeof(BufferRecord)),
                           HandleKindCapacity(KindIndexBuffer), nullptr, DeleteBuffer,
                           HandleKindTypeName(KindIndexBuffer));
            break;
        case StepReleaseObjects:
            for (int kind : {KindVertexBuffer, KindIndexBuffer}) {
                HandleTable* t = GetHandleTable(kind);
                if (t == nullptr || !t->opened || t->liveCount == 0) continue;
                for (int i = t->lowestUsed; i <= t->highestUsed; ++i) {
                    if (t->slots[i] != nullptr) {
                        ReleaseDeviceBuffer(reinterpret_cast<BufferRecord*>(t->slots[i]));
                    }
                }
            }
            break;
        case StepRecreateObjects:
            RestoreDeviceBuffers();
            break;
        default:
            break;
    }
}

}  // namespace

BufferRecord* GetBuffer(int handle, int kind) { return Lookup(handle, kind); }

// Records that still hold a device buffer are skipped, so a repeated call creates nothing twice. A
// buffer that fails to be created stays without one, and its draws take the user-pointer path.
// Returns 0 in every case.
int RestoreDeviceBuffers() {
    if (!WantsDeviceBuffers()) return 0;
    for (int kind : {KindVertexBuffer, KindIndexBuffer}) {
        HandleTable* t = GetHandleTable(kind);
        if (t == nullptr || !t->opened || t->liveCount == 0) continue;
        for (int i = t->lowestUsed; i <= t->highestUsed; ++i) {
            auto* b = reinterpret_cast<BufferRecord*>(t->slots[i]);
            if (b == nullptr || b->vertexBuffer != nullptr || b->indexBuffer != nullptr) continue;
            if (CreateDeviceBuffer(b, kind) == 0) {
                // The refill goes through the record's own handle and covers all elements from the
                // main-memory copy.
                FillBuffer(kind, 0, b->data, b->count, b->header.handle);
            }
        }
    }
    return 0;
}

// OnDeviceStep receives the device steps for the buffer layer only after this registration.
void RegisterBufferLayer() { SetDeviceListener(LayerBuffers, OnDeviceStep); }

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int MakeVertexBuffer(int count, int vertexType) {
    return MakeBuffer(KindVertexBuffer, count, vertexType);
}

extern "C" int MakeIndexBuffer(int count, int indexType) {
    return MakeBuffer(KindIndexBuffer, count, indexType);
}

extern "C" int FillVertexBuffer(int start, const void* source, int count, int handle) {
    return FillBuffer(KindVertexBuffer, start, source, count, handle);
}

extern "C" int FillIndexBuffer(int start, const void* source, int count, int handle) {
    return FillBuffer(KindIndexBuffer, start, source, count, handle);
}

// A handle of either kind is accepted, which is why FreeIndexBuffer only forwards here; -1 means
// the handle is neither kind.
extern "C" int FreeVertexBuffer(int handle) {
    if (Lookup(handle, KindVertexBuffer) == nullptr && Lookup(handle, KindIndexBuffer) == nullptr) {
        return -1;
    }
    return ReleaseHandle(handle);
}

extern "C" int FreeIndexBuffer(int handle) { return FreeVertexBuffer(handle); }

// Checks run in this order: graphic, buffers, primitive type, Direct3D. NO_GRAPHIC draws with a
// null graphic. An empty draw area returns 0 without drawing. When the device lacks subtractive
// blending, BLEND_SUB is emulated over the whole draw area around the draw.
extern "C" int DrawIndexedPrimitive3D(int vertexBuffer, int indexBuffer, int primitiveType,
                                      int graphic, int transparent) {
    WaitWhileIdle();
    GraphicRecord* g = nullptr;
    if (graphic != NO_GRAPHIC) {
        g = GetGraphicToDraw(graphic);
        if (g == nullptr) return MissingGraphicResult(graphic);
    }
    BufferRecord* vb = Lookup(vertexBuffer, KindVertexBuffer);
    BufferRecord* ib = Lookup(indexBuffer, KindIndexBuffer);
    if (vb == nullptr || ib == nullptr) return -1;
    if (primitiveType < PrimitivePointList || primitiveType > PrimitiveTriangleFan) {
        LogWrite("プリミティブタイプの値が不正です\n");
        return -1;
    }
    if (!IsDirect3DInUse()) return -1;
    if (g_DrawState.drawAreaEmpty) return 0;
    EnsureTransformsSent();
    if (g_DrawSettings.blendMode == BLEND_SUB && !GetGraphicsDeviceCaps()->subtractBlend) {
        const Rect& a = g_DrawState.drawArea;
        BeginSubtractEmulation(a);
        const int r = RenderIndexedBuffers(vb, ib, primitiveType, g, transparent);
        EndSubtractEmulation(a);
        return r;
    }
    return RenderIndexedBuffers(vb, ib, primitiveType, g, transparent);
}

// This draws triangle lists, so the index buffer holds three indices per triangle, and any
// leftover indices are ignored.
extern "C" int DrawIndexedPolygons3D(int vertexBuffer, int indexBuffer, int graphic,
                                     int transparent) {
    return DrawIndexedPrimitive3D(vertexBuffer, indexBuffer, PRIMITIVE_TRIANGLE_LIST, graphic,
                                  transparent);
}
