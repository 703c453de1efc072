// KvShaderConstants.cpp — the shader constant store (layers, banks and ranges, re-resolution,
// sending only what changed).
//
// Every path that may change what the device holds ends in SendRun, which compares the new
// values with the applied mirror register by register and sends each maximal run that differs
// in one device call, so the device is told only of real changes.  The applied mirror is kept
// also while shaders are off, so a device with shaders receives it whole when the states are
// re-applied.

#include "KvShaderConstants.h"

#include <string.h>

#include "KvDevice.h"
#include "KvGraphicsBase.h"

namespace Kelvra {

namespace {

ShaderConstantStore g_Store;

constexpr int kRegisterCounts[kShaderConstTypeCount] = {256, 16, 16, 224, 16, 16};
constexpr int kUnitSizes[kShaderConstTypeCount] = {16, 16, 4, 16, 16, 4};

bool ValidRun(int type, int layer, int first, int count) {
    return type >= 0 && type < kShaderConstTypeCount && layer >= 0 && layer < kShaderLayerCount &&
           first >= 0 && count >= 0 && count <= kRegisterCounts[type] - first;
}

unsigned char* ValueOf(ConstantBank& bank, int reg) {
    return bank.values + static_cast<size_t>(reg) * static_cast<size_t>(bank.unitSize);
}

// ---------------------------------------------------------------- ranges

// A bank's ranges as one flag per register, and back as sorted maximal runs.
void RangesToFlags(const ConstantBank& bank, uint8_t* flags) {
    memset(flags, 0, kShaderMaxRegisters);
    for (int i = 0; i < bank.rangeCount; ++i) {
        for (int r = bank.ranges[i][0]; r < bank.ranges[i][1]; ++r) flags[r] = 1;
    }
}

void FlagsToRanges(const uint8_t* flags, ConstantBank& bank) {
    bank.rangeCount = 0;
    int r = 0;
    while (r < kShaderMaxRegisters) {
        if (!flags[r]) {
            ++r;
            continue;
        }
        const int start = r;
        while (r < kShaderMaxRegisters && flags[r]) ++r;
        bank.ranges[bank.rangeCount][0] = static_cast<uint16_t>(start);
        bank.ranges[bank.rangeCount][1] = static_cast<uint16_t>(r);
        ++bank.rangeCount;
    }
}

void ChangeRange(ConstantBank& bank, int first, int count, uint8_t covered) {
    uint8_t flags[kShaderMaxRegisters];
    RangesToFlags(bank, flags);
    memset(flags + first, covered, static_cast<size_t>(count));
    FlagsToRanges(flags, bank);
}

// ---------------------------------------------------------------- sending

void SendToDevice(int type, int first, const void* values, int count) {
    const auto start = static_cast<uint32_t>(first);
    const auto n = static_cast<uint32_t>(count);
    switch (type) {
        case SHADER_CONST_VS_FLOAT:
            DevSetVertexShaderConstantF(start, static_cast<const float*>(values), n);
            break;
        case SHADER_CONST_VS_INT:
            DevSetVertexShaderConstantI(start, static_cast<const int*>(values), n);
            break;
        case SHADER_CONST_VS_BOOL:
            DevSetVertexShaderConstantB(start, static_cast<const int*>(values), n);
            break;
        case SHADER_CONST_PS_FLOAT:
            DevSetPixelShaderConstantF(start, static_cast<const float*>(values), n);
            break;
        case SHADER_CONST_PS_INT:
            DevSetPixelShaderConstantI(start, static_cast<const int*>(values), n);
            break;
        default:
            DevSetPixelShaderConstantB(start, static_cast<const int*>(values), n);
            break;
    }
}

// Makes the applied mirror (and, with shaders, the device) hold values for the registers
// [first, first + count) whose send flag is set; values holds count registers.  Only the
// maximal runs whose values differ from the mirror are sent.
void SendRun(int type, int first, int count, const unsigned char* values, const uint8_t* send) {
    ConstantBank& applied = g_Store.applied[type];
    const size_t unit = static_cast<size_t>(applied.unitSize);
    const bool toDevice = AreShadersInUse() != 0;
    int i = 0;
    while (i < count) {
        const unsigned char* v = values + static_cast<size_t>(i) * unit;
        if ((send != nullptr && !send[i]) || memcmp(ValueOf(applied, first + i), v, unit) == 0) {
            ++i;
            continue;
        }
        const int start = i;
        while (i < count && (send == nullptr || send[i]) &&
               memcmp(ValueOf(applied, first + i), values + static_cast<size_t>(i) * unit, unit) != 0) {
            ++i;
        }
        const unsigned char* runValues = values + static_cast<size_t>(start) * unit;
        memcpy(ValueOf(applied, first + start), runValues, static_cast<size_t>(i - start) * unit);
        if (toDevice) SendToDevice(type, first + start, runValues, i - start);
    }
}

// Gathers each register's value from its source layer (registers without one keep the
// mirror's value and are not sent) and sends what changed.
void SendFromSources(int type, int first, int count) {
    unsigned char gathered[kShaderMaxRegisters * 16];
    uint8_t send[kShaderMaxRegisters];
    const size_t unit = static_cast<size_t>(g_Store.applied[type].unitSize);
    for (int i = 0; i < count; ++i) {
        const int r = first + i;
        const int source = g_Store.sourceLayer[type][r];
        send[i] = source != kShaderNoLayer;
        if (send[i]) memcpy(gathered + i * unit, ValueOf(g_Store.bank[type][source], r), unit);
    }
    SendRun(type, first, count, gathered, send);
}

// ---------------------------------------------------------------- the device's life

void ConstantStoreListener(int step) {
    switch (step) {
        case StepStartConstants:
            InitConstantStore();
            break;
        case StepStartShaders: {
            // The two default sets the built-in shaders read.
            static const float kVertexZeroOne[4] = {0.0f, 1.0f, 0.0f, 0.0f};
            static const float kPixelDefaults[4] = {0.0f, 0.5f, 1.0f, 2.0f};
            WriteShaderConstants(SHADER_CONST_VS_FLOAT, SHADER_LAYER_LIBRARY, kVsConstZeroOne,
                                 kVertexZeroOne, 1, 1);
            WriteShaderConstants(SHADER_CONST_PS_FLOAT, SHADER_LAYER_LIBRARY,
                                 kPsConstZeroHalfOneTwo, kPixelDefaults, 1, 1);
            break;
        }
        case StepReapplyStates:
            SendAllShaderConstants();
            break;
        default:
            break;
    }
}

}  // namespace

int InitConstantStore() {
    memset(&g_Store, 0, sizeof(g_Store));
    for (int type = 0; type < kShaderConstTypeCount; ++type) {
        for (int layer = 0; layer < kShaderLayerCount; ++layer) {
            g_Store.bank[type][layer].registerCount = kRegisterCounts[type];
            g_Store.bank[type][layer].unitSize = kUnitSizes[type];
        }
        g_Store.applied[type].registerCount = kRegisterCounts[type];
        g_Store.applied[type].unitSize = kUnitSizes[type];
        memset(g_Store.sourceLayer[type], kShaderNoLayer, sizeof(g_Store.sourceLayer[type]));
    }
    // A cleared store has no mask yet, so layer 0 is enabled as any mask change would.
    g_Store.layerMask = ~0u;
    return SetConstantLayerMask(1);
}

int SetConstantLayerMask(uint32_t mask) {
    mask &= (1u << kShaderLayerCount) - 1;
    if (mask == g_Store.layerMask) return 0;
    for (int i = 0; i < kShaderLayerCount; ++i) g_Store.layerEnabled[i] = (mask >> i) & 1;
    g_Store.layerMask = mask;

    uint8_t newSource[kShaderMaxRegisters];
    uint8_t flags[kShaderMaxRegisters];
    for (int type = 0; type < kShaderConstTypeCount; ++type) {
        const int registers = kRegisterCounts[type];
        memset(newSource, kShaderNoLayer, sizeof(newSource));
        for (int layer = 0; layer < kShaderLayerCount; ++layer) {
            if (!g_Store.layerEnabled[layer]) continue;
            RangesToFlags(g_Store.bank[type][layer], flags);
            for (int r = 0; r < registers; ++r) {
                if (flags[r]) newSource[r] = static_cast<uint8_t>(layer);
            }
        }
        // Registers whose source changes to a layer take that layer's value; those left
        // without a source keep what the device holds.
        uint8_t* source = g_Store.sourceLayer[type];
        uint8_t send[kShaderMaxRegisters];
        for (int r = 0; r < registers; ++r) {
            send[r] = newSource[r] != kShaderNoLayer && newSource[r] != source[r];
        }
        memcpy(source, newSource, static_cast<size_t>(registers));
        unsigned char gathered[kShaderMaxRegisters * 16];
        const size_t unit = static_cast<size_t>(kUnitSizes[type]);
        for (int r = 0; r < registers; ++r) {
            if (send[r]) memcpy(gathered + r * unit, ValueOf(g_Store.bank[type][source[r]], r), unit);
        }
        SendRun(type, 0, registers, gathered, send);
    }
    return 0;
}

int WriteShaderConstants(int type, int layer, int first, const void* values, int count,
                         int recordRange) {
    if (!ValidRun(type, layer, first, count) || (values == nullptr && count > 0)) return -1;
    if (count == 0) return 0;
    ConstantBank& bank = g_Store.bank[type][layer];
    if (recordRange) ChangeRange(bank, first, count, 1);
    memcpy(ValueOf(bank, first), values, static_cast<size_t>(count) * static_cast<size_t>(bank.unitSize));
    const bool enabled = g_Store.layerEnabled[layer] != 0;
    for (int r = first; r < first + count; ++r) {
        g_Store.isSet[type][layer][r] = 1;
        uint8_t& source = g_Store.sourceLayer[type][r];
        // A higher enabled layer keeps a register it supplies.
        if (enabled && (source == kShaderNoLayer || source <= layer)) {
            source = static_cast<uint8_t>(layer);
        }
    }
    if (enabled) SendFromSources(type, first, count);
    return 0;
}

int ClearShaderConstants(int type, int layer, int first, int count) {
    if (!ValidRun(type, layer, first, count)) return -1;
    if (count == 0) return 0;
    ChangeRange(g_Store.bank[type][layer], first, count, 0);
    bool fellBack = false;
    for (int r = first; r < first + count; ++r) {
        g_Store.isSet[type][layer][r] = 0;
        uint8_t& source = g_Store.sourceLayer[type][r];
        if (source != layer) continue;
        source = kShaderNoLayer;
        for (int lower = layer - 1; lower >= 0; --lower) {
            if (g_Store.isSet[type][lower][r]) {
                source = static_cast<uint8_t>(lower);
                fellBack = true;
                break;
            }
        }
    }
    if (fellBack) SendFromSources(type, first, count);
    return 0;
}

int SendAllShaderConstants() {
    if (!AreShadersInUse()) return 0;
    for (int type = 0; type < kShaderConstTypeCount; ++type) {
        SendToDevice(type, 0, g_Store.applied[type].values, kRegisterCounts[type]);
    }
    return 0;
}

const ShaderConstantStore* GetShaderConstantStore() { return &g_Store; }

void InstallConstantStoreLayer() { SetDeviceListener(LayerConstantStore, ConstantStoreListener); }

}  // namespace Kelvra
