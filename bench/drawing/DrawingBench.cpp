// DrawingBench.cpp — frames per second of the library's drawing path against a bare Direct3D 9
// program of our own making the same device calls, in one run on the library's device and
// window, phase after phase alternating.
//
//   mesh wall: N x N copies of one mesh (256 textured, lit, depth-tested quads) with
//              SetWorldTransform + DrawIndexedPolygons3D per copy, N = 5, 20, 50; the bare half
//              draws the same buffers and texture with the same states, SetTransform +
//              DrawIndexedPrimitive per copy.
//   sample:    the sample program's scene: its N x N wall (N = 5, 20, 50) of the sprite mesh made
//              from its picture, seen from where the sample starts, drawn by the sample's own
//              frame (DrawSampleScene); the bare half draws the same buffers and texture with
//              the sample's camera.
//   quads:     10,000 screen-space 32 x 32 quads per frame through the vertex batch; the bare half
//              writes the same vertices into a buffer of the batch's size and draws it with
//              DrawPrimitiveUP whenever it is full.
// Both halves clear, present and pump window messages with the same calls, so the ratio is the
// cost of the library's own work around them.
//
//   drawing_bench [SECONDS_PER_BLOCK] [BLOCKS]      (default 0.3 s, 12 blocks of each half)
//
// The halves run in short blocks, alternating, so that both see the same load of a shared
// machine.  Prints the frames per second of each half and their ratio (library / bare).

#include <windows.h>

#include <d3d9.h>
#include <stdio.h>
#include <stdlib.h>

#include <vector>

#include "DeviceBench.h"
#include "Kelvra.h"
#include "KvBuffers.h"
#include "KvCamera.h"
#include "KvDeviceState.h"
#include "KvDrawState.h"
#include "KvGraphics.h"
#include "SampleScene.h"
#include "SpriteMesh.h"

using namespace Kelvra;
using namespace KvBench;

namespace {

constexpr int kGrid = 16;  // kGrid x kGrid quads per mesh
constexpr int kQuadsPerFrame = 10000;

struct Scene {
    int graphic = -1, vb = -1, ib = -1;
    IDirect3DDevice9* device = nullptr;
    IDirect3DTexture9* texture = nullptr;
    IDirect3DVertexBuffer9* vertices = nullptr;
    IDirect3DIndexBuffer9* indices = nullptr;
    int vertexCount = 0, primitiveCount = 0;
};
Scene g_Scene;
Scene g_Sprite;  // the sample's mesh
SpriteMesh g_SpriteMesh;

// The device objects behind a mesh's handles.
bool FindDeviceObjects(Scene* s) {
    s->device = static_cast<IDirect3DDevice9*>(DeviceNativeInterface());
    s->texture = reinterpret_cast<IDirect3DTexture9*>(GraphicFirstTexture(GetGraphic(s->graphic)));
    BufferRecord* vb = GetBuffer(s->vb, KindVertexBuffer);
    BufferRecord* ib = GetBuffer(s->ib, KindIndexBuffer);
    if (vb == nullptr || ib == nullptr) return false;
    s->vertices = reinterpret_cast<IDirect3DVertexBuffer9*>(vb->vertexBuffer);
    s->indices = reinterpret_cast<IDirect3DIndexBuffer9*>(ib->indexBuffer);
    s->vertexCount = vb->count;
    s->primitiveCount = ib->count / 3;
    return s->device != nullptr && s->texture != nullptr && s->vertices != nullptr &&
           s->indices != nullptr;
}

bool WriteTexture(const char* path) {
    FILE* f = fopen(path, "wb");
    if (f == nullptr) return false;
    unsigned char h[18] = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32, 0, 32, 0, 32, 0x28};
    fwrite(h, 1, sizeof(h), f);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            const unsigned char p[4] = {static_cast<unsigned char>(x * 8),
                                        static_cast<unsigned char>(y * 8),
                                        static_cast<unsigned char>(255 - x * 4), 255};
            fwrite(p, 1, 4, f);
        }
    }
    return fclose(f) == 0;
}

