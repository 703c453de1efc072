// TextBench.cpp — frames per second of text and sprites drawn through the library against a bare
// Direct3D 9 batcher of this program's own drawing the same quads on the same device, and the
// time the first frame of 500 distinct kanji takes (the glyph cache's fill cost).
//
//   frame:  2,000 glyphs of an edged font (kana, kanji and ASCII mixed; an edge and a body quad
//           each) through DrawStringWithFont, and 10,000 32 x 32 sprites through DrawGraphic;
//           the bare half writes the same quads (read from the font's cache after the library
//           drew them once) into a buffer and draws them with DrawPrimitiveUP, as a hand-written
//           batcher does.
//
//   text_bench [SECONDS_PER_BLOCK] [BLOCKS]      (default 0.3 s, 12 blocks of each half)
//
// The halves alternate in short blocks so that both see the same load of a shared machine.

#include <windows.h>

#include <d3d9.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include "DeviceBench.h"
#include "Kelvra.h"
#include "KvDeviceState.h"
#include "KvFont.h"
#include "KvGraphics.h"
#include "KvString.h"

using namespace Kelvra;
using namespace KvBench;

namespace {

constexpr int kSprites = 10000;
constexpr int kLines = 25;
constexpr int kGlyphsPerLine = 80;

struct Quad {
    float x, y, u0, v0, u1, v1;
    uint32_t diffuse;
    int texture;  // 0 glyph cache, 1 sprite
};

IDirect3DDevice9* g_Device = nullptr;
HWND g_Window = nullptr;
int g_Sprite = -1;
int g_Font = -1;
std::vector<std::string> g_Lines;
std::vector<Quad> g_Quads;

// Writes a 32 x 32 image file (an 18-byte header, then 4 bytes per pixel whose colour varies with
// x and y) for LoadGraphicFile to read; false if opening or closing the file fails.
bool WriteSprite(const char* path) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return false;
    unsigned char h[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 32, 0, 32, 0x28};
    fwrite(h, 1, sizeof(h), f);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // With x and y below 32, x * 8 reaches at most 248 and 255 - x * 4 at least 131, so no
            // byte wraps; the fourth byte is 255 for every pixel.
            const unsigned char p[4] = {static_cast<unsigned char>(x * 8), static_cast<unsigned char>(y * 8),
                                        static_cast<unsigned char>(255 - x * 4), 255};
            fwrite(p, 1, 4, f);
        }
    }
    return fclose(f) == 0;
}

// Lines of 80 characters cycling through kana, kanji and ASCII (Shift-JIS).
void MakeLines() {
    const char* pieces[] = {"あいうえお", "カキクケコ", "漢字表示", "速度計測", "ABCDEFG", "0123456789",
                            "さしすせそ", "東京大阪", "xyz", "名古屋市"};
    // p carries across lines, so each line picks up the cycle of pieces where the previous one
    // stopped.
    int p = 0;
    for (int line = 0; line < kLines; ++line) {
        std::string s;
        int glyphs = 0;
        // A piece is cut mid-way once the line holds 80 glyphs; its rest is dropped and the next
        // line starts with the next piece.
        while (glyphs < kGlyphsPerLine) {
            const std::string piece = pieces[p++ % 10];
            for (size_t i = 0; i < piece.size() && glyphs < kGlyphsPerLine;) {
                // glyphs counts characters, not bytes: a lead byte makes a two-byte character, so
                // a line with wide characters is longer than 80 bytes.
                const bool wide = IsLeadByte(static_cast<unsigned char>(piece[i]), 1);
                s += piece.substr(i, wide ? 2 : 1);
                i += wide ? 2 : 1;
                ++glyphs;
            }
        }
        g_Lines.push_back(s);
    }
}

// These positions keep a 32-pixel sprite inside 800 x 600 (767 + 32 = 799). For example, sprite 30
// lands at (1110 % 768, 1590 % 568) = (342, 454).
int SpriteX(int q) { return (q * 37) % 768; }
int SpriteY(int q) { return (q * 53) % 568; }

