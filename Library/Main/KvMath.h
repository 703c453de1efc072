// KvMath.h — vectors, matrices, planes and rectangles with the library's conventions.
//
// Row vectors (a point is transformed as point x matrix), m[row][col] with the translation in
// row 3, A x B applies A first, left-handed coordinates (+z away from the viewer), projected depth
// 0..1, and projection aspect ratios of height / width.  The public operations (Vec3, Mat4 and
// the Mat*, Vec*, Get* functions) are declared in Kelvra.h; this header adds the internal ones.
// Pure functions apart from the stored screen size, which the device thread sets and reads.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

// The points with a*x + b*y + c*z + d = 0.
struct Plane {
    float a, b, c, d;
};

// Laid out as the Win32 RECT (four 32-bit ints).
struct Rect {
    int32_t left, top, right, bottom;
};

// The screen size the projections take their default aspect from (0 x 0 until set).
void SetMathScreenSize(int width, int height);
// The aspect a projection uses for a negative aspect argument.
float DefaultAspect();

// out = (n, -(n . point)) with n the normalised normal (no guard for a zero normal).
void PlaneFromPointNormal(Plane* out, const Vec3* point, const Vec3* normal);

// Narrows rect to its intersection with clip; a rectangle wholly outside collapses onto the
// clip's nearest edge.  0.
int ClipRect(Rect* rect, const Rect* clip);

}  // namespace Kelvra