bool BuildScene() {
    if (!WriteTexture("bench.tga")) return false;
    g_Scene.graphic = LoadGraphicFile("bench.tga", 0);
    if (g_Scene.graphic < 0) return false;
    std::vector<Vertex3D> v;
    std::vector<uint16_t> idx;
    const ColorU8 white = MakeColorU8(255, 255, 255, 255), black = MakeColorU8(0, 0, 0, 0);
    for (int qy = 0; qy < kGrid; ++qy) {
        for (int qx = 0; qx < kGrid; ++qx) {
            const float x0 = qx * 2.0f - kGrid, y0 = qy * 2.0f - kGrid;
            const uint16_t base = static_cast<uint16_t>(v.size());
            const float corners[4][2] = {{0, 0}, {1.8f, 0}, {0, 1.8f}, {1.8f, 1.8f}};
            for (const auto& c : corners) {
                Vertex3D vertex = {{x0 + c[0], y0 + c[1], 0.0f}, {0.0f, 0.0f, -1.0f}, white, black,
                                   c[0] / 1.8f, 1.0f - c[1] / 1.8f, 0.0f, 0.0f};
                v.push_back(vertex);
            }
            const uint16_t quad[6] = {base, static_cast<uint16_t>(base + 1),
                                      static_cast<uint16_t>(base + 2),
                                      static_cast<uint16_t>(base + 3),
                                      static_cast<uint16_t>(base + 2),
                                      static_cast<uint16_t>(base + 1)};
            idx.insert(idx.end(), quad, quad + 6);
        }
    }
    g_Scene.vb = MakeVertexBuffer(static_cast<int>(v.size()), VERTEX_TYPE_STANDARD);
    g_Scene.ib = MakeIndexBuffer(static_cast<int>(idx.size()), INDEX_TYPE_16);
    if (g_Scene.vb < 0 || g_Scene.ib < 0) return false;
    FillVertexBuffer(0, v.data(), static_cast<int>(v.size()), g_Scene.vb);
    FillIndexBuffer(0, idx.data(), static_cast<int>(idx.size()), g_Scene.ib);
    if (!FindDeviceObjects(&g_Scene)) return false;
    if (BuildSpriteMesh(&g_SpriteMesh, "32x32Test.png") != 0) return false;
    g_Sprite.graphic = g_SpriteMesh.graphic;
    g_Sprite.vb = g_SpriteMesh.vertexBuffer;
    g_Sprite.ib = g_SpriteMesh.indexBuffer;
    return FindDeviceObjects(&g_Sprite);
}

float CameraDistance(int n) { return 36.0f * n + 60.0f; }

Mat4 CopyMatrix(int n, int i, int j) {
    const float offset = (n - 1) * 40 * 0.5f;
    return GetTranslationMatrix(j * 40 - offset, i * 40 - offset, 0);
}

// The bare half makes the system calls the library's frame makes around the drawing: the
// message pump's three looks for a message (any, the thread's own, the window's) and a present
// of the whole screen into the window.
HWND g_Window = nullptr;

void PumpBare() {
    MSG msg;
    for (int handled = 0; handled < 5; ++handled) {
        if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE) &&
            !PeekMessageA(&msg, reinterpret_cast<HWND>(-1), 0, 0, PM_REMOVE) &&
            !PeekMessageA(&msg, g_Window, 0, 0, PM_REMOVE)) {
            return;
        }
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
}

void PresentBare(IDirect3DSwapChain9* chain) {
    const RECT whole = {0, 0, 800, 600};
    chain->Present(&whole, &whole, g_Window, nullptr, 0);
}

// ---------------------------------------------------------------- the mesh wall

void LibraryMeshFrame(int n) {
    ClearTarget(nullptr);
    PlaceCameraLookAt(Vec3{0, 0, -CameraDistance(n)}, Vec3{0, 0, 0});
    SetCameraClipPlanes(10, 10000);
    EnableDepthTest3D(1);
    EnableDepthWrite3D(1);
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const Mat4 m = CopyMatrix(n, i, j);
            SetWorldTransform(&m);
            DrawIndexedPolygons3D(g_Scene.vb, g_Scene.ib, g_Scene.graphic, 1);
        }
    }
    EnableDepthTest3D(0);
    EnableDepthWrite3D(0);
    PresentFrame();
    PumpMessages();
}

