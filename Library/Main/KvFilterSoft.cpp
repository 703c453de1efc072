// KvFilterSoft.cpp — the filters' parameters and their software forms: fixed-point integer
// arithmetic per pixel (12-bit luminance weights, 8-bit fractions, 16.16 blur weights), so that
// the same picture comes out on every machine.

#include "KvFilter.h"

#include <math.h>
#include <string.h>

#include "../Kelvra.h"
#include "KvMemory.h"

namespace Kelvra {

namespace {

float Clampf(float v, float lo, float hi) { return v < lo ? lo : v > hi ? hi : v; }
// x as a single-precision float, truncated toward zero.
int Trunc(float x) { return static_cast<int>(x); }
int ClampByte(int v) { return v < 0 ? 0 : v > 255 ? 255 : v; }
// Truncates, so 0.5 becomes 127 (from 127.5), and anything outside 0..1 is clamped to 0 or 255.
int ColourByte(float v) { return ClampByte(Trunc(v * 255.0f)); }

// The luminance x 4096 with 12-bit weights.
inline int Y12(const unsigned char* p) { return 1224 * p[2] + 2404 * p[1] + 466 * p[0]; }

// UnpackColor gives the red, green and blue bytes and alpha arrives as its own integer. All four
// are divided by 255 into r, g, b, a order, the order of FilterSettings' colour arrays.
void UnpackFilterColour(int packed, int alpha, float out[4]) {
    int r = 0, g = 0, b = 0;
    UnpackColor(static_cast<unsigned int>(packed), &r, &g, &b);
    out[0] = static_cast<float>(r) / 255.0f;
    out[1] = static_cast<float>(g) / 255.0f;
    out[2] = static_cast<float>(b) / 255.0f;
    out[3] = static_cast<float>(alpha) / 255.0f;
}

// Holds the last width and strength beside their weights. It starts at width 0, which no converted
// width equals, so the first real request always computes.
struct GaussCache {
    float weights[16];
    float strength;
    int width;
} g_Gauss = {{0}, 0.0f, 0};

// The gamma starts far outside any converted value (the minimum is 0.001), so the first request
// always builds the table.
struct LevelCache {
    uint8_t table[256];
    float gamma;
} g_Level = {{0}, -10000000.0f};

// The row offset is computed in ptrdiff_t, so y times pitch cannot overflow int. The pitch may be
// wider than width * 4.
inline unsigned char* Row(const FilterImage& image, int y) {
    return image.pixels + static_cast<ptrdiff_t>(y) * image.pitch;
}

// ---------------------------------------------------------------- the filters

void Mono(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    // Adds the standard Cb/Cr-to-RGB offsets in Y12's units (value x 255 x 4096), so each channel
    // is luminance plus a constant tint. For example, cb = 0.5 adds about 225.9 x 4096 to blue.
    const int o[3] = {Trunc(1.772f * s.cb * 255.0f * 4096.0f),                     // blue
                      Trunc((-0.34414f * s.cb - 0.71414f * s.cr) * 255.0f * 4096.0f),  // green
                      Trunc(1.402f * s.cr * 255.0f * 4096.0f)};                      // red
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            const int luminance = Y12(p);
            for (int c = 0; c < 3; ++c) {
                const int v = luminance + o[c];
                // 0x100000 is 256 << 12: sums at or above it saturate to 255, negative sums go to
                // 0, and the rest are shifted back down to a byte.
                q[c] = static_cast<unsigned char>(v < 0 ? 0 : v >= 0x100000 ? 255 : v >> 12);
            }
            q[3] = p[3];
        }
    }
}

