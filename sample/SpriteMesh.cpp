// SpriteMesh.cpp — the pixel-sprite mesh: a greedy merge of opaque pixels into rectangles (front
// and back faces) and of the outline into edge runs (side faces), written into one vertex buffer
// and one 16-bit index buffer.

#include "SpriteMesh.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

namespace {

constexpr float kHalfDepth = 1.5f;
constexpr float kTexelCentre = 0.5f;
constexpr int kVerticesPerQuad = 4;
constexpr int kIndicesPerQuad = 6;
// Indices are 16-bit: every vertex number must fit.
constexpr long long kMaxVertices = 65536;

// Face grid cell: flag 1 when the cell starts a rectangle of runW x runH pixels.
struct FaceCell {
    int flag;
    int runW;
    int runH;
};

// Edge grid cell: flag 1 when the cell starts a run of length edges; facing 1 when the opaque
// pixel lies after the edge (below a row edge, right of a column edge).
struct EdgeCell {
    int flag;
    int length;
    int facing;
};

// Whether a pixel is solid: its alpha is above 0.  An image without an alpha channel leaves the
// alpha untouched; its pure black pixels are the transparent ones, as in its graphic.  Outside
// the image nothing is solid.
int Opaque(int softImage, int x, int y, int width, int height) {
    if (x < 0 || y < 0 || x >= width || y >= height) return 0;
    int r = 0, g = 0, b = 0, a = -1;
    if (ReadSoftImagePixel(softImage, x, y, &r, &g, &b, &a) != 0) return 0;
    if (a < 0) return (r | g | b) != 0;
    return a > 0;
}

// Texture and position arithmetic of one mesh, in single precision.
struct Emitter {
    Vertex3D* vertices;
    uint16_t* indices;
    int next;  // vertex number of the next quad
    float invTW, invTH, negHalfTW, TH;

    // One vertex from pixel coordinates (x right, y down) and object-space z.
    void Put(int at, float px, float py, float z, Vec3 normal, float u, float v) {
        Vertex3D& out = vertices[next + at];
        out.pos.x = px + negHalfTW;
        out.pos.y = TH - py;
        out.pos.z = z;
        out.norm = normal;
        out.dif = MakeColorU8(255, 255, 255, 255);
        out.spc = out.dif;
        out.u = u;
        out.v = v;
        out.su = 0.0f;
        out.sv = 0.0f;
    }

    // Closes the quad of the four vertices just put: triangles (n, n+1, n+2) and (n+3, n+2, n+1).
    void EndQuad() {
        uint16_t* i = indices + next / kVerticesPerQuad * kIndicesPerQuad;
        const uint16_t n = static_cast<uint16_t>(next);
        i[0] = n;
        i[1] = static_cast<uint16_t>(n + 1);
        i[2] = static_cast<uint16_t>(n + 2);
        i[3] = static_cast<uint16_t>(n + 3);
        i[4] = static_cast<uint16_t>(n + 2);
        i[5] = static_cast<uint16_t>(n + 1);
        next += kVerticesPerQuad;
    }

    // Front and back faces of the pixels x..x1-1, y..y1-1; u and v follow the pixel corners.
    void Rectangle(int x, int y, int x1, int y1) {
        const float fx = static_cast<float>(x), fy = static_cast<float>(y);
        const float fx1 = static_cast<float>(x1), fy1 = static_cast<float>(y1);
        const Vec3 front = {0.0f, 0.0f, -1.0f}, back = {0.0f, 0.0f, 1.0f};
        const float corners[2][4][2] = {{{fx, fy}, {fx1, fy}, {fx, fy1}, {fx1, fy1}},
                                        {{fx1, fy}, {fx, fy}, {fx1, fy1}, {fx, fy1}}};
        for (int side = 0; side < 2; ++side) {
            for (int c = 0; c < 4; ++c) {
                const float px = corners[side][c][0], py = corners[side][c][1];
                Put(c, px, py, side == 0 ? -kHalfDepth : kHalfDepth, side == 0 ? front : back,
                    px * invTW, py * invTH);
            }
            EndQuad();
        }
    }

    // A side face in the plane of pixel row edge r, over pixels x..x1-1.  It samples the middle
    // of the opaque pixel row it borders.
    void RowEdge(int r, int x, int x1, int facing) {
        const float fy = static_cast<float>(r);
        const float a = static_cast<float>(facing ? x : x1), b = static_cast<float>(facing ? x1 : x);
        const Vec3 normal = {0.0f, facing ? 1.0f : -1.0f, 0.0f};
        const float v = (facing ? fy + kTexelCentre : fy - kTexelCentre) * invTH;
        Put(0, a, fy, kHalfDepth, normal, a * invTW, v);
        Put(1, b, fy, kHalfDepth, normal, b * invTW, v);
        Put(2, a, fy, -kHalfDepth, normal, a * invTW, v);
        Put(3, b, fy, -kHalfDepth, normal, b * invTW, v);
        EndQuad();
    }

