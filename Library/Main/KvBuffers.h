// KvBuffers.h — vertex and index buffers and indexed 3D drawing.
//
// A buffer (handle kinds 15 and 16) keeps its contents in main memory next to the device's
// write-only buffer, so it draws without a device buffer (DrawIndexedPrimitiveUP) and is filled
// again by itself after the device was rebuilt.  The public operations are in Kelvra.h.
// Main thread only; no locks.
#pragma once

#include <stdint.h>

#include "KvDevice.h"
#include "KvHandle.h"

namespace Kelvra {

constexpr uint32_t kVertex3DFvf = FvfXyz | FvfNormal | FvfDiffuse | FvfSpecular | FvfTex2;
constexpr int kVertex3DStride = 48;
constexpr int kVertex3DShaderStride = 88;

struct BufferRecord {
    HandleHeader header;
    int type;    // vertex or index type
    int stride;  // bytes per element
    int count;
    unsigned char* data;  // the copy in main memory, 32-byte aligned, in the record's block
    DevVertexBuffer* vertexBuffer;
    DevIndexBuffer* indexBuffer;
};

// The live buffer of a handle of the kind (KindVertexBuffer or KindIndexBuffer), or null.
BufferRecord* GetBuffer(int handle, int kind);
// Recreates every device buffer and fills it from its copy (after a device rebuild).
int RestoreDeviceBuffers();

// Installs the layer's part in the device's life.
void RegisterBufferLayer();

}  // namespace Kelvra
