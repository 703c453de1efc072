// The sample's sprite mesh over the null device: small pictures written as TGA files, built into
// meshes, and the buffers read back and checked against the pictures: merged rectangles, side
// faces, texture coordinates, the buffer sizes with their zeroed tail, and the failures that
// leave nothing behind.

#include <gtest/gtest.h>

#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <tuple>
#include <vector>

#include "graphics/DrawingSupport.h"
#include "Host/KvDeviceNull.h"
#include "Kelvra.h"
#include "KvBuffers.h"
#include "KvHandle.h"
#include "KvMemory.h"
#include "SpriteMesh.h"

using namespace Kelvra;
using KvDrawTest::DrawingTest;
using KvDrawTest::WriteTga;

namespace {

// A picture drawn as text: '#' an opaque pixel, '.' a transparent one; rows top to bottom.
typedef std::vector<std::string> Shape;

bool Solid(const Shape& shape, int x, int y) {
    return y >= 0 && y < static_cast<int>(shape.size()) && x >= 0 &&
           x < static_cast<int>(shape[y].size()) && shape[y][x] == '#';
}

// Writes the shape as a 32-bit TGA: opaque pixels in colours that differ, the others with alpha 0.
std::string WriteShape(const Shape& shape, const char* name) {
    const int w = static_cast<int>(shape[0].size()), h = static_cast<int>(shape.size());
    std::vector<uint32_t> argb;
    for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
            argb.push_back(Solid(shape, x, y) ? 0xFF000000u | (40u + x * 20) << 16 | (40u + y * 20) << 8 | 90u
                                              : 0x00FFFFFFu);
        }
    }
    EXPECT_TRUE(WriteTga(name, w, h, argb, true));
    return name;
}

// One emitted quad read back from the buffers.
struct Quad {
    Vertex3D v[4];
    Vec3 Normal() const { return v[0].norm; }
    float MinOf(float Vec3::*axis) const {
        float m = v[0].pos.*axis;
        for (const Vertex3D& p : v) m = std::min(m, p.pos.*axis);
        return m;
    }
    float MaxOf(float Vec3::*axis) const {
        float m = v[0].pos.*axis;
        for (const Vertex3D& p : v) m = std::max(m, p.pos.*axis);
        return m;
    }
};

struct MeshContents {
    int vertexCount = 0, indexCount = 0;
    std::vector<Quad> quads;  // the quads emitted, in order
    int tw = 0, th = 0;       // texture size
};

// Reads the buffers back: every quad's indices must be n, n+1, n+2, n+3, n+2, n+1; the quads
// come first, then the rest of both buffers is zero.
MeshContents ReadMesh(const SpriteMesh& mesh) {
    MeshContents out;
    BufferRecord* vb = GetBuffer(mesh.vertexBuffer, KindVertexBuffer);
    BufferRecord* ib = GetBuffer(mesh.indexBuffer, KindIndexBuffer);
    EXPECT_NE(vb, nullptr);
    EXPECT_NE(ib, nullptr);
    if (vb == nullptr || ib == nullptr) return out;
    EXPECT_EQ(vb->stride, static_cast<int>(sizeof(Vertex3D)));
    EXPECT_EQ(ib->stride, 2) << "16-bit indices";
    QueryGraphicTextureSize(mesh.graphic, &out.tw, &out.th);
    out.vertexCount = vb->count;
    out.indexCount = ib->count;
    EXPECT_EQ(out.vertexCount * 6, out.indexCount * 4) << "four vertices and six indices per quad";
    const Vertex3D* v = reinterpret_cast<const Vertex3D*>(vb->data);
    const uint16_t* idx = reinterpret_cast<const uint16_t*>(ib->data);
    int q = 0;
    for (; q < out.vertexCount / 4; ++q) {
        const uint16_t* i = idx + q * 6;
        const int n = q * 4;
        if (i[0] == 0 && i[1] == 0 && i[2] == 0) break;
        const int expected[6] = {n, n + 1, n + 2, n + 3, n + 2, n + 1};
        for (int k = 0; k < 6; ++k) EXPECT_EQ(i[k], expected[k]) << "quad " << q;
        Quad quad;
        for (int k = 0; k < 4; ++k) quad.v[k] = v[n + k];
        out.quads.push_back(quad);
    }
    for (int k = q * 6; k < out.indexCount; ++k) {
        EXPECT_EQ(idx[k], 0) << "unused index " << k << " stays zero";
        if (idx[k] != 0) break;
    }
    const Vertex3D zero = {};
    for (int k = q * 4; k < out.vertexCount; ++k) {
        EXPECT_EQ(memcmp(&v[k], &zero, sizeof(zero)), 0) << "unused vertex " << k << " stays zero";
        if (memcmp(&v[k], &zero, sizeof(zero)) != 0) break;
    }
    return out;
}

