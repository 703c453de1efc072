// DrawingSupport.h — what the drawing tests over the null device share: a fixture that starts
// the library windowed at 800 x 600 and checks at its end that no device object and no tracked
// block is left, image files written by the tests, quad meshes, and reading the recorded calls.
#pragma once

#include <gtest/gtest.h>

#include <stdint.h>

#include <string>
#include <vector>

#include "Host/KvDeviceNull.h"
#include "Kelvra.h"

namespace KvDrawTest {

class DrawingTest : public ::testing::Test {
protected:
    // The null device as a fresh machine offers it; the library is not started yet.
    void SetUp() override;
    // Ends the library and checks that nothing was left behind.
    void TearDown() override;
    // Starts the library windowed at 800 x 600 with 32-bit colour.
    static int Start();
};

// Writes an uncompressed 32-bit TGA (rows top to bottom) of 0xAARRGGBB pixels; with alpha 0 the
// file is 24-bit and the alpha bytes are dropped.  True on success.
bool WriteTga(const std::string& path, int width, int height, const std::vector<uint32_t>& argb,
              bool alpha);
// A picture whose every pixel differs from its neighbours: 0xFFRRGGBB from x and y.
std::vector<uint32_t> Pattern(int width, int height);
// Any file of these bytes.
bool WriteBytes(const std::string& path, const std::string& bytes);

// A quad in the plane z, corners (x0, y0) and (x1, y1), texture coordinates 0..u, 0..v, white,
// with the normal given.  *vb and *ib receive the handles.
void MakeQuad(float x0, float y0, float x1, float y1, float z, float u, float v, Vec3 normal,
              int* vb, int* ib);

// The recorded calls of an operation since the last clear, in order.
std::vector<Kelvra::NullDeviceCall> CallsOf(int op);
// Render states set since the last clear: (state, value) pairs in order.
std::vector<std::pair<int, uint32_t>> RenderStatesSent();

}  // namespace KvDrawTest
