// KvShader.cpp — shader handles, the application-shader state, BeginAppShaderDraw and the vertex
// declarations.

#include "KvShader.h"

#include <string.h>

#include "../Kelvra.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvLog.h"
#include "KvMemory.h"
#include "KvShaderCode.h"
#include "KvShaderConstants.h"

namespace Kelvra {

namespace {

// Holds handles only; it is zeroed when the shader kind opens and when work ends, and DeleteShader
// clears a selection that points at the shader being deleted.
AppShaderState g_App;
// Index 0 is the Vertex3D declaration and index 1 the Vertex3DShader one, matching
// VERTEX_DECL_STANDARD and VERTEX_DECL_SHADER; both are made only while Direct3D and shaders are
// in use.
DevVertexDeclaration* g_Declarations[2];

// Direct3D's declaration numbers.
enum : uint8_t {
    DeclFloat2 = 1,
    DeclFloat3 = 2,
    DeclFloat4 = 3,
    DeclColour = 4,
    DeclUnused = 17,
};
enum : uint8_t {
    UsePosition = 0,
    UseNormal = 3,
    UseTexCoord = 5,
    UseTangent = 6,
    UseBinormal = 7,
    UseColour = 10,
};

// The layout of Vertex3D (48 bytes).
const DevVertexElement kStandardElements[] = {
    {0, 0, DeclFloat3, 0, UsePosition, 0},  {0, 12, DeclFloat3, 0, UseNormal, 0},
    {0, 24, DeclColour, 0, UseColour, 0},   {0, 28, DeclColour, 0, UseColour, 1},
    {0, 32, DeclFloat2, 0, UseTexCoord, 0}, {0, 40, DeclFloat2, 0, UseTexCoord, 1},
    {0xFF, 0, DeclUnused, 0, 0, 0},
};
// The layout of Vertex3DShader (88 bytes).
const DevVertexElement kShaderElements[] = {
    {0, 0, DeclFloat3, 0, UsePosition, 0},  {0, 12, DeclFloat4, 0, UsePosition, 1},
    {0, 28, DeclFloat3, 0, UseNormal, 0},   {0, 40, DeclFloat3, 0, UseTangent, 0},
    {0, 52, DeclFloat3, 0, UseBinormal, 0}, {0, 64, DeclColour, 0, UseColour, 0},
    {0, 68, DeclColour, 0, UseColour, 1},   {0, 72, DeclFloat2, 0, UseTexCoord, 0},
    {0, 80, DeclFloat2, 0, UseTexCoord, 1}, {0xFF, 0, DeclUnused, 0, 0, 0},
};
// The last element of kShaderElements starts at 80 and is 8 bytes, so 88 ties the struct to that
// table, as 40 + 8 = 48 does for Vertex3D.
static_assert(sizeof(Vertex3DShader) == 88, "Vertex3DShader is 88 bytes");

ShaderRecord* Lookup(int handle) {
    // A handle passes only when it is positive, of the shader kind, and that kind's table is open.
    if (handle <= 0 || HandleKindOf(handle) != KindShader || !IsHandleKindOpen(KindShader)) {
        return nullptr;
    }
    return reinterpret_cast<ShaderRecord*>(LookupHandle(handle));
}

ShaderRecord* LookupOfKind(int handle, int isVertexShader) {
    ShaderRecord* s = Lookup(handle);
    // A pixel-shader handle asked for as a vertex shader, or the reverse, counts as no shader.
    return s != nullptr && s->isVertexShader == isVertexShader ? s : nullptr;
}

// Only the device objects go; the record keeps its code copy, which StepRecreateObjects uses to
// make them again.
void ReleaseDeviceShader(ShaderRecord* s) {
    ForgetDeviceShader(s->vertexShader);
    ForgetDeviceShader(s->pixelShader);
    ReleaseAndClear(s->vertexShader);
    ReleaseAndClear(s->pixelShader);
}

// Makes the device object of a record from its code.  0, or -1 (logged).
int CreateDeviceShader(ShaderRecord* s, const uint32_t* code) {
    // Only the field of the record's own kind is filled, so isVertexShader must be set before this
    // call.
    const DevResult r = s->isVertexShader ? DevCreateVertexShader(code, &s->vertexShader)
                                          : DevCreatePixelShader(code, &s->pixelShader);
    if (DevFailed(r)) {
        LogWrite("頂点シェーダーの作成に失敗しました\n");
        return -1;
    }
    return 0;
}

// The delete callback given to OpenHandleKind: the shader stops being selected, its code copy is
// freed and its device objects released; it always returns 0.
int DeleteShader(HandleHeader* record) {
    auto* s = reinterpret_cast<ShaderRecord*>(record);
    if (g_App.vertexShader == record->handle) g_App.vertexShader = 0;
    if (g_App.pixelShader == record->handle) g_App.pixelShader = 0;
    KV_FREE(s->code);
    s->code = nullptr;
    ReleaseDeviceShader(s);
    return 0;
}

template <typename F>
void ForEachShader(F f) {
    // Does nothing when the kind is closed or holds no shaders; otherwise visits only the
    // non-empty slots between lowestUsed and highestUsed, kept below maxCount.
    HandleTable* t = GetHandleTable(KindShader);
    if (t == nullptr || !t->opened || t->liveCount == 0) return;
    for (int i = t->lowestUsed; i <= t->highestUsed && i < t->maxCount; ++i) {
        if (t->slots[i] != nullptr) f(reinterpret_cast<ShaderRecord*>(t->slots[i]));
    }
}

void CreateDeclarations() {
    if (!IsDirect3DInUse() || !AreShadersInUse()) return;
    // Each declaration is made only while its slot is empty, so calling this again on reopening or
    // recreation does not replace one that exists.
    if (g_Declarations[0] == nullptr) DevCreateVertexDeclaration(kStandardElements, &g_Declarations[0]);
    if (g_Declarations[1] == nullptr) DevCreateVertexDeclaration(kShaderElements, &g_Declarations[1]);
}

void ReleaseDeclarations() {
    for (DevVertexDeclaration*& d : g_Declarations) ReleaseAndClear(d);
}

// The device lets go of its shaders and declaration before they and it go: a device released
// with objects still bound finishes releasing them after d3d9.dll may have been unloaded.
void UnbindDeviceShaders() {
    if (!IsDirect3DInUse()) return;
    SetDevicePixelShader(nullptr);
    SetDeviceVertexShader(nullptr);
    SetDeviceVertexDeclaration(nullptr);
}

void OnDeviceStep(int step) {
    switch (step) {
        // Opening clears the application state before the kind exists, so no selection refers to a
        // handle from an earlier run.
        case StepOpenKinds:
            memset(&g_App, 0, sizeof(g_App));
            OpenHandleKind(KindShader, static_cast<int>(sizeof(ShaderRecord)),
                           HandleKindCapacity(KindShader), nullptr, DeleteShader,
                           HandleKindTypeName(KindShader));
            CreateDeclarations();
            break;
        // The device is unbound first, then every shader's device objects and both declarations
        // are released; the records and their code stay for StepRecreateObjects.
        case StepReleaseObjects:
            UnbindDeviceShaders();
            ForEachShader([](ShaderRecord* s) { ReleaseDeviceShader(s); });
            ReleaseDeclarations();
            break;
        case StepRecreateObjects:
            CreateDeclarations();
            ForEachShader([](ShaderRecord* s) {
                // Records without code are skipped, and nothing is made once shaders are no longer
                // in use.
                if (s->code != nullptr && AreShadersInUse()) CreateDeviceShader(s, s->code);
            });
            break;
        // Only the declarations are released here; shader records go with their handle kind.
        case StepEndCaches:
            UnbindDeviceShaders();
            ReleaseDeclarations();
            break;
        case StepEndWork:
            memset(&g_App, 0, sizeof(g_App));
            break;
        default:
            break;
    }
}

int SelectShader(int handle, int isVertexShader) {
    int& current = isVertexShader ? g_App.vertexShader : g_App.pixelShader;
    // A handle of 0, a negative one or NO_GRAPHIC deselects and succeeds; a handle that is not a
    // live shader of the asked kind fails and keeps the previous selection.
    if (handle <= 0 || handle == NO_GRAPHIC) {
        current = 0;
        return 0;
    }
    if (LookupOfKind(handle, isVertexShader) == nullptr) return -1;
    current = handle;
    return 0;
}

}  // namespace

const AppShaderState* GetAppShaderState() { return &g_App; }

ShaderRecord* GetShader(int handle) { return Lookup(handle); }

DevVertexDeclaration* GetVertexDeclaration(int index) {
    // Only 0 and 1 index the table; any other index gives null.
    return index == 0 || index == 1 ? g_Declarations[index] : nullptr;
}

int LoadFilterShader(const char* name, int isVertexShader) {
    const uint32_t* code = nullptr;
    size_t bytes = 0;
    if (name == nullptr || !AreShaderArchivesUnpacked() ||
        FindShaderCode(ShaderArchiveFilter, name, &code, &bytes) != 0) {
        return -1;
    }
    // The archive lookup comes first, so a name the archive lacks fails even with a device.
    if (!IsDirect3DInUse() || !AreShadersInUse() || !IsHandleKindOpen(KindShader)) return -1;
    const int handle = IssueHandle(KindShader, -1);
    if (handle == -1) return -1;
    ShaderRecord* s = Lookup(handle);
    int ok = s != nullptr ? 0 : -1;
    if (ok == 0) {
        // The kind is set before CreateDeviceShader, which picks the vertex or pixel path from it.
        s->isVertexShader = isVertexShader ? 1 : 0;
        ok = CreateDeviceShader(s, code);
    }
    if (ok == 0) {
        // code points into the unpacked archive image, so the record keeps its own copy for
        // rebuilding the device object later.
        s->code = static_cast<uint32_t*>(KV_ALLOC(bytes));
        if (s->code == nullptr) {
            LogWrite("メモリの確保に失敗しました");
            ok = -1;
        } else {
            memcpy(s->code, code, bytes);
            s->codeBytes = bytes;
        }
    }
    // Any failure after the handle was issued releases it again, so -1 leaves no handle behind.
    if (ok != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}

int SaveShaderState(ShaderStateSnapshot* snapshot, int count) {
    // count runs from 0 to 8; the layer mask change to layers 0 and 1 happens even though the
    // snapshot does not record the previous mask.
    if (snapshot == nullptr || count < 0 || count > 8) return -1;
    snapshot->vertexShader = g_App.vertexShader;
    snapshot->pixelShader = g_App.pixelShader;
    SetConstantLayerMask(3);
    for (int i = 0; i < count; ++i) snapshot->textures[i] = g_App.textures[i];
    snapshot->count = count;
    return 0;
}

int RestoreShaderState(const ShaderStateSnapshot* snapshot) {
    if (snapshot == nullptr) return -1;
    for (int i = 0; i < snapshot->count && i < 8; ++i) {
        // A saved entry of 0 or less becomes -1, which SetShaderTexture takes as clearing the
        // stage; at most 8 stages are restored.
        SetShaderTexture(i, snapshot->textures[i] > 0 ? snapshot->textures[i] : -1);
    }
    // The selectors' results are ignored: a saved shader deleted meanwhile leaves the current
    // selection, and the result is still 0.
    SelectVertexShader(snapshot->vertexShader);
    SelectPixelShader(snapshot->pixelShader);
    return 0;
}

int BindVertexShader(int handle) {
    ShaderRecord* s = LookupOfKind(handle, 1);
    if (s == nullptr) return -1;
    return SetDeviceVertexShader(s->vertexShader);
}

int BindPixelShader(int handle) {
    ShaderRecord* s = LookupOfKind(handle, 0);
    if (s == nullptr) return -1;
    return SetDevicePixelShader(s->pixelShader);
}

int BeginAppShaderDraw() {
    if (!IsDirect3DInUse()) return -1;
    PrepareDrawIfNeeded(nullptr, DrawKeepShaders | DrawAppAddress | DrawSpecular | DrawKeepBlend);
    SetConstantLayerMask(3);

    const DrawSettings& ds = g_DrawSettings;
    AppBlendRecord r{};
    int row = ds.blendMode;
    // A blend mode outside the table falls back to row 0.
    if (row < 0 || row >= kBlendRowCount) row = 0;
    // Blending is off for BLEND_NONE and for row 6, on for every other row.
    r.blending = row != BLEND_NONE && row != 6 ? 1 : 0;
    const BlendRow* b = GetBlendRow(row);
    r.sourceFactor = b->sourceFactor;
    r.destinationFactor = b->destinationFactor;
    r.op = b->op;
    // With device support, subtraction becomes reverse subtract with source alpha and one: result
    // = destination - source * alpha.
    if (row == BLEND_SUB && GetGraphicsDeviceCaps()->subtractBlend) {
        r.sourceFactor = BlendSrcAlpha;
        r.destinationFactor = BlendOne;
        r.op = BlendOpRevSubtract;
    }
    // An alpha test mode of -1 means none was set, so greater-than 0 is used and texels with alpha
    // 0 are dropped.
    if (ds.alphaTestMode != -1) {
        r.alphaFunc = ds.alphaTestMode;
        r.alphaRef = ds.alphaTestRef;
    } else {
        r.alphaFunc = CmpGreater;
        r.alphaRef = 0;
    }
    // stageCount ends one past the highest of the first 8 stages holding a live graphic: graphics
    // on stages 0 and 2 give 3.
    for (int s = 0; s < 8; ++s) {
        GraphicRecord* g = g_App.textures[s] > 0 ? GetGraphic(g_App.textures[s]) : nullptr;
        r.textures[s] = GraphicFirstTexture(g);
        if (g != nullptr) r.stageCount = s + 1;
    }
    RunAppBlendStep(r);
    // Stage s reads texture coordinate set s, for stages 0 to 11.
    for (int s = 0; s < 12; ++s) SetDeviceTextureStageState(s, TssTexCoordIndex, static_cast<uint32_t>(s));
    SetDeviceVertexDeclaration(g_Declarations[VERTEX_DECL_STANDARD]);
    // With no vertex shader selected, the device keeps whatever vertex shader it had bound.
    if (g_App.vertexShader != 0) BindVertexShader(g_App.vertexShader);
    // The result is that of the pixel shader alone: with none selected the lookup fails and -1
    // comes back, although every other state is already set.
    return BindPixelShader(g_App.pixelShader);
}

void RegisterShaderLayer() { SetDeviceListener(LayerShaders, OnDeviceStep); }

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int SelectVertexShader(int handle) { return SelectShader(handle, 1); }

extern "C" int SelectPixelShader(int handle) { return SelectShader(handle, 0); }

extern "C" int SetShaderTexture(int stage, int graphic) {
    // The unsigned cast turns a negative stage into a large value, so one compare rejects both
    // negatives and stages of 16 or more.
    if (static_cast<unsigned>(stage) >= static_cast<unsigned>(kShaderTextureStages)) return -1;
    // -1 clears the stage; any other value must name a live graphic, or the stage keeps its old
    // graphic and -1 is returned.
    if (graphic == -1) {
        g_App.textures[stage] = 0;
        return 0;
    }
    if (GetGraphic(graphic) == nullptr) return -1;
    g_App.textures[stage] = graphic;
    return 0;
}