// The unmerged quad count of a shape: two faces per opaque pixel and one per outline edge.
int UnmergedQuads(const Shape& shape) {
    const int w = static_cast<int>(shape[0].size()), h = static_cast<int>(shape.size());
    int quads = 0;
    for (int y = -1; y <= h; ++y) {
        for (int x = -1; x <= w; ++x) {
            if (Solid(shape, x, y)) quads += 2;
            if (Solid(shape, x, y) != Solid(shape, x + 1, y)) ++quads;
            if (Solid(shape, x, y) != Solid(shape, x, y + 1)) ++quads;
        }
    }
    return quads;
}

bool IsFront(const Quad& q) { return q.Normal().z == -1.0f; }
bool IsBack(const Quad& q) { return q.Normal().z == 1.0f; }

// A rectangle of pixels: column, row, width, height.
typedef std::tuple<int, int, int, int> PixelRect;

// The pixel rectangle a front or back face covers (object space back to pixels).
PixelRect FaceRect(const Quad& q, const MeshContents& m) {
    const float half = m.tw * 0.5f;
    return PixelRect(static_cast<int>(q.MinOf(&Vec3::x) + half), static_cast<int>(m.th - q.MaxOf(&Vec3::y)),
                     static_cast<int>(q.MaxOf(&Vec3::x) - q.MinOf(&Vec3::x)),
                     static_cast<int>(q.MaxOf(&Vec3::y) - q.MinOf(&Vec3::y)));
}

// Every face is textured from the pixels it stands for.  Front and back faces: u, v follow the
// corners.  Side faces: they sample the middle of the opaque pixel they border, on the side of
// the face away from the normal, and the pixel the normal points to is transparent.
void ExpectFacesMatchShape(const MeshContents& m, const Shape& shape) {
    const float half = m.tw * 0.5f;
    for (size_t n = 0; n < m.quads.size(); ++n) {
        SCOPED_TRACE("quad " + std::to_string(n));
        const Quad& q = m.quads[n];
        float u = 0, v = 0;
        for (const Vertex3D& p : q.v) {
            EXPECT_EQ(p.norm.x, q.Normal().x);
            EXPECT_EQ(p.norm.y, q.Normal().y);
            EXPECT_EQ(p.norm.z, q.Normal().z);
            EXPECT_EQ(p.dif.r & p.dif.g & p.dif.b & p.dif.a, 255) << "opaque white";
            EXPECT_EQ(p.spc.r & p.spc.g & p.spc.b & p.spc.a, 255);
            EXPECT_EQ(p.su, 0.0f);
            EXPECT_EQ(p.sv, 0.0f);
            EXPECT_TRUE(p.pos.z == -1.5f || p.pos.z == 1.5f);
            if (IsFront(q) || IsBack(q)) {
                EXPECT_EQ(p.pos.z, IsFront(q) ? -1.5f : 1.5f);
                EXPECT_FLOAT_EQ(p.u, (p.pos.x + half) / m.tw);
                EXPECT_FLOAT_EQ(p.v, (m.th - p.pos.y) / m.th);
            }
            u += p.u / 4;
            v += p.v / 4;
        }
        if (IsFront(q) || IsBack(q)) continue;
        const int px = static_cast<int>(floorf(u * m.tw)), py = static_cast<int>(floorf(v * m.th));
        EXPECT_FLOAT_EQ(q.Normal().x != 0 ? u * m.tw : v * m.th,
                        (q.Normal().x != 0 ? px : py) + 0.5f)
            << "on the texel centre across the face";
        EXPECT_TRUE(Solid(shape, px, py)) << "samples pixel " << px << "," << py;
        // The normal points from the opaque pixel out of the object (image y grows downwards).
        const int nx = static_cast<int>(q.Normal().x), ny = -static_cast<int>(q.Normal().y);
        EXPECT_FALSE(Solid(shape, px + nx, py + ny)) << "faces away from pixel " << px << "," << py;
        // And the face lies on the edge between the two pixels.
        if (nx != 0) {
            EXPECT_EQ(q.MinOf(&Vec3::x), q.MaxOf(&Vec3::x));
            EXPECT_EQ(q.MinOf(&Vec3::x), px + (nx > 0 ? 1 : 0) - half);
        } else {
            EXPECT_EQ(q.MinOf(&Vec3::y), q.MaxOf(&Vec3::y));
            EXPECT_EQ(q.MinOf(&Vec3::y), m.th - (py + (ny > 0 ? 1 : 0)));
        }
    }
}

