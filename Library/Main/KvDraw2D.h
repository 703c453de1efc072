// KvDraw2D.h — 2D image drawing: graphics drawn in screen pixels, unscaled, stretched,
// mirrored, a rectangle of a graphic, or mapped onto four corners.
//
// Every form turns each draw piece of the graphic into one quad of two triangles, clips it
// geometrically against the draw area (a clipped corner moves its texture coordinate with it)
// and appends it to the vertex batch (KvDeviceState), so a run of images with one texture and
// the same settings costs one device draw.  A four-corner shape that is not a parallelogram is
// drawn at once as an 8 x 8 vertex grid.  The public operations are in Kelvra.h; text drawing
// (KvText) uses the rectangle form below.  Main thread only; no locks.
#pragma once

#include <stdint.h>

namespace Kelvra {

struct GraphicRecord;

// The rectangle (sx, sy, w, h) of the graphic at (x, y), clipped to the draw area, with the
// vertices' diffuse colour given (ARGB) and flags added to the draw's PrepareDraw word.  What
// DrawRectGraphic does unmirrored, for callers that tint each quad themselves (text), without
// the front checks (draw area, idle wait, subtraction).  0, or -1 without a device.
int DrawGraphicRectTinted(int x, int y, int sx, int sy, int w, int h, GraphicRecord* graphic,
                          int transparent, uint32_t diffuse, uint32_t extraFlags);

}  // namespace Kelvra