// Sprites are drawn before text, so BuildBareQuads lists its quads in that order. Each string is
// drawn white with a black edge.
void LibraryFrame() {
    ClearTarget(nullptr);
    for (int q = 0; q < kSprites; ++q) DrawGraphic(SpriteX(q), SpriteY(q), g_Sprite, 1);
    for (int line = 0; line < kLines; ++line) {
        DrawStringWithFont(0, line * 22, g_Lines[line].c_str(), PackColor(255, 255, 255), g_Font,
                           PackColor(0, 0, 0));
    }
    PresentFrame();
    PumpMessages();
}

// The quads the library draws, laid out from the font's cache as the text drawing places them.
void BuildBareQuads() {
    // Sprite quads span the whole texture, (0,0) to (1,1), in white. They come first, as in
    // LibraryFrame.
    for (int q = 0; q < kSprites; ++q) {
        g_Quads.push_back({static_cast<float>(SpriteX(q)), static_cast<float>(SpriteY(q)), 0, 0, 1, 1,
                           0xFFFFFFFFu, 1});
    }
    const FontRecord* f = GetFont(g_Font);
    const float tw = static_cast<float>(2 * f->textureWidth), th = static_cast<float>(f->textureHeight);
    for (int line = 0; line < kLines; ++line) {
        const auto* text = reinterpret_cast<const unsigned char*>(g_Lines[line].c_str());
        const int length = static_cast<int>(g_Lines[line].size());
        int pen = 0;
        for (int at = 0; at < length;) {
            uint16_t code;
            // NextCharacter returns the bytes it consumed. at moves on before the glyph check, so
            // a character with no cached glyph is skipped without moving the pen.
            at += NextCharacter(text, at, length, f->charSetIndex, &code);
            const GlyphRecord* g = f->codes[code].glyph;
            if (g == nullptr) continue;
            // A zero-width glyph adds no quads but still advances the pen.
            if (g->width > 0) {
                // Cells run column by column: cell / cellsPerColumn gives the column and the
                // remainder the row, both scaled by cellWidth plus 1. For example, with 16 cells
                // per column and cellWidth 20, cell 35 sits at (41, 61).
                const float sx = static_cast<float>((g->cell / f->cellsPerColumn) * f->cellWidth + 1);
                const float sy = static_cast<float>((g->cell % f->cellsPerColumn) * f->cellWidth + 1);
                const float x = static_cast<float>(pen + g->xOffset);
                const float y = static_cast<float>(line * 22 - f->baselineShift / 2 + g->yOffset);
                const float w = g->width, h = g->height;
                const float ex = sx + static_cast<float>(f->textureWidth);
                // The black edge quad is pushed before the white body quad so the body is drawn
                // over it.
                g_Quads.push_back({x, y, ex / tw, sy / th, (ex + w) / tw, (sy + h) / th, 0xFF000000u, 0});
                g_Quads.push_back({x, y, sx / tw, sy / th, (sx + w) / tw, (sy + h) / th, 0xFFFFFFFFu, 0});
            }
            pen += g->advance + f->spacing;
        }
    }
}

// One batch of vertices, refilled from the start after every flush.
std::vector<BatchVertex1> g_Buffer(kBatchCapacity[1]);

// Fixed-function setup for the bare half. Colour is texture times diffuse, and alpha comes from
// the texture alone. Instead of blending, an alpha test passes texels above 16. Sampling is
// point-filtered and vertices are pre-transformed.
void BareStates(IDirect3DBaseTexture9* texture) {
    IDirect3DDevice9* d = g_Device;
    d->SetVertexShader(nullptr);
    d->SetPixelShader(nullptr);
    d->SetRenderState(D3DRS_LIGHTING, FALSE);
    d->SetRenderState(D3DRS_ZENABLE, FALSE);
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, FALSE);
    d->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    d->SetRenderState(D3DRS_ALPHAREF, 16);
    d->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    d->SetSamplerState(0, D3DSAMP_MINFILTER, D3DTEXF_POINT);
    d->SetSamplerState(0, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
    d->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX2);
    d->SetTexture(0, texture);
}