// One blur pass along rows (step 4, count width) or columns.
void GaussLine(const unsigned char* in, ptrdiff_t inStep, unsigned char* out, ptrdiff_t outStep,
               int count, const int* w, int n) {
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < 4; ++c) {
            int64_t sum = 0;
            // Each weight w[k] from k = 1 covers two neighbours on each side: distances 2k-1 and
            // 2k. The reach is therefore 2(n-1) pixels, 6 for width 8. Taps past the ends are
            // clamped to the edge pixel.
            for (int k = 1; k < n; ++k) {
                const int offsets[4] = {2 * k - 1, 2 * k, -(2 * k - 1), -2 * k};
                int taps = 0;
                for (int m : offsets) {
                    int j = i + m;
                    j = j < 0 ? 0 : j >= count ? count - 1 : j;
                    taps += in[j * inStep + c];
                }
                sum += static_cast<int64_t>(w[k]) * taps;
            }
            // Each w[k] was applied to four taps, but the weights were normalised as though each
            // covered two, so the neighbour sum is halved. The 16.16 result is then shifted down
            // to a byte. Alpha is blurred like the colours.
            const int64_t v = (static_cast<int64_t>(in[i * inStep + c]) * w[0] + (sum >> 1)) >> 16;
            out[i * outStep + c] = static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    }
}

void CopyRegion(const FilterImage& src, const FilterImage& dst) {
    for (int y = 0; y < src.height; ++y) {
        memcpy(Row(dst, y), Row(src, y), static_cast<size_t>(src.width) * 4);
    }
}

int Gauss(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    // Below this strength the region is copied unchanged. GaussWeightsFor also refuses to
    // recompute at such strengths.
    if (s.gaussStrength < 1e-7f) {
        CopyRegion(src, dst);
        return 0;
    }
    // Widths 8, 16 and 32 give 4, 8 or 16 weights, so w[16] always fits.
    const int n = s.gaussWidth / 2;
    const float* g = GaussWeightsFor(s.gaussWidth, s.gaussStrength);
    int w[16];
    for (int j = 0; j < n; ++j) w[j] = Trunc(g[j] * 65536.0f);
    const size_t pitch = static_cast<size_t>(src.width) * 4;
    // The horizontal pass writes a tightly packed scratch image and the vertical pass reads only
    // that scratch. On allocation failure -1 is returned before anything is written to the
    // destination.
    auto* temp = static_cast<unsigned char*>(KV_ALLOC(pitch * static_cast<size_t>(src.height)));
    if (temp == nullptr) return -1;
    for (int y = 0; y < src.height; ++y) {
        GaussLine(Row(src, y), 4, temp + pitch * static_cast<size_t>(y), 4, src.width, w, n);
    }
    for (int x = 0; x < src.width; ++x) {
        GaussLine(temp + static_cast<size_t>(x) * 4, static_cast<ptrdiff_t>(pitch),
                  dst.pixels + static_cast<ptrdiff_t>(x) * 4, dst.pitch, src.height, w, n);
    }
    KV_FREE(temp);
    return 0;
}

void DownScale(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    const int f = s.divisor;
    // The shift is log2 of the block's pixel count: 2x2 = 4 gives 2, 4x4 = 16 gives 4, 8x8 = 64
    // gives 6. The average is truncated.
    const int shift = f == 2 ? 2 : f == 4 ? 4 : 6;
    for (int y = 0; y < dst.height; ++y) {
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < dst.width; ++x, q += 4) {
            int sum[4] = {0, 0, 0, 0};
            for (int by = 0; by < f; ++by) {
                // Destination pixel (x, y) averages the f x f source block starting at (x*f, y*f).
                // The source must therefore span at least dst.width*f by dst.height*f pixels.
                const unsigned char* p = Row(src, y * f + by) + static_cast<ptrdiff_t>(x) * f * 4;
                for (int bx = 0; bx < f; ++bx, p += 4) {
                    for (int c = 0; c < 4; ++c) sum[c] += p[c];
                }
            }
            for (int c = 0; c < 4; ++c) q[c] = static_cast<unsigned char>(sum[c] >> shift);
        }
    }
}

void BrightClip(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    // The level is put into Y12's scale. For example, p = 128 converts to level 128/255, giving t
    // = 128 x 4096.
    const int t = Trunc(s.level * 255.0f * 4096.0f);
    const unsigned char fill[4] = {
        static_cast<unsigned char>(ColourByte(s.fillColour[2])),
        static_cast<unsigned char>(ColourByte(s.fillColour[1])),
        static_cast<unsigned char>(ColourByte(s.fillColour[0])),
        static_cast<unsigned char>(ColourByte(s.fillColour[3]))};
    const bool less = s.compare == FILTER_COMPARE_LESS;
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            const int luminance = Y12(p);
            const bool clipped = less ? luminance < t : luminance > t;
            // Clipped pixels with no fill leave the destination byte untouched, which is why the
            // destination must already hold the pixels to keep.
            if (!clipped) {
                memcpy(q, p, 4);
            } else if (s.fill) {
                memcpy(q, fill, 4);
            }
        }
    }
}

