// KvShader.h — shader handles, the application-shader state and drawing with it, and the two
// vertex declarations of vertex-shader drawing.
//
// A shader handle (kind 12) holds a device vertex or pixel shader made from compiled code and a
// tracked copy of that code, from which the device object is made again after the device was
// rebuilt.  The library's own users of this path are the graphic filters: each loads its pixel
// shader once from the embedded filter-shader archive (LoadFilterShader), saves the
// application-shader state, writes its registers into layer 1 of the constant store, selects its
// shader and textures, draws one screen-space quad after BeginAppShaderDraw and puts everything
// back.  Without programmable shaders no shader handle can be made.
// The public operations (SelectVertexShader, SelectPixelShader, SetShaderTexture) are in
// Kelvra.h.  Main thread only; no locks.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "KvDevice.h"
#include "KvHandle.h"

namespace Kelvra {

struct ShaderRecord {
    HandleHeader header;
    int32_t isVertexShader;  // 1 vertex shader, 0 pixel shader
    uint32_t* code;          // tracked copy of the compiled code
    size_t codeBytes;
    DevVertexShader* vertexShader;
    DevPixelShader* pixelShader;
};

constexpr int kShaderTextureStages = 16;

// What drawing with the application's shaders uses: handles, 0 = none.
struct AppShaderState {
    int vertexShader;
    int pixelShader;
    int textures[kShaderTextureStages];  // graphic handles
};
const AppShaderState* GetAppShaderState();

struct ShaderStateSnapshot {
    int vertexShader, pixelShader;
    int textures[8];
    int count;  // textures saved
};

// The live shader record of a handle (of either kind of shader), or null.
ShaderRecord* GetShader(int handle);

// A new shader handle from a file of the filter-shader archive, or -1 (without a device, without
// programmable shaders, for a name the archive does not hold, or when the device refuses the
// code; logged where it happens).
int LoadFilterShader(const char* name, int isVertexShader);

// Records the current shaders and textures 0 .. count - 1 (at most 8) and enables layers 0 and 1
// of the constant store.  0, or -1 for a bad count.
int SaveShaderState(ShaderStateSnapshot* snapshot, int count);
// Puts the saved textures and shaders back (the layer mask stays as it is).
int RestoreShaderState(const ShaderStateSnapshot* snapshot);

// Prepares the device for a screen-space draw with the application's shaders: draw states,
// blending from the blend mode, the selected textures on their stages, the standard vertex
// declaration and the selected vertex shader.  The caller then sets its FVF and draws.  The
// result of binding the selected pixel shader: 0, or -1 (none selected, or no device).
int BeginAppShaderDraw();
// Binds a shader handle's device shader through the state cache.  0, or -1 for a handle that is
// not a live shader of that kind.
int BindVertexShader(int handle);
int BindPixelShader(int handle);

enum VertexDeclarationIndex { VERTEX_DECL_STANDARD = 0, VERTEX_DECL_SHADER = 1 };
// The declaration made with the device while shaders are in use, or null.
DevVertexDeclaration* GetVertexDeclaration(int index);

// Installs the layer's part in the device's life (the kind, declarations, rebuilds).
void RegisterShaderLayer();

}  // namespace Kelvra