// The states the library's mesh draws end up with, set once.
void BareMeshStatesOf(const Scene& scene) {
    IDirect3DDevice9* d = scene.device;
    d->SetRenderState(D3DRS_LIGHTING, TRUE);
    d->SetRenderState(D3DRS_SPECULARENABLE, TRUE);
    d->SetRenderState(D3DRS_DIFFUSEMATERIALSOURCE, D3DMCS_COLOR1);
    d->SetRenderState(D3DRS_SPECULARMATERIALSOURCE, D3DMCS_COLOR2);
    d->SetRenderState(D3DRS_AMBIENTMATERIALSOURCE, D3DMCS_MATERIAL);
    d->SetRenderState(D3DRS_NORMALIZENORMALS, TRUE);
    d->SetRenderState(D3DRS_ZENABLE, TRUE);
    d->SetRenderState(D3DRS_ZWRITEENABLE, TRUE);
    d->SetRenderState(D3DRS_ZFUNC, D3DCMP_LESSEQUAL);
    d->SetRenderState(D3DRS_FOGENABLE, FALSE);
    d->SetRenderState(D3DRS_ALPHABLENDENABLE, TRUE);
    d->SetRenderState(D3DRS_SRCBLEND, D3DBLEND_SRCALPHA);
    d->SetRenderState(D3DRS_DESTBLEND, D3DBLEND_INVSRCALPHA);
    d->SetRenderState(D3DRS_BLENDOP, D3DBLENDOP_ADD);
    d->SetRenderState(D3DRS_ALPHATESTENABLE, TRUE);
    d->SetRenderState(D3DRS_ALPHAFUNC, D3DCMP_GREATER);
    d->SetRenderState(D3DRS_ALPHAREF, 0);
    d->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_GOURAUD);
    d->SetRenderState(D3DRS_CULLMODE, D3DCULL_NONE);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_MODULATE);
    d->SetTextureStageState(0, D3DTSS_COLORARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(0, D3DTSS_COLORARG2, D3DTA_DIFFUSE);
    d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_MODULATE);
    d->SetTextureStageState(0, D3DTSS_ALPHAARG1, D3DTA_TEXTURE);
    d->SetTextureStageState(0, D3DTSS_ALPHAARG2, D3DTA_DIFFUSE);
    d->SetTextureStageState(1, D3DTSS_COLOROP, D3DTOP_DISABLE);
    d->SetTextureStageState(1, D3DTSS_ALPHAOP, D3DTOP_DISABLE);
    for (int s = 0; s < 4; ++s) {
        d->SetSamplerState(s, D3DSAMP_MAGFILTER, D3DTEXF_POINT);
        d->SetSamplerState(s, D3DSAMP_MINFILTER, D3DTEXF_POINT);
        d->SetSamplerState(s, D3DSAMP_MIPFILTER, D3DTEXF_NONE);
        d->SetSamplerState(s, D3DSAMP_ADDRESSU, D3DTADDRESS_CLAMP);
        d->SetSamplerState(s, D3DSAMP_ADDRESSV, D3DTADDRESS_CLAMP);
    }
    D3DMATERIAL9 material = {};
    material.Diffuse = {0.8f, 0.8f, 0.8f, 1.0f};
    material.Specular = {0.8f, 0.8f, 0.8f, 0.0f};
    material.Power = 20.0f;
    d->SetMaterial(&material);
    D3DLIGHT9 light = {};
    light.Type = D3DLIGHT_DIRECTIONAL;
    light.Diffuse = {1, 1, 1, 1};
    light.Specular = {1, 1, 1, 1};
    light.Ambient = {0.33f, 0.33f, 0.33f, 0.33f};
    light.Direction = {0.57735026f, -0.57735026f, 0.57735026f};
    light.Range = 2000.0f;
    light.Falloff = 1.0f;
    light.Attenuation0 = 0.1f;
    light.Theta = light.Phi = 2.0f;
    d->SetLight(0, &light);
    d->LightEnable(0, TRUE);
    d->SetTexture(0, scene.texture);
    d->SetFVF(D3DFVF_XYZ | D3DFVF_NORMAL | D3DFVF_DIFFUSE | D3DFVF_SPECULAR | D3DFVF_TEX2);
    d->SetStreamSource(0, scene.vertices, 0, sizeof(Vertex3D));
    d->SetIndices(scene.indices);
    const D3DVIEWPORT9 viewport = {0, 0, 800, 600, 0.0f, 1.0f};
    d->SetViewport(&viewport);
}
void BareMeshStates() { BareMeshStatesOf(g_Scene); }
void BareSampleStates() { BareMeshStatesOf(g_Sprite); }