void Hsb(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    // Hue is held in 1536ths of a turn, six sectors of 256. A shift of 90 degrees (h = 0.25) gives
    // hh = 384.
    const int hh = Trunc(6.0f * s.hue * 256.0f);
    // Saturation becomes a multiplier in 256ths: -1 gives 0 (grey), 0 gives 256 (unchanged) and
    // the maximum of 5 gives 1536.
    const int ss = Trunc(s.saturation * 256.0f) + 256;
    const int bb = Trunc(s.brightness * 256.0f);
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            int r = p[2], g = p[1], b = p[0];
            // Brightness is applied first. Negative bb scales toward black; positive bb moves
            // toward white, so bb = 128 turns a 0 channel into 127.
            if (bb <= 0) {
                r = r * (bb + 256) >> 8;
                g = g * (bb + 256) >> 8;
                b = b * (bb + 256) >> 8;
            } else {
                r += (255 - r) * bb >> 8;
                g += (255 - g) * bb >> 8;
                b += (255 - b) * bb >> 8;
            }
            const int mx = r > g ? (r > b ? r : b) : (g > b ? g : b);
            const int mn = r < g ? (r < b ? r : b) : (g < b ? g : b);
            const int sum = mx + mn;
            // sum is twice the lightness (0..510). Sums under 258 (lightness up to 128) use the
            // dark form of the saturation and lightness formulas.
            const bool dark = sum < 258;
            const int l = sum >> 1;
            int sat = 0, hue = 0;
            if (mx != mn) {
                const int d = mx - mn;
                // Saturation is in 256ths. The light side divides by 512 - sum rather than 510 -
                // sum.
                sat = (d * 256) / (dark ? sum : 512 - mx - mn);
                // hue is 256 x (the difference of the other two channels) / d, plus 0, 512 or 1024
                // by the largest channel. Each term is divided separately, so truncation happens
                // twice.
                if (mx == r) {
                    hue = 256 * (mx - b) / d - 256 * (mx - g) / d;
                } else if (mx == g) {
                    hue = 256 * (mx - r) / d - 256 * (mx - b) / d + 512;
                } else {
                    hue = 256 * (mx - g) / d - 256 * (mx - r) / d + 1024;
                }
                if (hue < 0) hue += 1536;
            }
            // A shift adds hh, which lies within plus or minus 768, so one wrap is enough. Set
            // mode replaces the hue, with a full turn of 1536 mapped to 0.
            if (s.hueType == 0) {
                hue += hh;
                if (hue < 0) {
                    hue += 1536;
                } else if (hue >= 1536) {
                    hue -= 1536;
                }
            } else {
                hue = hh >= 1536 ? 0 : hh;
            }
            // 65792 is 257 x 256, so the product is capped at 256, full saturation. For example,
            // ss = 256 and sat = 256 give 65536, which stays 256.
            const int qs = ss * sat >= 65792 ? 256 : ss * sat >> 8;
            const int e = hue & 255;
            int v[3];  // red, green, blue
            // Builds the fully saturated colour for the sector (hue >> 8) at position e within it.
            // Sector 5 falls to the default case.
            switch (hue >> 8) {
                case 0: v[0] = 255; v[1] = e; v[2] = 0; break;
                case 1: v[0] = 255 - e; v[1] = 255; v[2] = 0; break;
                case 2: v[0] = 0; v[1] = 255; v[2] = e; break;
                case 3: v[0] = 0; v[1] = 255 - e; v[2] = 255; break;
                case 4: v[0] = e; v[1] = 0; v[2] = 255; break;
                default: v[0] = 255; v[1] = 0; v[2] = 255 - e; break;
            }
            // First mixes toward grey 128 by (256 - qs)/256, then applies lightness. Dark pixels
            // scale by l/128; light pixels move toward 255 by (l - 128)/128.
            for (int& c : v) {
                c += (128 - c) * (256 - qs) >> 8;
                c = dark ? c * l >> 7 : c + ((255 - c) * (l - 128) * 2 >> 8);
            }
            q[0] = static_cast<unsigned char>(ClampByte(v[2]));
            q[1] = static_cast<unsigned char>(ClampByte(v[1]));
            q[2] = static_cast<unsigned char>(ClampByte(v[0]));
            q[3] = p[3];
        }
    }
}

