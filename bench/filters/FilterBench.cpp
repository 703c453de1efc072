// FilterBench.cpp — each graphic filter on a 512 x 512 graphic, its shader form against its
// software form, in one run on the library's device, in short blocks alternating so that both
// see the same load of a shared machine.  Each block ends by reading one pixel back, so that the
// device has finished what the block asked of it.
//
//   filter_bench [CALLS_PER_BLOCK] [BLOCKS]      (default 3 calls, 4 blocks of each form)
//
// Prints milliseconds per call of each form and their ratio (software / shader).

#include <windows.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "Kelvra.h"
#include "KvBaseImage.h"
#include "KvFilter.h"
#include "KvGraphics.h"
#include "KvScreen.h"

using namespace Kelvra;

namespace {

constexpr int kSize = 512;

int MakePicture() {
    GraphicCreateParams p = *GraphicCreateDefaults();
    p.colourBits = 32;
    p.hasAlpha = 1;
    p.mipLevels = 1;
    p.transparentOn = 0;
    p.keepRestoreInfo = 0;
    const int handle = CreateBlankGraphic(&p, kSize, kSize, 0);
    BaseImage image;
    if (handle == -1 || CreateArgb8Image(kSize, kSize, &image) != 0) return -1;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            const uint32_t c = (static_cast<uint32_t>((x + y) & 0xFF) << 24) |
                               (static_cast<uint32_t>(x & 0xFF) << 16) |
                               (static_cast<uint32_t>(y & 0xFF) << 8) | static_cast<uint32_t>((x ^ y) & 0xFF);
            memcpy(image.pixels + y * image.pitch + x * 4, &c, 4);
        }
    }
    UploadImageToGraphic(&image, nullptr, 0, 0, handle, 0);
    ReleaseBaseImage(&image);
    return handle;
}

double Block(int graphic, int type, const int* p, int calls, int software) {
    ForceFilterSoftwareForm(software);
    const long long start = ElapsedMicroseconds();
    for (int i = 0; i < calls; ++i) FilterGraphic(graphic, type, p[0], p[1], p[2], p[3], p[4]);
    BaseImage pixel;
    const Rect one = {0, 0, 1, 1};
    if (ReadGraphicRegion(graphic, &one, &pixel) == 0) ReleaseBaseImage(&pixel);
    ForceFilterSoftwareForm(0);
    return static_cast<double>(ElapsedMicroseconds() - start) / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
    const int calls = argc > 1 ? atoi(argv[1]) : 3;
    const int blocks = argc > 2 ? atoi(argv[2]) : 4;
    ChangeWindowMode(1);
    SetScreenMode(800, 600, 32, 0);
    if (InitLibrary() != 0) return 1;
    const int picture = MakePicture();
    const int gradient = MakePicture();
    struct Case {
        const char* name;
        int type;
        int params[5];
    };
    const Case cases[] = {
        {"FILTER_MONO", FILTER_MONO, {40, -60}},
        {"FILTER_GAUSS 16", FILTER_GAUSS, {16, 400}},
        {"FILTER_DOWN_SCALE 2", FILTER_DOWN_SCALE, {2}},
        {"FILTER_BRIGHT_CLIP", FILTER_BRIGHT_CLIP, {FILTER_COMPARE_LESS, 100, 1, 0, 255}},
        {"FILTER_HSB shift", FILTER_HSB, {0, 60, 80, -30}},
        {"FILTER_INVERT", FILTER_INVERT, {}},
        {"FILTER_LEVEL", FILTER_LEVEL, {30, 220, 160, 10, 240}},
        {"FILTER_TWO_COLOR", FILTER_TWO_COLOR, {110, 0, 40, 0xFFFFFF, 255}},
        {"FILTER_GRADIENT_MAP", FILTER_GRADIENT_MAP, {gradient, 0}},
        {"FILTER_PREMUL_ALPHA", FILTER_PREMUL_ALPHA, {}},
        {"FILTER_INTERP_ALPHA", FILTER_INTERP_ALPHA, {}},
    };
    printf("%-22s %12s %12s %8s\n", "filter (512 x 512)", "shader ms", "software ms", "ratio");
    for (const Case& c : cases) {
        double shader = 0, software = 0;
        Block(picture, c.type, c.params, 1, 0);  // shaders loaded, work targets made
        for (int b = 0; b < blocks; ++b) {
            shader += Block(picture, c.type, c.params, calls, 0);
            software += Block(picture, c.type, c.params, calls, 1);
        }
        const double n = static_cast<double>(calls) * blocks;
        printf("%-22s %12.2f %12.2f %8.1f\n", c.name, shader / n, software / n, software / shader);
        PumpMessages();
    }
    EndLibrary();
    return 0;
}
