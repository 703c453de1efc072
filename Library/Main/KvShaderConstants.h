// KvShaderConstants.h — the shader constant store: one mirror of every vertex- and pixel-shader
// constant register of the device, kept in four layers.
//
// The library writes its own values (transforms, lights, material, fog, colour factors) into
// layer 0 under the fixed register assignment below, which the built-in shaders and any shader
// written for this library read.  Application-shader drawing (the graphic filters) writes layer
// 1, which wins over layer 0 register by register while it is enabled and falls back to layer 0
// when its values are withdrawn.  The device hears only of registers whose value changes, and
// the whole mirror again when the device states are re-applied (a new device).  Without
// programmable shaders the store is kept all the same and nothing is sent.  Main thread only;
// no lock.
#pragma once

#include <stdint.h>

namespace Kelvra {

// ---------------------------------------------------------------- register files and layers
// The six register files of Direct3D 9 shader models 2 and 3.
constexpr int SHADER_CONST_VS_FLOAT = 0;  // 256 registers of four floats
constexpr int SHADER_CONST_VS_INT = 1;    // 16 of four ints
constexpr int SHADER_CONST_VS_BOOL = 2;   // 16 of one BOOL (int)
constexpr int SHADER_CONST_PS_FLOAT = 3;  // 224 of four floats
constexpr int SHADER_CONST_PS_INT = 4;    // 16 of four ints
constexpr int SHADER_CONST_PS_BOOL = 5;   // 16 of one BOOL
constexpr int kShaderConstTypeCount = 6;

constexpr int SHADER_LAYER_LIBRARY = 0;  // the library's own state; always enabled
constexpr int SHADER_LAYER_APP_2D = 1;   // application-shader drawing in screen space (filters)
constexpr int kShaderLayerCount = 4;     // layers 2 and 3 are kept; nothing writes them

constexpr int kShaderMaxRegisters = 256;
constexpr int kShaderNoLayer = 255;

// ---------------------------------------------------------------- the library's registers
// Layer 0, written with recordRange 1 whenever the state changes (whether or not shaders are in
// use).  Vertex-shader float registers:
constexpr int kVsConstZeroOne = 0;       // (0, 1, 0, 0)
constexpr int kVsConstAmbient = 1;       // ambient x material ambient + material emissive
constexpr int kVsConstProjection = 2;    // 2-5: projection as sent to the device, transposed
constexpr int kVsConstView = 6;          // 6-9: view, transposed
constexpr int kVsConstFog = 10;          // (end / (end - start), -1 / (end - start), density, e)
constexpr int kVsConstMaterial = 11;     // 11-13: diffuse; specular; (power, 0, 0, 0)
constexpr int kVsConstLight = 14;        // 14 + 7i, i = 0..3: light blocks
constexpr int kVsConstMaterialSource = 43;  // (diffuse from vertex, specular from vertex, 0, 0)
constexpr int kVsConstWorld = 94;        // 94-97: world, transposed
// Vertex-shader bool registers: 0-2 the fog mode (linear, exponential, squared), 3 fog on;
// 4 + 3i light i enabled, 5 + 3i point or spot, 6 + 3i spot.
constexpr int kVsBoolFogOn = 3;
// Pixel-shader float registers:
constexpr int kPsConstZeroHalfOneTwo = 0;  // (0, 0.5, 1, 2)
constexpr int kPsConstAmbient = 1;
constexpr int kPsConstMaterial = 2;        // 2-4
constexpr int kPsConstTextureFactor = 5;   // the blend step's texture factor, its bytes from the
                                           // lowest (blue, green, red, alpha), each / 255
constexpr int kPsConstFogColour = 8;       // (r, g, b, 1) / 255
constexpr int kPsConstLightColour = 9;     // 9 + 3i: diffuse, specular, ambient term of light i
constexpr int kPsConstLightBlock = 32;     // 32 + 7i, i = 0..5

// ---------------------------------------------------------------- the store
struct ConstantBank {
    uint16_t ranges[kShaderMaxRegisters][2];  // half-open [start, end), sorted, disjoint
    int32_t rangeCount;
    int32_t registerCount;
    int32_t unitSize;  // bytes per register: 16, or 4 for BOOL
    unsigned char values[kShaderMaxRegisters * 16];
};

struct ShaderConstantStore {
    int32_t layerEnabled[kShaderLayerCount];
    uint32_t layerMask;
    ConstantBank bank[kShaderConstTypeCount][kShaderLayerCount];
    uint8_t isSet[kShaderConstTypeCount][kShaderLayerCount][kShaderMaxRegisters];
    ConstantBank applied[kShaderConstTypeCount];  // only values: what the device holds
    uint8_t sourceLayer[kShaderConstTypeCount][kShaderMaxRegisters];  // kShaderNoLayer = none
};

// Each returns 0, or -1 for a type, layer or register run outside the store (nothing changes).
// Clears the store, sets the register counts and unit sizes, enables layer 0 only.
int InitConstantStore();
// Enables the layers of mask (bit i = layer i) and re-resolves every register.
int SetConstantLayerMask(uint32_t mask);
// Stores count registers of values (unitSize bytes each) from first in a layer; recordRange 1
// adds them to the layer's ranges.  Where the layer is enabled and no higher enabled layer
// supplies a register, the device gets the value.
int WriteShaderConstants(int type, int layer, int first, const void* values, int count,
                         int recordRange);
// Withdraws a layer's values; a register the layer supplied falls back to the highest lower
// layer that holds one (enabled or not), and keeps the device's value when none does.
int ClearShaderConstants(int type, int layer, int first, int count);
// Sends every register of the mirror (what the device should hold) to the device again.
int SendAllShaderConstants();

// The store itself, for reading (tests, and the layers that need a register's value).
const ShaderConstantStore* GetShaderConstantStore();

// Installs the store's part in the device's life (KvGraphicsBase's table): cleared before the
// device is made, the two default registers written when the shaders start, the whole mirror
// sent when the device states are re-applied.  The life cycle calls it before the graphics
// system starts.
void InstallConstantStoreLayer();

}  // namespace Kelvra