void Invert(const FilterImage& src, const FilterImage& dst) {
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            q[0] = static_cast<unsigned char>(255 - p[0]);
            q[1] = static_cast<unsigned char>(255 - p[1]);
            q[2] = static_cast<unsigned char>(255 - p[2]);
            q[3] = p[3];
        }
    }
}

void Level(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    const uint8_t* table = LevelGammaTableFor(s.gamma);
    const int l0 = Trunc(s.lo * 255.0f);
    // Equal min and max would divide by zero: the step then sits at min.
    int range = Trunc(s.hi * 255.0f) - l0;
    if (range <= 0) range = 1;
    const int o0 = Trunc(s.outLo * 255.0f), o1 = Trunc(s.outHi * 255.0f);
    uint8_t map[256];
    for (int c = 0; c < 256; ++c) {
        // This is the input position in 256ths of the min..max range. For example, lo 51 and hi
        // 204 give range 153, and c = 128 gives (77 x 256)/153 = 128. Values beyond the ends take
        // the table's first or last entry.
        const int i = ((c - l0) * 256) / range;
        const int v = i < 0 ? table[0] : i > 255 ? table[255] : table[i];
        // Maps the gamma-corrected value v onto outLo..outHi in 256ths. With output 0..255, v =
        // 255 gives 254.
        map[c] = static_cast<uint8_t>(ClampByte(((o0 << 8) + (o1 - o0) * v) >> 8));
    }
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            q[0] = map[p[0]];
            q[1] = map[p[1]];
            q[2] = map[p[2]];
            q[3] = p[3];
        }
    }
}

void TwoColour(const FilterSettings& s, const FilterImage& src, const FilterImage& dst) {
    // The threshold is used unclamped, in luminance bytes scaled to Y12. For example, 128 gives
    // 524288; darker pixels take the low colour and others the high colour.
    const int t = Trunc(static_cast<float>(s.threshold) * 4096.0f);
    unsigned char low[4], high[4];
    const int order[4] = {2, 1, 0, 3};  // blue, green, red, alpha from r, g, b, a
    for (int c = 0; c < 4; ++c) {
        low[c] = static_cast<unsigned char>(ColourByte(s.lowColour[order[c]]));
        high[c] = static_cast<unsigned char>(ColourByte(s.highColour[order[c]]));
    }
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) memcpy(q, Y12(p) < t ? low : high, 4);
    }
}

void GradientMap(const FilterImage& src, const FilterImage& dst, const FilterGradient& table) {
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            // The Y12 weights sum to 4094, so the index never exceeds 254. On a little-endian
            // machine the bytes MakeGradientTable copied read as 0xAARRGGBB, and the shifts below
            // write them back in blue, green, red, alpha order.
            const uint32_t c = table.table[Y12(p) >> 12];
            q[0] = static_cast<unsigned char>(c);
            q[1] = static_cast<unsigned char>(c >> 8);
            q[2] = static_cast<unsigned char>(c >> 16);
            q[3] = static_cast<unsigned char>(c >> 24);
        }
    }
}

void Premultiply(const FilterImage& src, const FilterImage& dst) {
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            // Multiplies by alpha/256 rather than /255, so a channel of 255 at alpha 255 becomes
            // 254.
            for (int c = 0; c < 3; ++c) q[c] = static_cast<unsigned char>(p[c] * p[3] >> 8);
            q[3] = p[3];
        }
    }
}