// A wall of copies of the scene's mesh seen from eye, each placed by SetTransform.
void BareWallFrame(const Scene& scene, int n, Vec3 eye, IDirect3DSwapChain9* chain) {
    IDirect3DDevice9* d = scene.device;
    d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00808080, 1.0f, 0);
    d->BeginScene();
    Mat4 view, projection;
    const Vec3 at = {0, 0, 0}, up = {0, 1, 0};
    MatLookAt(&view, &eye, &at, &up);
    MatPerspectiveFov(&projection, 1.0471976f, 10.0f, 10000.0f, 0.75f);
    d->SetTransform(D3DTS_VIEW, reinterpret_cast<const D3DMATRIX*>(&view));
    d->SetTransform(D3DTS_PROJECTION, reinterpret_cast<const D3DMATRIX*>(&projection));
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            const Mat4 m = CopyMatrix(n, i, j);
            d->SetTransform(D3DTS_WORLD, reinterpret_cast<const D3DMATRIX*>(&m));
            d->DrawIndexedPrimitive(D3DPT_TRIANGLELIST, 0, 0, scene.vertexCount, 0,
                                    scene.primitiveCount);
        }
    }
    d->EndScene();
    PresentBare(chain);
    PumpBare();
}

void BareMeshFrame(int n, IDirect3DSwapChain9* chain) {
    BareWallFrame(g_Scene, n, Vec3{0, 0, -CameraDistance(n)}, chain);
}

// ---------------------------------------------------------------- the sample's scene

SampleScene SampleAt(int n) {
    SampleScene scene = StartSampleScene();
    scene.count = n;
    return scene;
}

void LibrarySampleFrame(int n) {
    DrawSampleScene(SampleAt(n), g_SpriteMesh);
    PresentFrame();
    PumpMessages();
}

void BareSampleFrame(int n, IDirect3DSwapChain9* chain) {
    BareWallFrame(g_Sprite, n, SampleCameraPosition(SampleAt(n)), chain);
}

// ---------------------------------------------------------------- the quads

// Quad q of a frame: 32 x 32 pixels somewhere on the screen, as the 2D drawing writes it.
void WriteQuad(BatchVertex1* v, int q, uint32_t diffuse) {
    const float x = static_cast<float>((q * 37) % 768) - 0.5f;
    const float y = static_cast<float>((q * 53) % 568) - 0.5f;
    static const float kCorner[6][2] = {{0, 0}, {32, 0}, {0, 32}, {32, 32}, {0, 32}, {32, 0}};
    for (int k = 0; k < 6; ++k) {
        v[k].x = x + kCorner[k][0];
        v[k].y = y + kCorner[k][1];
        v[k].z = 0.2f;
        v[k].rhw = 1.0f;
        v[k].diffuse = diffuse;
        v[k].u = kCorner[k][0] / 32.0f;
        v[k].v = kCorner[k][1] / 32.0f;
    }
}

void LibraryQuadFrame() {
    ClearTarget(nullptr);
    DevBaseTexture* texture = GraphicFirstTexture(GetGraphic(g_Scene.graphic));
    const uint32_t flags = DrawTransparent | DrawKeepAlphaTest |
                           GraphicTransparencyFlags(GetGraphic(g_Scene.graphic));
    for (int q = 0; q < kQuadsPerFrame; ++q) {
        PrepareDrawIfNeeded(texture, flags);
        auto* v = static_cast<BatchVertex1*>(ReserveBatchVertices(1, PrimitiveTriangleList, 6));
        WriteQuad(v, q, g_DrawSettings.diffuse);
        CommitBatchVertices(6);
    }
    PresentFrame();
    PumpMessages();
}

