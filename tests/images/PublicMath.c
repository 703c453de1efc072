/* PublicMath.c — the plane and rectangle operations as a C program reaches them: through
 * Kelvra.h alone, with C linkage.  MathTests.cpp calls these. */
#include "Kelvra.h"

int ClipRectFromC(KvRect* rect, const KvRect* clip) { return ClipRect(rect, clip); }

Plane PlaneFromC(Vec3 point, Vec3 normal) {
    Plane plane;
    PlaneFromPointNormal(&plane, &point, &normal);
    return plane;
}