struct LiveCounts {
    int graphics, softImages, vertexBuffers, indexBuffers, blocks;
    bool operator==(const LiveCounts& o) const {
        return graphics == o.graphics && softImages == o.softImages &&
               vertexBuffers == o.vertexBuffers && indexBuffers == o.indexBuffers &&
               blocks == o.blocks;
    }
};

LiveCounts Live() {
    return {GetHandleTable(KindGraphic)->liveCount, GetHandleTable(KindSoftImage)->liveCount,
            GetHandleTable(KindVertexBuffer)->liveCount, GetHandleTable(KindIndexBuffer)->liveCount,
            AllocLiveCount()};
}

void FreeMesh(const SpriteMesh& mesh) {
    EXPECT_EQ(FreeVertexBuffer(mesh.vertexBuffer), 0);
    EXPECT_EQ(FreeIndexBuffer(mesh.indexBuffer), 0);
    EXPECT_EQ(FreeGraphic(mesh.graphic, 0), 0);
}

}  // namespace

// Shapes and the rectangles their faces merge into: rows first, then down where a run below
// starts at the same column with the same width.
TEST_F(DrawingTest, SpriteMeshMergesShapesIntoRectanglesAndOutlineRuns) {
    struct Case {
        const char* name;
        Shape shape;
        std::vector<PixelRect> rectangles;  // front faces, in emission order
        int sideQuads;
    };
    const Case cases[] = {
        {"one pixel", {"....", "....", ".#..", "...."}, {PixelRect(1, 2, 1, 1)}, 4},
        {"equal runs above each other merge", {".#.", ".#."}, {PixelRect(1, 0, 1, 2)}, 4},
        {"unequal runs stay apart", {"###", "##."}, {PixelRect(0, 0, 3, 1), PixelRect(0, 1, 2, 1)}, 6},
        {"a shorter run above a longer one", {".#.", "###"}, {PixelRect(1, 0, 1, 1), PixelRect(0, 1, 3, 1)}, 8},
        {"edges of opposite facing stay apart", {"#.", ".#"}, {PixelRect(0, 0, 1, 1), PixelRect(1, 1, 1, 1)}, 8},
        {"a ring round a hole", {"###", "#.#", "###"},
         {PixelRect(0, 0, 3, 1), PixelRect(0, 1, 1, 1), PixelRect(2, 1, 1, 1), PixelRect(0, 2, 3, 1)}, 8},
        {"two blocks side by side in a row", {"##.##", "##.##"},
         {PixelRect(0, 0, 2, 2), PixelRect(3, 0, 2, 2)}, 8},
    };
    ASSERT_EQ(Start(), 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpriteMesh mesh;
        ASSERT_EQ(BuildSpriteMesh(&mesh, WriteShape(c.shape, "shape.tga").c_str()), 0);
        const MeshContents m = ReadMesh(mesh);
        EXPECT_EQ(m.vertexCount, 4 * UnmergedQuads(c.shape)) << "the unmerged size";
        std::vector<PixelRect> fronts, backs;
        int sides = 0;
        for (const Quad& q : m.quads) {
            if (IsFront(q)) fronts.push_back(FaceRect(q, m));
            else if (IsBack(q)) backs.push_back(FaceRect(q, m));
            else ++sides;
        }
        EXPECT_EQ(fronts, c.rectangles);
        EXPECT_EQ(backs, c.rectangles);
        EXPECT_EQ(sides, c.sideQuads);
        // Rectangles first (front then back of each), then row edges, then column edges.
        for (size_t n = 0; n < m.quads.size(); ++n) {
            const Vec3 normal = m.quads[n].Normal();
            if (n < 2 * c.rectangles.size()) {
                EXPECT_EQ(normal.z, n % 2 == 0 ? -1.0f : 1.0f) << n;
            } else if (n > 2 * c.rectangles.size() && normal.y != 0) {
                EXPECT_EQ(m.quads[n - 1].Normal().x, 0.0f) << "row edges before column edges";
            }
        }
        ExpectFacesMatchShape(m, c.shape);
        FreeMesh(mesh);
    }
}

