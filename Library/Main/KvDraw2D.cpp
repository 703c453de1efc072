// KvDraw2D.cpp — 2D image drawing (KvDraw2D.h).
//
// Vertices sit half a pixel up and left of the pixel grid (x - 0.5, y - 0.5), so texel centres
// fall on pixel centres and an unscaled image is copied texel for pixel.  A quad that crosses the
// clip rectangle has each corner clamped into it and its texture coordinate moved by the same
// distance in texels, which keeps what remains of the image where it was.

#include "KvDraw2D.h"

#include <math.h>

#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "KvGraphicsBase.h"
#include "KvLibraryState.h"
#include "KvScreen.h"

namespace Kelvra {

namespace {

// The single depth given to every 2D vertex, both in batched quads and in DrawGrid's mesh.
constexpr float kDepth2D = 0.2f;
// Corner order of the two triangles (TL, TR, BL) and (BR, BL, TR); corners are indexed TL, TR,
// BL, BR as in DrawPiece.
constexpr int kQuadCorners[6] = {0, 1, 2, 3, 2, 1};

// A piece has either a 2D or a cube texture; the 2D one wins when set, and otherwise the cube one
// is returned even if it too is null.
DevBaseTexture* PieceTexture(const DrawPiece& d) {
    return d.piece->texture != nullptr ? AsBaseTexture(d.piece->texture)
                                       : AsBaseTexture(d.piece->cubeTexture);
}

// Nonzero transparent and keepAlphaTest turn on their flags, and the graphic's own transparency
// flags are always added.
uint32_t DrawFlags(const GraphicRecord* g, int transparent, int keepAlphaTest) {
    return (transparent ? DrawTransparent : 0u) | (keepAlphaTest ? DrawKeepAlphaTest : 0u) |
           GraphicTransparencyFlags(g);
}

// Where a graphic goes: corner (cx, cy) of the graphic lands on (x + sx cx, y + sy cy).
struct Placement {
    // Screen origin and per-axis scale; a negative scale mirrors that axis.
    float x, y, sx, sy;
};

// Writes six vertices, two triangles, in kQuadCorners order; rhw 1 with the fixed depth makes x
// and y final screen coordinates.
void WriteQuad(BatchVertex1* v, const float pos[4][2], const float uv[4][2], uint32_t diffuse) {
    for (int k = 0; k < 6; ++k) {
        const int c = kQuadCorners[k];
        v[k].x = pos[c][0];
        v[k].y = pos[c][1];
        v[k].z = kDepth2D;
        v[k].rhw = 1.0f;
        v[k].diffuse = diffuse;
        v[k].u = uv[c][0];
        v[k].v = uv[c][1];
    }
}

// Appends every piece of the graphic, placed, to the batch.  clip (left, top, right, bottom)
// null: wholly inside.  The first piece's texture was prepared by the caller.
int AppendPieces(GraphicRecord* g, const Placement& at, const float* clip, uint32_t flags,
                 uint32_t diffuse) {
    for (int i = 0; i < g->drawPieceCount; ++i) {
        const DrawPiece& d = g->pieces[i];
        // A later piece may sit on a different texture, so the draw state is prepared again before
        // its vertices are added.
        if (i > 0) PrepareDrawIfNeeded(PieceTexture(d), flags);
        float pos[4][2], uv[4][2];
        for (int c = 0; c < 4; ++c) {
            // For example, with x = 10 (at.x = 9.5) and sx = 1, a corner at graphic x 32 lands at
            // 41.5.
            pos[c][0] = at.x + at.sx * d.corners[c][0];
            pos[c][1] = at.y + at.sy * d.corners[c][1];
            uv[c][0] = d.uv[c][0];
            uv[c][1] = d.uv[c][1];
        }
        if (clip != nullptr) {
            // The bounds come from corners 0 and 3 (TL and BR), with min and max so that a
            // mirrored placement still gives left below right.
            const float left = fminf(pos[0][0], pos[3][0]), right = fmaxf(pos[0][0], pos[3][0]);
            const float top = fminf(pos[0][1], pos[3][1]), bottom = fmaxf(pos[0][1], pos[3][1]);
            // A piece only touching the clip edge counts as outside and adds no vertices.
            if (right <= clip[0] || left >= clip[2] || bottom <= clip[1] || top >= clip[3]) continue;
            // Texture units per screen pixel: with sx = 2 and a 256-texel texture, du = 1/512, so
            // pulling a corner 10 pixels inwards moves u by 10/512; a negative sx makes du
            // negative, which keeps mirrored pieces consistent.
            const float du = 1.0f / (at.sx * static_cast<float>(d.piece->textureWidth));
            const float dv = 1.0f / (at.sy * static_cast<float>(d.piece->textureHeight));
            for (int c = 0; c < 4; ++c) {
                // Clamps each corner into the clip rectangle, then shifts its coordinate by the
                // distance moved.
                const float x = fminf(fmaxf(pos[c][0], clip[0]), clip[2]);
                const float y = fminf(fmaxf(pos[c][1], clip[1]), clip[3]);
                uv[c][0] += (x - pos[c][0]) * du;
                uv[c][1] += (y - pos[c][1]) * dv;
                pos[c][0] = x;
                pos[c][1] = y;
            }
        }
        // Reserves six vertices of batch format 1 as a triangle list; on failure it returns -1,
        // and pieces already appended stay in the batch.
        auto* v = static_cast<BatchVertex1*>(ReserveBatchVertices(1, PrimitiveTriangleList, 6));
        if (v == nullptr) return -1;
        WriteQuad(v, pos, uv, diffuse);
        CommitBatchVertices(6);
    }
    return 0;
}

// Edges may coincide with the area's edges and still count as inside.
bool Inside(const Rect& r, const Rect& area) {
    return r.left >= area.left && r.top >= area.top && r.right <= area.right &&
           r.bottom <= area.bottom;
}
// Right and bottom are exclusive, so a rectangle that only shares an edge with the area counts as
// outside.
bool Outside(const Rect& r, const Rect& area) {
    return r.right <= area.left || r.left >= area.right || r.bottom <= area.top ||
           r.top >= area.bottom;
}

// Returns -1 when Direct3D is not in use; with an Ex device it also makes sure a scene is open
// before anything is batched.
int BeginDeviceDraw() {
    if (!IsDirect3DInUse()) return -1;
    if (HasDirect3DDeviceEx()) EnsureSceneOpen();
    return 0;
}

// The core of DrawGraphic: the graphic unscaled with its top-left on (x, y), clipped to area.
int DrawUnscaledCore(int x, int y, GraphicRecord* g, int transparent, const Rect& area,
                     uint32_t diffuse, uint32_t extraFlags) {
    if (BeginDeviceDraw() != 0) return -1;
    // Unscaled drawing always keeps the alpha test.
    const uint32_t flags = DrawFlags(g, transparent, 1) | extraFlags;
    const Rect r = {{x, y, x + g->width, y + g->height}};
    // Nothing visible is success (0), and it comes before any texture is prepared.
    if (Outside(r, area)) return 0;
    PrepareDrawIfNeeded(GraphicFirstTexture(g), flags);
    // The half-pixel shift: x = 10 puts the left edge at 9.5.
    const Placement at = {static_cast<float>(x) - 0.5f, static_cast<float>(y) - 0.5f, 1.0f, 1.0f};
    // Fully inside skips the per-corner clamping.
    if (Inside(r, area)) return AppendPieces(g, at, nullptr, flags, diffuse);
    const float clip[4] = {static_cast<float>(area.left), static_cast<float>(area.top),
                           static_cast<float>(area.right), static_cast<float>(area.bottom)};
    return AppendPieces(g, at, clip, flags, diffuse);
}

// The core of DrawGraphicScaled: (x1, y1) and (x2, y2) are where the graphic's top-left and
// bottom-right corners land (reversed corners mirror it).
int DrawScaledCore(float x1, float y1, float x2, float y2, GraphicRecord* g, int transparent,
                   const Rect& area) {
    // A zero width or height is an error, and it is caught before scale factors of zero could make
    // AppendPieces divide by zero.
    if (x2 == x1 || y2 == y1) return -1;
    if (BeginDeviceDraw() != 0) return -1;
    // The alpha test is kept unless the draw mode is bilinear.
    const uint32_t flags =
        DrawFlags(g, transparent, g_DrawSettings.drawMode != DRAW_MODE_BILINEAR);
    const float left = fminf(x1, x2), right = fmaxf(x1, x2);
    const float top = fminf(y1, y2), bottom = fmaxf(y1, y2);
    if (right <= static_cast<float>(area.left) || left >= static_cast<float>(area.right) ||
        bottom <= static_cast<float>(area.top) || top >= static_cast<float>(area.bottom)) {
        return 0;
    }
    PrepareDrawIfNeeded(GraphicFirstTexture(g), flags);
    // For example, x1 = 100, x2 = 36 and a 32-pixel-wide graphic give sx = -2, a mirrored image at
    // double size with its first column starting at 99.5.
    const Placement at = {x1 - 0.5f, y1 - 0.5f, (x2 - x1) / static_cast<float>(g->width),
                          (y2 - y1) / static_cast<float>(g->height)};
    const bool inside = left >= static_cast<float>(area.left) && right <= static_cast<float>(area.right) &&
                        top >= static_cast<float>(area.top) && bottom <= static_cast<float>(area.bottom);
    if (inside) return AppendPieces(g, at, nullptr, flags, g_DrawSettings.diffuse);
    // The clip edges are shifted by the same half pixel as the vertices.
    const float clip[4] = {static_cast<float>(area.left) - 0.5f, static_cast<float>(area.top) - 0.5f,
                           static_cast<float>(area.right) - 0.5f,
                           static_cast<float>(area.bottom) - 0.5f};
    return AppendPieces(g, at, clip, flags, g_DrawSettings.diffuse);
}

// True only when subtract blending is selected, the device lacks it, and Direct3D is in use.
bool SubtractEmulated() {
    return g_DrawSettings.blendMode == BLEND_SUB && !GetGraphicsDeviceCaps()->subtractBlend &&
           IsDirect3DInUse();
}

// The drawn rectangle clipped to the area (what the subtraction inverts).
Rect ClippedTo(int left, int top, int right, int bottom, const Rect& area) {
    // Orders the corners first so that a mirrored draw (left 132, right 100) gives the rectangle
    // 100..132 before clipping.
    Rect r = {{left < right ? left : right, top < bottom ? top : bottom,
               left < right ? right : left, top < bottom ? bottom : top}};
    ClipRect(&r, &area);
    return r;
}

// The common front: an empty area, the idle wait, the handle, the subtraction.
template <typename Core>
int Front(const Rect& area, int graphic, const Rect& drawn, Core core) {
    // An empty area returns 0 before the idle wait and the graphic lookup.
    if (area.left >= area.right || area.top >= area.bottom) return 0;
    WaitWhileIdle();
    GraphicRecord* g = GetGraphicToDraw(graphic);  // a movie graphic comes to its frame first
    // A missing handle is reported through MissingGraphicResult rather than by a fixed code.
    if (g == nullptr) return MissingGraphicResult(graphic);
    if (SubtractEmulated()) {
        const Rect r = ClippedTo(drawn.left, drawn.top, drawn.right, drawn.bottom, area);
        // The emulation brackets the core on the clipped rectangle, and End runs even when the
        // core fails, before its result is returned.
        BeginSubtractEmulation(r);
        const int result = core(g);
        EndSubtractEmulation(r);
        return result;
    }
    return core(g);
}

// The current global drawing area, returned by reference.
const Rect& DrawArea() { return g_DrawState.drawArea; }

int DrawGraphicIn(int x, int y, int graphic, int transparent, const Rect& area) {
    // The size comes from GetGraphic before Front's own lookup; with no graphic the drawn
    // rectangle is empty and Front reports the missing handle.
    const GraphicRecord* g = GetGraphic(graphic);
    const Rect drawn = {{x, y, x + (g != nullptr ? g->width : 0), y + (g != nullptr ? g->height : 0)}};
    return Front(area, graphic, drawn, [&](GraphicRecord* gr) {
        return DrawUnscaledCore(x, y, gr, transparent, area, g_DrawSettings.diffuse, 0);
    });
}

int DrawScaledIn(float x1, float y1, float x2, float y2, int graphic, int transparent,
                 const Rect& area) {
    // The float corners are truncated toward zero.
    const Rect drawn = {{static_cast<int>(x1), static_cast<int>(y1), static_cast<int>(x2),
                         static_cast<int>(y2)}};
    return Front(area, graphic, drawn, [&](GraphicRecord* g) {
        return DrawScaledCore(x1, y1, x2, y2, g, transparent, area);
    });
}

// ---------------------------------------------------------------- four corners

// p: TL, TR, BR, BL.
bool IsParallelogram(const float p[4][2]) {
    // Opposite sides must match within one pixel on each axis: TL (0,0), TR (10,0), BR (10,10), BL
    // (0,10) gives a difference of 0 on every test and passes.
    return fabsf((p[1][0] - p[0][0]) - (p[2][0] - p[3][0])) < 1.0f &&
           fabsf((p[1][1] - p[0][1]) - (p[2][1] - p[3][1])) < 1.0f &&
           fabsf((p[3][0] - p[0][0]) - (p[2][0] - p[1][0])) < 1.0f &&
           fabsf((p[3][1] - p[0][1]) - (p[2][1] - p[1][1])) < 1.0f;
}

// Bilinear position inside the four points (TL, TR, BR, BL) at (s, t) in 0..1.
void Bilinear(const float p[4][2], float s, float t, float out[2]) {
    for (int k = 0; k < 2; ++k) {
        // Interpolates the top and bottom edges at s, then between them at t; s = t = 0.5 gives
        // the centre of the four points.
        const float top = p[0][k] + (p[1][k] - p[0][k]) * s;
        const float bottom = p[3][k] + (p[2][k] - p[3][k]) * s;
        out[k] = top + (bottom - top) * t;
    }
}

// An 8 by 8 vertex mesh: 64 vertices and 49 cells, or 98 visible triangles.
constexpr int kGrid = 8;

int DrawGrid(const float p[4][2], const float u[2], const float v[2], DevBaseTexture* texture,
             uint32_t flags) {
    // Queued quads are flushed first, so they land before this direct draw.
    FlushBatch();
    // Prepared unconditionally, since the flush and the direct draw bypass the batch's tracking.
    PrepareDraw(texture, flags);
    // Pulled inwards by 0.1 % on sides that do not lie on the texture's border.
    float u0 = u[0], u1 = u[1], v0 = v[0], v1 = v[1];
    const float du = (u1 - u0) * 0.001f, dv = (v1 - v0) * 0.001f;
    // Sides at 0 or 1 stay put; u from 0.25 to 0.5 gives du = 0.00025, so u0 becomes 0.25025 and
    // u1 becomes 0.49975.
    if (u0 >= 0.000001f) u0 += du;
    if (u1 <= 0.99999f) u1 -= du;
    if (v0 >= 0.000001f) v0 += dv;
    if (v1 <= 0.99999f) v1 -= dv;
    BatchVertex1 vertices[kGrid * kGrid];
    for (int r = 0; r < kGrid; ++r) {
        const float t = static_cast<float>(r) / (kGrid - 1);
        float from[2], to[2];
        for (int k = 0; k < 2; ++k) {
            // Points at fraction t down the left edge (TL to BL) and the right edge (TR to BR);
            // each row then runs between them.
            from[k] = p[0][k] + (p[3][k] - p[0][k]) * t;
            to[k] = p[1][k] + (p[2][k] - p[1][k]) * t;
        }
        for (int c = 0; c < kGrid; ++c) {
            const float s = static_cast<float>(c) / (kGrid - 1);
            BatchVertex1& vx = vertices[r * kGrid + c];
            vx.x = from[0] + (to[0] - from[0]) * s - 0.5f;
            vx.y = from[1] + (to[1] - from[1]) * s - 0.5f;
            vx.z = kDepth2D;
            vx.rhw = 1.0f;
            vx.diffuse = g_DrawSettings.diffuse;
            vx.u = u0 + (u1 - u0) * s;
            vx.v = v0 + (v1 - v0) * t;
            // The second coordinate pair is zeroed, since the vertex format carries it.
            vx.u2 = vx.v2 = 0.0f;
        }
    }
    // One strip snaking over the rows: each row pair starts on the last index of the one before.
    uint16_t indices[(kGrid - 1) * 2 * kGrid];
    int n = 0;
    for (int r = 0; r < kGrid - 1; ++r) {
        for (int k = 0; k < kGrid; ++k) {
            // Odd row pairs run right to left; each turn repeats one index, which adds two
            // degenerate triangles, so 112 indices give 110 strip triangles: 98 visible and 12
            // degenerate.
            const int c = (r % 2 == 0) ? k : kGrid - 1 - k;
            indices[n++] = static_cast<uint16_t>(r * kGrid + c);
            indices[n++] = static_cast<uint16_t>((r + 1) * kGrid + c);
        }
    }
    EnsureSceneOpen();
    SetDeviceFvf(kBatchFvf[1]);
    // For a strip, n indices draw n - 2 triangles.
    DevDrawIndexedPrimitiveUP(PrimitiveTriangleStrip, 0, kGrid * kGrid, static_cast<uint32_t>(n - 2),
                              indices, FmtIndex16, vertices, static_cast<uint32_t>(kBatchStride[1]));
    // Direct3D 9 clears stream 0 after a user-pointer draw, so cached stream bindings are dropped.
    ForgetStreamBindings();
    return 0;
}

int DrawQuadCore(const float corners[4][2], GraphicRecord* g, int transparent) {
    if (BeginDeviceDraw() != 0) return -1;
    // The alpha test is always kept, as in the unscaled draw.
    const uint32_t flags = DrawFlags(g, transparent, 1);
    for (int i = 0; i < g->drawPieceCount; ++i) {
        const DrawPiece& d = g->pieces[i];
        // The piece's corners inside the four points, TL, TR, BR, BL.
        const float s0 = static_cast<float>(d.x) / static_cast<float>(g->width);
        const float s1 = static_cast<float>(d.x + d.width) / static_cast<float>(g->width);
        const float t0 = static_cast<float>(d.y) / static_cast<float>(g->height);
        const float t1 = static_cast<float>(d.y + d.height) / static_cast<float>(g->height);
        float p[4][2];
        Bilinear(corners, s0, t0, p[0]);
        Bilinear(corners, s1, t0, p[1]);
        Bilinear(corners, s1, t1, p[2]);
        Bilinear(corners, s0, t1, p[3]);
        // Uses the texture extent from the TL and BR corners.
        const float u[2] = {d.uv[0][0], d.uv[3][0]};
        const float v[2] = {d.uv[0][1], d.uv[3][1]};
        // Two triangles would bend the texture across a non-parallelogram, so the piece goes
        // through the finer mesh instead.
        if (!IsParallelogram(p)) {
            DrawGrid(p, u, v, PieceTexture(d), flags);
            continue;
        }
        PrepareDrawIfNeeded(PieceTexture(d), flags);
        // A sixteenth-texel inset: with 256 texels, tu ≈ 0.000244.
        const float tu = 0.0625f / static_cast<float>(d.piece->textureWidth);
        const float tv = 0.0625f / static_cast<float>(d.piece->textureHeight);
        // DrawPiece corner order: TL, TR, BL, BR.
        const float pos[4][2] = {{p[0][0] - 0.5f, p[0][1] - 0.5f}, {p[1][0] - 0.5f, p[1][1] - 0.5f},
                                 {p[3][0] - 0.5f, p[3][1] - 0.5f}, {p[2][0] - 0.5f, p[2][1] - 0.5f}};
        const float uv[4][2] = {{u[0] + tu, v[0] + tv}, {u[1] - tu, v[0] + tv},
                                {u[0] + tu, v[1] - tv}, {u[1] - tu, v[1] - tv}};
        // Returns -1 on failure; earlier pieces stay batched.
        auto* out = static_cast<BatchVertex1*>(ReserveBatchVertices(1, PrimitiveTriangleList, 6));
        if (out == nullptr) return -1;
        WriteQuad(out, pos, uv, g_DrawSettings.diffuse);
        CommitBatchVertices(6);
    }
    return 0;
}

}  // namespace

// Places the whole graphic at (x - sx, y - sy) and clips it to the destination rectangle, so x =
// 100, sx = 20, w = 30 puts it at 80 and shows columns 20 to 49; the record is used directly, with
// no idle wait or subtraction emulation.
int DrawGraphicRectTinted(int x, int y, int sx, int sy, int w, int h, GraphicRecord* g,
                          int transparent, uint32_t diffuse, uint32_t extraFlags) {
    Rect area = {{x, y, x + w, y + h}};
    ClipRect(&area, &g_DrawState.drawArea);
    if (area.left >= area.right || area.top >= area.bottom) return 0;
    return DrawUnscaledCore(x - sx, y - sy, g, transparent, area, diffuse, extraFlags);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int DrawGraphic(int x, int y, int graphic, int transparent) {
    // Clipped to the current drawing area.
    return DrawGraphicIn(x, y, graphic, transparent, DrawArea());
}

extern "C" int DrawGraphicScaled(int x1, int y1, int x2, int y2, int graphic, int transparent) {
    return DrawScaledIn(static_cast<float>(x1), static_cast<float>(y1), static_cast<float>(x2),
                        static_cast<float>(y2), graphic, transparent, DrawArea());
}

extern "C" int DrawGraphicMirrored(int x, int y, int graphic, int transparent) {
    const GraphicRecord* g = GetGraphic(graphic);
    // A missing graphic counts as success while the drawing area is empty.
    if (g == nullptr) return g_DrawState.drawAreaEmpty ? 0 : MissingGraphicResult(graphic);
    // Swapping the x corners gives a scale of -1, a left-right mirror at the same place.
    return DrawGraphicScaled(x + g->width, y, x, y + g->height, graphic, transparent);
}

extern "C" int DrawRectGraphic(int x, int y, int sx, int sy, int w, int h, int graphic,
                               int transparent, int mirror) {
    // A zero or negative size is an error; after clipping, an empty area returns 0 from Front.
    if (w <= 0 || h <= 0) return -1;
    Rect area = {{x, y, x + w, y + h}};
    ClipRect(&area, &g_DrawState.drawArea);
    if (!mirror) return DrawGraphicIn(x - sx, y - sy, graphic, transparent, area);
    const GraphicRecord* g = GetGraphic(graphic);
    if (g == nullptr) return MissingGraphicResult(graphic);
    // Chosen so that source column sx lands on the right edge x + w: with x = 100, w = 30, sx = 20
    // and width 64, left is 86, column 20 falls at 130 and column 49 at 101.
    const int left = x + sx + w - g->width;
    return DrawScaledIn(static_cast<float>(left + g->width), static_cast<float>(y - sy),
                        static_cast<float>(left), static_cast<float>(y - sy + g->height), graphic,
                        transparent, area);
}

extern "C" int DrawRectGraphicScaled(float x1, float y1, float x2, float y2, int sx, int sy,
                                     int w, int h, int graphic, int transparent) {
    if (w <= 0 || h <= 0) return -1;
    // An empty drawing area returns 0 before the temporary sub-graphic is made.
    if (g_DrawState.drawAreaEmpty) return 0;
    if (GetGraphic(graphic) == nullptr) return MissingGraphicResult(graphic);
    const int sub = MakeSubGraphic(sx, sy, w, h, graphic);
    if (sub < 0) return -1;
    // The temporary sub-graphic is freed whatever the draw returns, and the result is folded to -1
    // or 0.
    const int result = DrawScaledIn(x1, y1, x2, y2, sub, transparent, DrawArea());
    FreeGraphic(sub, 0);
    return result < 0 ? -1 : 0;
}

extern "C" int DrawGraphicQuad(float x1, float y1, float x2, float y2, float x3, float y3,
                               float x4, float y4, int graphic, int transparent) {
    // Corner order TL, TR, BR, BL, as Bilinear expects.
    const float corners[4][2] = {{x1, y1}, {x2, y2}, {x3, y3}, {x4, y4}};
    const float left = fminf(fminf(x1, x2), fminf(x3, x4));
    const float right = fmaxf(fmaxf(x1, x2), fmaxf(x3, x4));
    const float top = fminf(fminf(y1, y2), fminf(y3, y4));
    const float bottom = fmaxf(fmaxf(y1, y2), fmaxf(y3, y4));
    // Floor and ceiling give a whole-pixel rectangle enclosing every corner.
    const Rect drawn = {{static_cast<int>(floorf(left)), static_cast<int>(floorf(top)),
                         static_cast<int>(ceilf(right)), static_cast<int>(ceilf(bottom))}};
    return Front(DrawArea(), graphic, drawn, [&](GraphicRecord* g) {
        // The visibility test runs inside the core, after the idle wait and the lookup.
        if (Outside(drawn, DrawArea())) return 0;
        return DrawQuadCore(corners, g, transparent);
    });
}

extern "C" int MakeSubGraphic(int sx, int sy, int w, int h, int source) {
    const GraphicRecord* src = GetGraphic(source);
    // Only the origin is checked against the source's size; w and h are checked only to be
    // positive.
    if (src == nullptr || src->set == nullptr || sx < 0 || sy < 0 || sx >= src->width ||
        sy >= src->height || w <= 0 || h <= 0) {
        return -1;
    }
    const int handle = IssueHandle(KindGraphic, -1);
    if (handle == -1) return -1;
    // On failure the new handle is released, and -1 is returned.
    if (AttachSubGraphic(handle, source, sx, sy, w, h) != 0) {
        ReleaseHandle(handle);
        return -1;
    }
    return handle;
}