void BareFrame(IDirect3DSwapChain9* chain, IDirect3DBaseTexture9* glyphs, IDirect3DBaseTexture9* sprite) {
    IDirect3DDevice9* d = g_Device;
    d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00808080, 1.0f, 0);
    d->BeginScene();
    // bound starts at 1 to match the sprite texture set just below, since g_Quads begins with
    // sprites.
    int count = 0, bound = 1;
    d->SetTexture(0, sprite);
    for (const Quad& q : g_Quads) {
        // The batch is flushed on a texture change or when six more vertices would reach the
        // capacity, so the buffer never overflows. count stays a multiple of 6, and count / 3 is
        // the triangle count, two per quad.
        if (q.texture != bound || count + 6 >= kBatchCapacity[1]) {
            if (count > 0) d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, count / 3, g_Buffer.data(), sizeof(BatchVertex1));
            count = 0;
            if (q.texture != bound) {
                bound = q.texture;
                d->SetTexture(0, bound ? sprite : glyphs);
            }
        }
        BatchVertex1* v = &g_Buffer[count];
        float x1, y1;
        if (q.texture) {
            x1 = q.x + 32;
            y1 = q.y + 32;
        } else {
            const FontRecord* f = GetFont(g_Font);
            // The glyph's pixel size comes back from its texture span times the divisors
            // BuildBareQuads used. For example, u1 - u0 = w / tw gives w.
            x1 = q.x + (q.u1 - q.u0) * static_cast<float>(2 * f->textureWidth);
            y1 = q.y + (q.v1 - q.v0) * static_cast<float>(f->textureHeight);
        }
        // Two triangles per quad, sharing the corners at (x1, y) and (x, y1).
        const float corner[6][4] = {{q.x, q.y, q.u0, q.v0}, {x1, q.y, q.u1, q.v0}, {q.x, y1, q.u0, q.v1},
                                    {x1, y1, q.u1, q.v1},   {q.x, y1, q.u0, q.v1}, {x1, q.y, q.u1, q.v0}};
        for (int k = 0; k < 6; ++k) {
            // The half-pixel shift lines texel centres up with pixel centres for Direct3D 9
            // pre-transformed vertices.
            v[k].x = corner[k][0] - 0.5f;
            v[k].y = corner[k][1] - 0.5f;
            v[k].z = 0.2f;
            v[k].rhw = 1.0f;
            v[k].diffuse = q.diffuse;
            v[k].u = corner[k][2];
            v[k].v = corner[k][3];
        }
        count += 6;
    }
    if (count > 0) d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, count / 3, g_Buffer.data(), sizeof(BatchVertex1));
    d->EndScene();
    const RECT whole = {0, 0, 800, 600};
    chain->Present(&whole, &whole, g_Window, nullptr, 0);
    MSG msg;
    // Messages are drained each frame, as LibraryFrame does through PumpMessages.
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

