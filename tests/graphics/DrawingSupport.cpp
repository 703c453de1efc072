// DrawingSupport.cpp — the shared part of the drawing tests over the null device.

#include "DrawingSupport.h"

#include <stdio.h>

#include "Host/KvPlatformHost.h"
#include "TestSupport.h"

using namespace Kelvra;

namespace KvDrawTest {

// Resets the null device to its defaults before each test, so caps a test changes do not carry
// over. It then sets windowed 800 x 600 x 32 without starting the library; tests may still change
// the mode or caps before Start.
void DrawingTest::SetUp() {
    NullDeviceReset();
    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 0);
}

// Ends the library first, so every device object and tracked block it made is released. It then
// restores the clock settings and resets the device, and the checks below find leaks from any
// test.
void DrawingTest::TearDown() {
    EndLibrary();
    HostFreezeTickClock(0);
    HostSetTickOffset(0);
    NullDeviceReset();
    EXPECT_EQ(NullDeviceLiveObjects(), 0) << "every device object is released at the end";
    EXPECT_TRUE(KvTest::LogContains("Total size:0(0.000kb)  Alloc num:0"))
        << "no tracked block is left";
}

int DrawingTest::Start() { return InitLibrary(); }

bool WriteTga(const std::string& path, int width, int height, const std::vector<uint32_t>& argb,
              bool alpha) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    // Bytes 12..15 hold width and height little-endian, so each must fit in 16 bits.
    unsigned char h[18] = {0};
    h[2] = 2;  // uncompressed true colour
    h[12] = static_cast<unsigned char>(width & 0xFF);
    h[13] = static_cast<unsigned char>(width >> 8);
    h[14] = static_cast<unsigned char>(height & 0xFF);
    h[15] = static_cast<unsigned char>(height >> 8);
    h[16] = alpha ? 32 : 24;
    // Bit 0x20 puts the origin at the top, matching the row order written. 0x08 declares 8 alpha
    // bits.
    h[17] = alpha ? 0x28 : 0x20;  // top-down, 8 alpha bits
    fwrite(h, 1, sizeof(h), f);
    for (uint32_t p : argb) {
        // Little-endian bytes of 0xAARRGGBB, giving B, G, R, A. Without alpha only B, G, R are
        // written.
        const unsigned char bytes[4] = {static_cast<unsigned char>(p), static_cast<unsigned char>(p >> 8),
                                        static_cast<unsigned char>(p >> 16),
                                        static_cast<unsigned char>(p >> 24)};
        fwrite(bytes, 1, alpha ? 4 : 3, f);
    }
    return fclose(f) == 0;
}

std::vector<uint32_t> Pattern(int width, int height) {
    std::vector<uint32_t> out(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // Red is 2x + 10 and green 3y + 20, unmasked: they fit in a byte for x up to 122 and y
            // up to 78. For 32 x 32 they reach at most 72 and 113.
            out[static_cast<size_t>(y) * width + x] =
                0xFF000000u | (static_cast<uint32_t>(x * 2 + 10) << 16) |
                (static_cast<uint32_t>(y * 3 + 20) << 8) | static_cast<uint32_t>((x + y) & 0xFF);
        }
    }
    return out;
}

bool WriteBytes(const std::string& path, const std::string& bytes) {
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    fwrite(bytes.data(), 1, bytes.size(), f);
    return fclose(f) == 0;
}

void MakeQuad(float x0, float y0, float x1, float y1, float z, float u, float v, Vec3 normal,
              int* vb, int* ib) {
    const ColorU8 white = MakeColorU8(255, 255, 255, 255);
    const ColorU8 black = MakeColorU8(0, 0, 0, 0);
    const Vertex3D vertices[4] = {
        {{x0, y0, z}, normal, white, black, 0.0f, 0.0f, 0.0f, 0.0f},
        {{x1, y0, z}, normal, white, black, u, 0.0f, 0.0f, 0.0f},
        {{x0, y1, z}, normal, white, black, 0.0f, v, 0.0f, 0.0f},
        {{x1, y1, z}, normal, white, black, u, v, 0.0f, 0.0f},
    };
    // Two triangles, 0-1-2 and 3-2-1, which share the 1-2 diagonal.
    const uint16_t indices[6] = {0, 1, 2, 3, 2, 1};
    *vb = MakeVertexBuffer(4, VERTEX_TYPE_STANDARD);
    *ib = MakeIndexBuffer(6, INDEX_TYPE_16);
    // The fill results are not checked. A failed buffer creation shows up later, when a draw with
    // the returned handle fails.
    FillVertexBuffer(0, vertices, 4, *vb);
    FillIndexBuffer(0, indices, 6, *ib);
}

std::vector<NullDeviceCall> CallsOf(int op) {
    std::vector<NullDeviceCall> out;
    for (int i = 0; i < NullDeviceCallCount(); ++i) {
        // Copies each matching call, so the result stays valid after the device's record is
        // cleared.
        if (NullDeviceCallAt(i)->op == op) out.push_back(*NullDeviceCallAt(i));
    }
    return out;
}

std::vector<std::pair<int, uint32_t>> RenderStatesSent() {
    std::vector<std::pair<int, uint32_t>> out;
    for (const NullDeviceCall& c : CallsOf(NullOpSetRenderState)) {
        out.emplace_back(static_cast<int>(c.a), static_cast<uint32_t>(c.b));
    }
    return out;
}

}  // namespace KvDrawTest
