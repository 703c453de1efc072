// KvFilter.h — the graphic filters: FilterGraphic's frame (clipping, passes, work render targets,
// the draw state around them, read-back and write-back) in KvFilter.cpp, and the eleven filters'
// parameters and software forms in KvFilterSoft.cpp.
//
// Each filter has two forms that give the same picture: with programmable shaders the filter's
// pixel shader draws the region as one quad into a render target (two passes for the blur and
// the hue shift, ping-ponging between work targets); without them the region is read back into a
// 32-bit image, worked on in fixed-point integers and written back.  A start-up self-test of the
// inversion filter decides whether filters may draw straight into their own source texture.
// Main thread only; no locks.
#pragma once

#include <stdint.h>

#include "KvBaseImage.h"

namespace Kelvra {

constexpr int kFilterTypeCount = 11;

// A filter's parameters converted from the call's integers.
struct FilterSettings {
    int type;
    int shaderPasses;
    // FILTER_MONO
    float cb, cr;
    // FILTER_GAUSS
    int gaussWidth;  // 8, 16 or 32
    float gaussStrength;
    // FILTER_DOWN_SCALE
    int divisor;  // 2, 4 or 8
    // FILTER_BRIGHT_CLIP
    int compare;  // 2 less, 5 greater
    float level;
    int fill;
    float fillColour[4];  // r, g, b, a in 0..1
    // FILTER_HSB
    int hueType;  // 0 shift, 1 set
    float hue;    // h: hue / 360 clamped
    float saturation, brightness;
    // FILTER_LEVEL
    float lo, hi, gamma, outLo, outHi;
    // FILTER_TWO_COLOR
    int threshold;
    float lowColour[4], highColour[4];
    // FILTER_GRADIENT_MAP
    int gradient;
    int reverse;
};

// How many of the call's integers follow a type (FILTER_BRIGHT_CLIP: 3, then 2 more when its
// fill flag is set).  -1 for an unknown type.
int FilterParamCount(int type);
// Converts the call's integers.  0, or -1 for an unknown type or a bad parameter.
int ConvertFilterParams(int type, const int* params, FilterSettings* out);

// ---------------------------------------------------------------- caches
// The Gaussian weights for a width and strength (recomputed only when they change), 16 floats,
// entries from width / 2 on keeping what a wider blur left.
const float* GaussWeightsFor(int width, float strength);
// The software form's 256-entry gamma table, rebuilt when gamma moves by more than 0.0001.
const uint8_t* LevelGammaTableFor(float gamma);

// ---------------------------------------------------------------- software forms
// A 32-bit image region: pixels in bytes blue, green, red, alpha.
struct FilterImage {
    unsigned char* pixels;
    int pitch;
    int width, height;
};
// Gradient-map colours: 256 pixels (0xAARRGGBB) chosen by luminance.
struct FilterGradient {
    uint32_t table[256];
};
// Makes the gradient table from the first row of the gradient image.
void MakeGradientTable(const FilterImage& gradient, int reverse, FilterGradient* out);
// Runs the filter's software form from source into destination (for FILTER_DOWN_SCALE the
// destination is the reduced size; for FILTER_BRIGHT_CLIP it holds the pixels to keep).
// gradient: for FILTER_GRADIENT_MAP.  0, or -1 when scratch memory cannot be had.
int RunSoftwareFilter(const FilterSettings& settings, const FilterImage& source,
                      const FilterImage& destination, const FilterGradient* gradient);

// ---------------------------------------------------------------- the frame
struct Rect;
// Applies a filter from a source graphic's rectangle to a destination graphic at (destX, destY);
// FilterGraphic's whole-graphic call goes through here.  params: the call's integers (5).
int RunFilter(int source, int destination, int type, int x1, int y1, int x2, int y2, int destX,
              int destY, const int* params);
// Reads a rectangle of a graphic (null: the whole graphic) into a new 32-bit image (A8R8G8B8,
// tracked memory, ReleaseBaseImage frees it).  0, or -1.
int ReadGraphicRegion(int graphic, const Rect* rect, BaseImage* out);

// The in-place flag the start-up self-test decides.
int IsFilterInPlaceAllowed();
// Makes filters take their software form even with shaders (tests and benchmarks compare the
// two forms on one device).
void ForceFilterSoftwareForm(int on);

// Installs the layer's part in the device's life (the self-test).
void RegisterFilterLayer();

}  // namespace Kelvra