void BareQuadStates() {
    BareMeshStates();
    IDirect3DDevice9* d = g_Scene.device;
    d->SetRenderState(D3DRS_LIGHTING, FALSE);
    d->SetRenderState(D3DRS_SPECULARENABLE, FALSE);
    d->SetRenderState(D3DRS_ZENABLE, FALSE);
    d->SetRenderState(D3DRS_ZWRITEENABLE, FALSE);
    d->SetRenderState(D3DRS_SHADEMODE, D3DSHADE_FLAT);
    d->SetTextureStageState(0, D3DTSS_COLOROP, D3DTOP_SELECTARG1);
    d->SetTextureStageState(0, D3DTSS_ALPHAOP, D3DTOP_SELECTARG1);
    d->SetFVF(D3DFVF_XYZRHW | D3DFVF_DIFFUSE | D3DFVF_TEX2);
}

std::vector<BatchVertex1> g_BareBuffer(kBatchCapacity[1]);

void BareQuadFrame(IDirect3DSwapChain9* chain) {
    IDirect3DDevice9* d = g_Scene.device;
    d->Clear(0, nullptr, D3DCLEAR_TARGET | D3DCLEAR_ZBUFFER, 0x00808080, 1.0f, 0);
    d->BeginScene();
    int count = 0;
    for (int q = 0; q < kQuadsPerFrame; ++q) {
        if (count + 6 >= kBatchCapacity[1]) {
            d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, count / 3, g_BareBuffer.data(), sizeof(BatchVertex1));
            count = 0;
        }
        WriteQuad(&g_BareBuffer[count], q, 0xFFFFFFFFu);
        count += 6;
    }
    if (count > 0) {
        d->DrawPrimitiveUP(D3DPT_TRIANGLELIST, count / 3, g_BareBuffer.data(), sizeof(BatchVertex1));
    }
    d->EndScene();
    PresentBare(chain);
    PumpBare();
}

// ---------------------------------------------------------------- phases

void Print(const char* label, const Result& r) {
    printf("%-32s %12.2f %12.2f %8.3f   (%ld and %ld frames)\n", label, r.LibraryFps(),
           r.BareFps(), r.LibraryFps() / r.BareFps(), r.libraryFrames, r.bareFrames);
    fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? atof(argv[1]) : 0.3;
    const int rounds = argc > 2 ? atoi(argv[2]) : 12;
    g_Window = StartBenchWindow();
    if (g_Window == nullptr) return 1;
    if (!BuildScene()) {
        fprintf(stderr, "drawing_bench: could not build the scene\n");
        EndLibrary();
        return 1;
    }
    printf("drawing benchmark: blocks of %.2f s, %d of each half, library and bare alternating\n",
           seconds, rounds);
    printf("%-32s %12s %12s %8s\n", "", "library fps", "bare fps", "ratio");
    for (int n : {5, 20, 50}) {
        const Result r = Compare(g_Scene.device, [n] { LibraryMeshFrame(n); },
                                 [n](IDirect3DSwapChain9* chain) { BareMeshFrame(n, chain); },
                                 BareMeshStates, seconds, rounds);
        char label[64];
        snprintf(label, sizeof(label), "mesh wall N=%d (%d copies)", n, n * n);
        Print(label, r);
    }
    for (int n : {5, 20, 50}) {
        const Result r = Compare(g_Scene.device, [n] { LibrarySampleFrame(n); },
                                 [n](IDirect3DSwapChain9* chain) { BareSampleFrame(n, chain); },
                                 BareSampleStates, seconds, rounds);
        char label[64];
        snprintf(label, sizeof(label), "sample scene N=%d (%d copies)", n, n * n);
        Print(label, r);
    }
    Print("10000 quads through the batch",
          Compare(g_Scene.device, LibraryQuadFrame, BareQuadFrame, BareQuadStates, seconds, rounds));
    EndLibrary();
    return 0;
}
