// KvMath.h — vectors, matrices, planes and rectangles with the library's conventions.
//
// Row vectors (a point is transformed as point x matrix), m[row][col] with the translation in
// row 3, A x B applies A first, left-handed coordinates (+z away from the viewer), projected depth
// 0..1, and projection aspect ratios of height / width.  The public operations (Vec3, Mat4,
// Plane, KvRect and the Mat*, Vec*, Get* functions, PlaneFromPointNormal and ClipRect) are
// declared in Kelvra.h; this header adds the internal ones.
// Pure functions apart from the stored screen size, which the device thread sets and reads.
#pragma once

#include <stdint.h>

#include "../Kelvra.h"

namespace Kelvra {

// The library's name for the public rectangle.  A struct of its own rather than an alias, so
// that headers can declare it ahead; it converts to KvRect* wherever one is asked.
struct Rect : ::KvRect {};

// The screen size the projections take their default aspect from (0 x 0 until set).
void SetMathScreenSize(int width, int height);
// The aspect a projection uses for a negative aspect argument.
float DefaultAspect();

}  // namespace Kelvra