// A fully opaque 32 x 32 picture is six quads: the whole front and back and one run per side;
// the buffers keep room for every unmerged face (64 + 2 x 1024 + 64 quads), all zero beyond.
TEST_F(DrawingTest, SpriteMeshOfAnOpaqueSquareIsSixQuads) {
    ASSERT_EQ(Start(), 0);
    const Shape square(32, std::string(32, '#'));
    SpriteMesh mesh;
    ASSERT_EQ(BuildSpriteMesh(&mesh, WriteShape(square, "square.tga").c_str()), 0);
    const MeshContents m = ReadMesh(mesh);
    ASSERT_EQ(m.tw, 32);
    ASSERT_EQ(m.th, 32);
    EXPECT_EQ(m.vertexCount, 4 * 2176);
    EXPECT_EQ(m.indexCount, 6 * 2176);
    ASSERT_EQ(m.quads.size(), 6u);
    // Extents per quad: normal, then x, y, z ranges in object space.
    const float expected[6][9] = {
        {0, 0, -1, -16, 16, 0, 32, -1.5f, -1.5f}, {0, 0, 1, -16, 16, 0, 32, 1.5f, 1.5f},
        {0, 1, 0, -16, 16, 32, 32, -1.5f, 1.5f},  {0, -1, 0, -16, 16, 0, 0, -1.5f, 1.5f},
        {-1, 0, 0, -16, -16, 0, 32, -1.5f, 1.5f}, {1, 0, 0, 16, 16, 0, 32, -1.5f, 1.5f}};
    for (int n = 0; n < 6; ++n) {
        SCOPED_TRACE(n);
        const Quad& q = m.quads[n];
        const float got[9] = {q.Normal().x, q.Normal().y, q.Normal().z, q.MinOf(&Vec3::x),
                              q.MaxOf(&Vec3::x), q.MinOf(&Vec3::y), q.MaxOf(&Vec3::y),
                              q.MinOf(&Vec3::z), q.MaxOf(&Vec3::z)};
        for (int k = 0; k < 9; ++k) EXPECT_EQ(got[k], expected[n][k]) << k;
    }
    ExpectFacesMatchShape(m, square);
    FreeMesh(mesh);
}

// One pixel is a 1 x 1 x 3 box whose front face spans exactly its texel, so its middle samples
// the texel centre; the front triangles are wound as (x, y), (x1, y), (x, y1) in pixel order.
TEST_F(DrawingTest, SpriteMeshOfOnePixelIsABoxOnItsTexel) {
    ASSERT_EQ(Start(), 0);
    const Shape dot = {".....", ".....", "...#.", "....."};
    SpriteMesh mesh;
    ASSERT_EQ(BuildSpriteMesh(&mesh, WriteShape(dot, "dot.tga").c_str()), 0);
    const MeshContents m = ReadMesh(mesh);
    ASSERT_EQ(m.quads.size(), 6u);
    // Every face lies on the box from pixel (3, 2) through the depth, and together they close it.
    const float half = m.tw * 0.5f;
    const float box[3][2] = {{3 - half, 4 - half}, {m.th - 3.0f, m.th - 2.0f}, {-1.5f, 1.5f}};
    float Vec3::*const axes[3] = {&Vec3::x, &Vec3::y, &Vec3::z};
    for (int a = 0; a < 3; ++a) {
        int onMin = 0, onMax = 0;
        for (const Quad& q : m.quads) {
            EXPECT_GE(q.MinOf(axes[a]), box[a][0]);
            EXPECT_LE(q.MaxOf(axes[a]), box[a][1]);
            onMin += q.MaxOf(axes[a]) == box[a][0];
            onMax += q.MinOf(axes[a]) == box[a][1];
        }
        EXPECT_EQ(onMin, 1) << "one face on each side, axis " << a;
        EXPECT_EQ(onMax, 1) << "axis " << a;
    }
    const Quad& front = m.quads[0];
    ASSERT_TRUE(IsFront(front));
    float u = 0, v = 0;
    for (const Vertex3D& p : front.v) {
        u += p.u / 4;
        v += p.v / 4;
    }
    EXPECT_FLOAT_EQ(u, 3.5f / m.tw);
    EXPECT_FLOAT_EQ(v, 2.5f / m.th);
    EXPECT_EQ(front.v[0].pos.x, 3 - half);
    EXPECT_EQ(front.v[0].pos.y, m.th - 2.0f);
    EXPECT_EQ(front.v[1].pos.x, 4 - half);
    EXPECT_EQ(front.v[2].pos.y, m.th - 3.0f);
    ExpectFacesMatchShape(m, dot);
    FreeMesh(mesh);
}