    // A side face in the plane of pixel column edge k, over pixels y..y1-1.
    void ColumnEdge(int k, int y, int y1, int facing) {
        const float fx = static_cast<float>(k);
        const float a = static_cast<float>(facing ? y1 : y), b = static_cast<float>(facing ? y : y1);
        const Vec3 normal = {facing ? -1.0f : 1.0f, 0.0f, 0.0f};
        const float u = (facing ? fx + kTexelCentre : fx - kTexelCentre) * invTW;
        Put(0, fx, a, kHalfDepth, normal, u, a * invTH);
        Put(1, fx, b, kHalfDepth, normal, u, b * invTH);
        Put(2, fx, a, -kHalfDepth, normal, u, a * invTH);
        Put(3, fx, b, -kHalfDepth, normal, u, b * invTH);
        EndQuad();
    }
};

}  // namespace

int BuildSpriteMesh(SpriteMesh* mesh, const char* fileName) {
    mesh->vertexBuffer = -1;
    mesh->indexBuffer = -1;
    mesh->graphic = -1;

    int soft = -1;
    FaceCell* faces = nullptr;
    EdgeCell* rowEdges = nullptr;
    EdgeCell* columnEdges = nullptr;
    Vertex3D* vertices = nullptr;
    uint16_t* indices = nullptr;
    int W = 0, H = 0, TW = 0, TH = 0;
    long long P = 0, Er = 0, Ec = 0, Q = 0;
    Emitter emit;

    soft = LoadSoftImageFile(fileName);
    if (soft < 0) goto fail;
    mesh->graphic = LoadGraphicFile(fileName, 0);
    if (mesh->graphic < 0) goto fail;
    if (QueryGraphicSize(mesh->graphic, &W, &H) != 0 ||
        QueryGraphicTextureSize(mesh->graphic, &TW, &TH) != 0 || W <= 0 || H <= 0 || TW <= 0 ||
        TH <= 0) {
        goto fail;
    }

    faces = static_cast<FaceCell*>(calloc(static_cast<size_t>(W) * H, sizeof(FaceCell)));
    rowEdges = static_cast<EdgeCell*>(calloc(static_cast<size_t>(H + 1) * W, sizeof(EdgeCell)));
    columnEdges = static_cast<EdgeCell*>(calloc(static_cast<size_t>(W + 1) * H, sizeof(EdgeCell)));
    if (faces == nullptr || rowEdges == nullptr || columnEdges == nullptr) goto fail;

    // Face cells, one per pixel, then merged along rows and then down columns where the runs
    // below start at the same column with the same width.
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            FaceCell& c = faces[y * W + x];
            c.runW = c.runH = 1;
            c.flag = Opaque(soft, x, y, W, H);
            P += c.flag;
        }
    }
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W - 1; ++x) {
            FaceCell& c = faces[y * W + x];
            if (!c.flag) continue;
            for (int x2 = x + 1; x2 < W && faces[y * W + x2].flag; ++x2) {
                ++c.runW;
                faces[y * W + x2].flag = 0;
            }
        }
    }
    for (int y = 0; y < H - 1; ++y) {
        for (int x = 0; x < W; ++x) {
            FaceCell& c = faces[y * W + x];
            if (!c.flag) continue;
            for (int k = 1; y + k < H; ++k) {
                FaceCell& below = faces[(y + k) * W + x];
                if (!below.flag || below.runW != c.runW) break;
                ++c.runH;
                below.flag = 0;
            }
        }
    }

    // Row edges: the edge between pixel rows r - 1 and r exists where exactly one of the two
    // pixels is opaque; runs of the same facing merge along the row.
    for (int r = 0; r <= H; ++r) {
        for (int x = 0; x < W; ++x) {
            EdgeCell& e = rowEdges[r * W + x];
            const int above = Opaque(soft, x, r - 1, W, H);
            const int below = Opaque(soft, x, r, W, H);
            e.length = 1;
            e.flag = above != below;
            e.facing = below;
            Er += e.flag;
        }
        for (int x = 0; x < W - 1; ++x) {
            EdgeCell& e = rowEdges[r * W + x];
            if (!e.flag) continue;
            for (int x2 = x + 1; x2 < W; ++x2) {
                EdgeCell& next = rowEdges[r * W + x2];
                if (!next.flag || next.facing != e.facing) break;
                ++e.length;
                next.flag = 0;
            }
        }
    }
    // Column edges, stored column by column, merged down each column.
    for (int k = 0; k <= W; ++k) {
        for (int y = 0; y < H; ++y) {
            EdgeCell& e = columnEdges[k * H + y];
            const int left = Opaque(soft, k - 1, y, W, H);
            const int right = Opaque(soft, k, y, W, H);
            e.length = 1;
            e.flag = left != right;
            e.facing = right;
            Ec += e.flag;
        }
        for (int y = 0; y < H - 1; ++y) {
            EdgeCell& e = columnEdges[k * H + y];
            if (!e.flag) continue;
            for (int y2 = y + 1; y2 < H; ++y2) {
                EdgeCell& next = columnEdges[k * H + y2];
                if (!next.flag || next.facing != e.facing) break;
                ++e.length;
                next.flag = 0;
            }
        }
    }

    // The buffers keep the unmerged size; what the merge saves stays zero, degenerate triangles
    // that draw nothing.
    Q = Ec + 2 * P + Er;
    if (Q * kVerticesPerQuad > kMaxVertices) {
        // Vertex numbers beyond 16 bits would wrap and tie triangles to the wrong vertices.
        fprintf(stderr, "BuildSpriteMesh: %s needs %lld vertices, more than 16-bit indices reach\n",
                fileName, Q * kVerticesPerQuad);
        goto fail;
    }
    mesh->vertexBuffer = MakeVertexBuffer(static_cast<int>(Q * kVerticesPerQuad), VERTEX_TYPE_STANDARD);
    if (mesh->vertexBuffer < 0) goto fail;
    mesh->indexBuffer = MakeIndexBuffer(static_cast<int>(Q * kIndicesPerQuad), INDEX_TYPE_16);
    if (mesh->indexBuffer < 0) goto fail;
    if (Q > 0) {
        vertices = static_cast<Vertex3D*>(calloc(static_cast<size_t>(Q) * kVerticesPerQuad,
                                                 sizeof(Vertex3D)));
        indices = static_cast<uint16_t*>(calloc(static_cast<size_t>(Q) * kIndicesPerQuad,
                                                sizeof(uint16_t)));
        if (vertices == nullptr || indices == nullptr) goto fail;
    }

    emit.vertices = vertices;
    emit.indices = indices;
    emit.next = 0;
    emit.invTW = 1.0f / static_cast<float>(TW);
    emit.invTH = 1.0f / static_cast<float>(TH);
    emit.negHalfTW = -static_cast<float>(TW) * 0.5f;
    emit.TH = static_cast<float>(TH);
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const FaceCell& c = faces[y * W + x];
            if (c.flag) emit.Rectangle(x, y, x + c.runW, y + c.runH);
        }
    }
    for (int r = 0; r <= H; ++r) {
        for (int x = 0; x < W; ++x) {
            const EdgeCell& e = rowEdges[r * W + x];
            if (e.flag) emit.RowEdge(r, x, x + e.length, e.facing);
        }
    }
    for (int k = 0; k <= W; ++k) {
        for (int y = 0; y < H; ++y) {
            const EdgeCell& e = columnEdges[k * H + y];
            if (e.flag) emit.ColumnEdge(k, y, y + e.length, e.facing);
        }
    }

    if (FillVertexBuffer(0, vertices, static_cast<int>(Q * kVerticesPerQuad), mesh->vertexBuffer) != 0 ||
        FillIndexBuffer(0, indices, static_cast<int>(Q * kIndicesPerQuad), mesh->indexBuffer) != 0) {
        goto fail;
    }
    FreeSoftImage(soft);
    free(faces);
    free(rowEdges);
    free(columnEdges);
    free(vertices);
    free(indices);
    return 0;

fail:
    if (soft >= 0) FreeSoftImage(soft);
    free(faces);
    free(rowEdges);
    free(columnEdges);
    free(vertices);
    free(indices);
    if (mesh->vertexBuffer >= 0) FreeVertexBuffer(mesh->vertexBuffer);
    if (mesh->indexBuffer >= 0) FreeIndexBuffer(mesh->indexBuffer);
    if (mesh->graphic >= 0) FreeGraphic(mesh->graphic, 0);
    return -1;
}

int DrawSpriteMesh(const SpriteMesh* mesh, Vec3 position, float angleY) {
    const Mat4 world = GetProductMatrix(GetRotationYMatrix(angleY),
                                        GetTranslationMatrix(position.x, position.y, position.z));
    SetWorldTransform(&world);
    DrawIndexedPolygons3D(mesh->vertexBuffer, mesh->indexBuffer, mesh->graphic, 1);
    const Mat4 identity = GetIdentityMatrix();
    SetWorldTransform(&identity);
    return 0;
}