// The first frame that draws 500 distinct kanji with a fresh edged font, in milliseconds.
double FillCost(int distinct) {
    // A new font each call starts with an empty glyph cache, so the timed frame pays for filling
    // it.
    const int font = CreateFontToHandle(nullptr, 16, -1, FONT_EDGE, -1, -1, 0, -1);
    std::vector<std::string> lines;
    int made = 0;
    std::string line;
    // Skipping trail 0x7F leaves 188 pairs per lead byte. So 500 characters use leads 0x89 and
    // 0x8A fully plus 124 pairs of 0x8B. At 25 characters a line, that makes 20 lines.
    for (int lead = 0x89; lead <= 0x9F && made < distinct; ++lead) {
        for (int trail = 0x40; trail <= 0xFC && made < distinct; ++trail) {
            if (trail == 0x7F) continue;
            line += static_cast<char>(lead);
            line += static_cast<char>(trail);
            if (++made % 25 == 0) {
                lines.push_back(line);
                line.clear();
            }
        }
    }
    if (!line.empty()) lines.push_back(line);
    // Only the clear, the drawing and the present are timed; pumping messages and deleting the
    // font are not.
    const double start = Seconds();
    ClearTarget(nullptr);
    for (size_t i = 0; i < lines.size(); ++i) {
        DrawStringWithFont(0, static_cast<int>(i) * 20, lines[i].c_str(), PackColor(255, 255, 255), font, 0);
    }
    PresentFrame();
    const double ms = (Seconds() - start) * 1000.0;
    PumpMessages();
    DeleteFontToHandle(font);
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    const int blocks = argc > 2 ? atoi(argv[2]) : 12;
    g_Window = StartBenchWindow();
    if (g_Window == nullptr) return 1;
    g_Font = CreateFontToHandle(nullptr, 16, -1, FONT_EDGE, -1, -1, 0, -1);
    // The short-circuit order loads the sprite only if writing it succeeded; g_Font is checked
    // last.
    if (!WriteSprite("sprite.tga") || (g_Sprite = LoadGraphicFile("sprite.tga", 0)) < 0 || g_Font < 0) {
        fprintf(stderr, "text_bench: could not make the sprite or the font\n");
        EndLibrary();
        return 1;
    }
    MakeLines();
    // BuildBareQuads reads glyphs from the cache this frame fills; before it, codes would have no
    // glyph and be skipped.
    LibraryFrame();  // fills the cache
    BuildBareQuads();
    g_Device = static_cast<IDirect3DDevice9*>(DeviceNativeInterface());
    // The bare half draws glyphs from the first texture of the font's body graphic, the same cache
    // the library draws from.
    auto* glyphs = reinterpret_cast<IDirect3DBaseTexture9*>(GraphicFirstTexture(GetGraphic(GetFont(g_Font)->bodyGraphic)));
    auto* sprite = reinterpret_cast<IDirect3DBaseTexture9*>(GraphicFirstTexture(GetGraphic(g_Sprite)));

    // Compare gets the library frame, the bare frame bound to both textures, and the bare state
    // setup with the sprite texture bound, plus the block length and count.
    const Result r = Compare(
        g_Device, LibraryFrame, [&](IDirect3DSwapChain9* chain) { BareFrame(chain, glyphs, sprite); },
        [&] { BareStates(sprite); }, seconds, blocks);
    const double libraryFps = r.LibraryFps(), bareFps = r.BareFps();
    // The glyph quad count is every quad minus the sprites: 4,000 when all 2,000 glyphs have
    // width.
    printf("text benchmark: %d glyphs (edged, %d quads) and %d sprites a frame; blocks of %.2f s, %d "
           "of each half\n",
           kLines * kGlyphsPerLine, static_cast<int>(g_Quads.size()) - kSprites, kSprites, seconds, blocks);
    printf("%-12s %12s %12s %8s\n", "", "library fps", "bare fps", "ratio");
    printf("%-12s %12.2f %12.2f %8.3f   (%ld and %ld frames)\n", "frame", libraryFps, bareFps,
           libraryFps / bareFps, r.libraryFrames, r.bareFrames);
    std::vector<double> fills;
    // Five runs are sorted, so index 2 is the median and index 0 the best.
    for (int i = 0; i < 5; ++i) fills.push_back(FillCost(500));
    std::sort(fills.begin(), fills.end());
    // The capacity printed is that of g_Font; each FillCost font is created with the same
    // arguments.
    printf("first frame of 500 distinct kanji, fresh edged 16-pixel font (%d cells): median %.1f ms, "
           "best %.1f ms\n",
           GetFont(g_Font)->capacity, fills[2], fills[0]);
    std::vector<double> small;
    for (int i = 0; i < 5; ++i) small.push_back(FillCost(200));
    std::sort(small.begin(), small.end());
    printf("first frame of 200 distinct kanji (no eviction): median %.1f ms, best %.1f ms\n", small[2],
           small[0]);
    EndLibrary();
    return 0;
}