void Unpremultiply(const FilterImage& src, const FilterImage& dst) {
    for (int y = 0; y < src.height; ++y) {
        const unsigned char* p = Row(src, y);
        unsigned char* q = Row(dst, y);
        for (int x = 0; x < src.width; ++x, p += 4, q += 4) {
            // Fully transparent pixels become all-zero, since no colour can be recovered from
            // them.
            if (p[3] == 0) {
                memset(q, 0, 4);
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                const int v = p[c] * 255 / p[3];
                q[c] = static_cast<unsigned char>(v > 255 ? 255 : v);
            }
            q[3] = p[3];
        }
    }
}

}  // namespace

int FilterParamCount(int type) {
    // Indexed by the type value. The caller must supply this many integers, plus 2 for a bright
    // clip with its fill flag set.
    static const int kCounts[kFilterTypeCount] = {2, 2, 1, 3, 4, 0, 5, 5, 2, 0, 0};
    return type >= 0 && type < kFilterTypeCount ? kCounts[type] : -1;
}

int ConvertFilterParams(int type, const int* p, FilterSettings* out) {
    if (out == nullptr || type < 0 || type >= kFilterTypeCount) return -1;
    // Zeroing leaves every field the type does not use at 0. One shader pass is the default.
    memset(out, 0, sizeof(*out));
    out->type = type;
    out->shaderPasses = 1;
    switch (type) {
        case FILTER_MONO:
            // p x 100 / 255 / 200 amounts to p / 510, so 255 gives 0.5, the clamp limit.
            out->cb = Clampf((static_cast<float>(p[0]) * 100.0f / 255.0f) / 200.0f, -0.5f, 0.5f);
            out->cr = Clampf((static_cast<float>(p[1]) * 100.0f / 255.0f) / 200.0f, -0.5f, 0.5f);
            break;
        case FILTER_GAUSS:
            // The width rounds up to 8, 16 or 32: 9 through 16 give 16 and anything above gives
            // 32.
            out->gaussWidth = p[0] <= 8 ? 8 : p[0] <= 16 ? 16 : 32;
            out->gaussStrength = static_cast<float>(p[1]) / 100.0f;
            out->shaderPasses = 2;
            break;
        case FILTER_DOWN_SCALE:
            out->divisor = p[0] <= 2 ? 2 : p[0] <= 4 ? 4 : 8;
            break;
        case FILTER_BRIGHT_CLIP:
            if (p[0] != FILTER_COMPARE_LESS && p[0] != FILTER_COMPARE_GREATER) return -1;
            out->compare = p[0];
            out->level = Clampf(static_cast<float>(p[1]) / 255.0f, 0.0f, 1.0f);
            out->fill = p[2] != 0;
            if (out->fill) {
                // -1 is no colour PackColor makes: a fill without a colour.
                if (p[3] == -1) return -1;
                UnpackFilterColour(p[3], p[4], out->fillColour);
            }
            break;
        case FILTER_HSB: {
            out->hueType = p[0] != 0 ? 1 : 0;
            const float h = static_cast<float>(p[1]) / 360.0f;
            out->hue = out->hueType ? Clampf(h, 0.0f, 1.0f) : Clampf(h, -0.5f, 0.5f);
            // Saturation is p/255 clamped to plus or minus 1, and positive values are stretched
            // five-fold. Brightness below is p/255 with no clamp.
            float sat = Clampf((static_cast<float>(p[2]) * 100.0f / 255.0f) / 100.0f, -1.0f, 1.0f);
            if (sat > 0.0f) sat *= 5.0f;
            out->saturation = sat;
            out->brightness = (static_cast<float>(p[3]) * 100.0f / 255.0f) / 100.0f;
            // A hue shift takes two shader passes and a hue set takes one.
            out->shaderPasses = out->hueType == 0 ? 2 : 1;
            break;
        }
        case FILTER_LEVEL:
            out->lo = Clampf(static_cast<float>(p[0]) / 255.0f, 0.0f, 1.0f);
            out->hi = Clampf(static_cast<float>(p[1]) / 255.0f, 0.0f, 1.0f);
            if (out->lo > out->hi) out->lo = out->hi;
            // Gamma is p/100, floored at 0.001 so the 1/gamma exponent stays finite.
            out->gamma = static_cast<float>(p[2]) / 100.0f;
            if (out->gamma < 0.001f) out->gamma = 0.001f;
            out->outLo = Clampf(static_cast<float>(p[3]) / 255.0f, 0.0f, 1.0f);
            out->outHi = Clampf(static_cast<float>(p[4]) / 255.0f, 0.0f, 1.0f);
            if (out->outLo > out->outHi) out->outLo = out->outHi;
            break;
        case FILTER_TWO_COLOR:
            out->threshold = p[0];
            UnpackFilterColour(p[1], p[2], out->lowColour);
            UnpackFilterColour(p[3], p[4], out->highColour);
            break;
        case FILTER_GRADIENT_MAP:
            out->gradient = p[0];
            out->reverse = p[1] != 0;
            break;
        default:
            break;
    }
    return 0;
}

