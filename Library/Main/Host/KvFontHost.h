// KvFontHost.h — the stand-in glyph rasteriser of the native build: what tests can ask of it.
//
// Host/KvFontHost.cpp implements KvFontRaster.h without a system font: a few made-up faces, and
// for every character a box glyph whose size follows the font's height (half as wide for
// single-byte codes), with a pattern drawn from the code so that different characters differ.
// A font's cell height h gives tmHeight h, ascent h - h / 8, internal leading h / 8 and a widest
// character of h / 2 + 1 pixels.
#pragma once

namespace Kelvra {

struct HostFontSettings {
    int noOutlines;        // every glyph outline fails (the text-output path is taken)
    unsigned failCode;     // this character's outline fails (0: none)
    int failCreate;        // every font creation fails
    int createCalls;       // fonts made since the last reset
    int glyphCalls;        // glyph bitmaps read since the last reset
    int beginCalls;        // memory DCs taken since the last reset
    char lastFace[64];     // the face of the last font made ("" for none)
    int lastCharSet;       // and its GDI character set
    int lastHeight;
};
HostFontSettings* HostFontSetup();
// The settings back to their defaults.
void HostFontReset();

}  // namespace Kelvra