// A picture without alpha: its pure black pixels are the transparent ones, as in its graphic.
TEST_F(DrawingTest, SpriteMeshOfAPictureWithoutAlphaLeavesBlackOut) {
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(WriteTga("rgb.tga", 3, 1, {0xFF000000u, 0xFFC03020u, 0xFF000000u}, false));
    SpriteMesh mesh;
    ASSERT_EQ(BuildSpriteMesh(&mesh, "rgb.tga"), 0);
    const MeshContents m = ReadMesh(mesh);
    ASSERT_EQ(m.quads.size(), 6u);
    EXPECT_EQ(FaceRect(m.quads[0], m), PixelRect(1, 0, 1, 1));
    FreeMesh(mesh);
}

// Failures leave no handle and no tracked block: a missing file, a file that is no picture, and
// a picture without an opaque pixel, whose empty buffers the device refuses.  Drawing the failed
// mesh draws nothing.
TEST_F(DrawingTest, SpriteMeshFailuresLeaveNothingBehind) {
    ASSERT_EQ(Start(), 0);
    ASSERT_TRUE(KvDrawTest::WriteBytes("junk.png", "not a picture at all"));
    WriteShape({"...", "..."}, "empty.tga");
    // One mesh made and released first, so that every handle table has its room already.
    SpriteMesh warmUp;
    ASSERT_EQ(BuildSpriteMesh(&warmUp, WriteShape({"#"}, "one.tga").c_str()), 0);
    FreeMesh(warmUp);
    const LiveCounts before = Live();
    for (const char* file : {"missing.png", "junk.png", "empty.tga"}) {
        SCOPED_TRACE(file);
        SpriteMesh mesh;
        EXPECT_EQ(BuildSpriteMesh(&mesh, file), -1);
        EXPECT_TRUE(Live() == before) << "handles or tracked blocks left";
        NullDeviceClearCalls();
        EXPECT_EQ(DrawSpriteMesh(&mesh, Vec3{0, 0, 0}, 0.0f), 0);
        EXPECT_EQ(NullDeviceCountOf(NullOpDrawIndexedPrimitive) +
                      NullDeviceCountOf(NullOpDrawIndexedPrimitiveUP), 0);
    }
}

// DrawSpriteMesh sets the world matrix, draws once, and leaves the identity as the world matrix
// for what follows.
TEST_F(DrawingTest, DrawSpriteMeshDrawsOnceAndRestoresTheWorld) {
    ASSERT_EQ(Start(), 0);
    SetDrawTarget(TARGET_BACK_BUFFER);
    SpriteMesh mesh;
    ASSERT_EQ(BuildSpriteMesh(&mesh, WriteShape({"#"}, "one.tga").c_str()), 0);
    NullDeviceClearCalls();
    ASSERT_EQ(DrawSpriteMesh(&mesh, Vec3{10, 20, 30}, 1.5707964f), 0);
    std::vector<std::string> sequence;
    for (int i = 0; i < NullDeviceCallCount(); ++i) {
        const NullDeviceCall* call = NullDeviceCallAt(i);
        if ((call->op == NullOpSetTransform && call->a == TransformWorld) ||
            call->op == NullOpDrawIndexedPrimitive || call->op == NullOpDrawIndexedPrimitiveUP) {
            sequence.push_back(call->op == NullOpSetTransform ? "world" : "draw");
        }
    }
    EXPECT_EQ(sequence, (std::vector<std::string>{"world", "draw", "world"}));
    const Mat4 identity = GetIdentityMatrix();
    EXPECT_EQ(memcmp(NullDeviceTransform(TransformWorld), &identity, sizeof(identity)), 0);
    FreeMesh(mesh);
}