const float* GaussWeightsFor(int width, float strength) {
    if (strength >= 1e-7f &&
        (fabsf(strength - g_Gauss.strength) > 0.0002f || width != g_Gauss.width)) {
        const int n = width / 2;
        float total = 0.0f;
        for (int j = 0; j < n; ++j) {
            // strength acts as the variance: weight j is exp(-j^2 / (2 x strength)). Dividing by
            // w0 plus twice the rest makes the two-sided kernel sum to 1. For strength 1 and width
            // 8 the total is 2.5058, giving w0 = 0.399.
            g_Gauss.weights[j] = expf(-static_cast<float>(j * j) / (2.0f * strength));
            total += j == 0 ? g_Gauss.weights[j] : 2.0f * g_Gauss.weights[j];
        }
        for (int j = 0; j < n; ++j) g_Gauss.weights[j] /= total;
        g_Gauss.strength = strength;
        g_Gauss.width = width;
    }
    return g_Gauss.weights;
}

const uint8_t* LevelGammaTableFor(float gamma) {
    // Each entry is 255 x (i/255)^(1/gamma), truncated. Gamma 2 gives entry 64 = 127.
    if (fabsf(gamma - g_Level.gamma) > 0.0001f) {
        for (int i = 0; i < 256; ++i) {
            const float v = powf(static_cast<float>(i) / 255.0f, 1.0f / gamma) * 255.0f;
            g_Level.table[i] = static_cast<uint8_t>(v > 255.0f ? 255 : Trunc(v));
        }
        g_Level.gamma = gamma;
    }
    return g_Level.table;
}

void MakeGradientTable(const FilterImage& gradient, int reverse, FilterGradient* out) {
    for (int i = 0; i < 256; ++i) {
        // Samples the first row only, spreading 256 entries over its width. A 64-pixel gradient
        // puts entry 100 at x = 25. reverse stores the entries back to front.
        const int x = (i * gradient.width) >> 8;
        uint32_t c;
        memcpy(&c, gradient.pixels + static_cast<ptrdiff_t>(x) * 4, 4);
        out->table[reverse ? 255 - i : i] = c;
    }
}

int RunSoftwareFilter(const FilterSettings& s, const FilterImage& src, const FilterImage& dst,
                      const FilterGradient* gradient) {
    // Only the Gaussian blur, a gradient map without a table, or an unknown type return -1.
    switch (s.type) {
        case FILTER_MONO: Mono(s, src, dst); return 0;
        case FILTER_GAUSS: return Gauss(s, src, dst);
        case FILTER_DOWN_SCALE: DownScale(s, src, dst); return 0;
        case FILTER_BRIGHT_CLIP: BrightClip(s, src, dst); return 0;
        case FILTER_HSB: Hsb(s, src, dst); return 0;
        case FILTER_INVERT: Invert(src, dst); return 0;
        case FILTER_LEVEL: Level(s, src, dst); return 0;
        case FILTER_TWO_COLOR: TwoColour(s, src, dst); return 0;
        case FILTER_GRADIENT_MAP:
            if (gradient == nullptr) return -1;
            GradientMap(src, dst, *gradient);
            return 0;
        case FILTER_PREMUL_ALPHA: Premultiply(src, dst); return 0;
        case FILTER_INTERP_ALPHA: Unpremultiply(src, dst); return 0;
        default: return -1;
    }
}

}  // namespace Kelvra
