// DeviceBench.h — what the device benchmarks share: the library started with an 800 x 600
// window, and frames of the library and of a bare Direct3D 9 program of the benchmark's own
// timed in short blocks that alternate on the same device.
#pragma once

#include <windows.h>

#include <d3d9.h>

#include "Kelvra.h"
#include "KvDeviceState.h"

namespace KvBench {

inline double Seconds() { return static_cast<double>(ElapsedMicroseconds()) * 1e-6; }

// Starts the library windowed at 800 x 600 on a grey clear colour, drawing to the back buffer.
// The library's window, or null when the start failed.
inline HWND StartBenchWindow() {
    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 0);
    SetClearColor(128, 128, 128);
    if (InitLibrary() < 0) return nullptr;
    SetDrawTarget(TARGET_BACK_BUFFER);
    return FindWindowA("D123987X", nullptr);
}

// One block of a half: a first frame after the switch that is not counted (it carries the cost
// of the other half's states), then frames until the given time has passed (at least one).
template <typename F>
void RunBlock(F frame, double seconds, long* frames, double* elapsed) {
    frame();
    const double start = Seconds();
    long n = 0;
    double now = start;
    while (n < 1 || now - start < seconds) {
        frame();
        ++n;
        now = Seconds();
    }
    *frames += n;
    *elapsed += now - start;
}

struct Result {
    long libraryFrames = 0, bareFrames = 0;
    double librarySeconds = 0, bareSeconds = 0;
    double LibraryFps() const { return libraryFrames / librarySeconds; }
    double BareFps() const { return bareFrames / bareSeconds; }
};

// Short blocks of each half, alternating (and alternating which goes first), so that both halves
// see the same load of a shared machine.  bare(chain) draws and presents one bare frame;
// bareStates() sets the states the bare frames rely on before each of their blocks.
template <typename L, typename B, typename S>
Result Compare(IDirect3DDevice9* device, L library, B bare, S bareStates, double seconds, int blocks) {
    Result r;
    IDirect3DSwapChain9* chain = nullptr;
    device->GetSwapChain(0, &chain);
    for (int block = 0; block < blocks; ++block) {
        for (int half = 0; half < 2; ++half) {
            if ((half + block) % 2 == 0) {
                // The bare half leaves the library's cache stale: every state is sent again.
                Kelvra::ReapplyDeviceStates();
                RunBlock(library, seconds, &r.libraryFrames, &r.librarySeconds);
                Kelvra::FlushBatch();
                Kelvra::EndSceneIfOpen();
            } else {
                bareStates();
                RunBlock([&] { bare(chain); }, seconds, &r.bareFrames, &r.bareSeconds);
            }
        }
    }
    if (chain != nullptr) chain->Release();
    Kelvra::ReapplyDeviceStates();
    return r;
}

}  // namespace KvBench
