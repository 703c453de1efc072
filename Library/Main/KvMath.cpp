// KvMath.cpp — vector, matrix, plane and rectangle operations.
//
// Sums are carried in double and stored as float.  Only the two projections and the inverse can
// fail; they then leave their output untouched.  Normalising a zero vector without a guard gives
// non-finite components, as callers never pass one.

#include "KvMath.h"

#include <math.h>
#include <string.h>

#include "KvString.h"

namespace Kelvra {

namespace {

// Zero until SetMathScreenSize is called; while either value is zero, DefaultAspect falls back to
// 0.75.
int g_ScreenWidth = 0;
int g_ScreenHeight = 0;

const Mat4 kIdentity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};

// The products and sums are formed in double and rounded to float only by the callers, so
// three-term sums lose less precision.
inline double Dot3(const Vec3* a, const Vec3* b) {
    return static_cast<double>(a->x) * b->x + static_cast<double>(a->y) * b->y +
           static_cast<double>(a->z) * b->z;
}

}  // namespace

void SetMathScreenSize(int width, int height) {
    g_ScreenWidth = width;
    g_ScreenHeight = height;
}

float DefaultAspect() {
    if (g_ScreenWidth != 0 && g_ScreenHeight != 0) {
        // Aspect here is height over width: a 640 by 480 screen gives 480 / 640 = 0.75, the same
        // as the fallback.
        return static_cast<float>(g_ScreenHeight) / static_cast<float>(g_ScreenWidth);
    }
    return 0.75f;
}

}  // namespace Kelvra

using namespace Kelvra;

// ---------------------------------------------------------------- planes and rectangles

extern "C" void PlaneFromPointNormal(Plane* out, const Vec3* point, const Vec3* normal) {
    // The normal is made unit length so that a, b, c are a unit normal and d = -n·p puts the given
    // point on the plane; point (0,2,0) with normal (0,5,0) gives n = (0,1,0) and d = -2.
    Vec3 n;
    VecNormalize(&n, normal);
    out->a = n.x;
    out->b = n.y;
    out->c = n.z;
    out->d = static_cast<float>(-Dot3(&n, point));
}

extern "C" int ClipRect(KvRect* rect, const KvRect* clip) {
    // Edges that are inverted are first collapsed onto left or top, and then each edge is clamped
    // into clip on its own; with clip 0..100, a rect from 150 to 200 ends with left and right both
    // at 100, so its width is zero.
    if (rect->right < rect->left) rect->right = rect->left;
    if (rect->bottom < rect->top) rect->bottom = rect->top;
    if (rect->bottom > clip->bottom) rect->bottom = clip->bottom;
    else if (rect->bottom < clip->top) rect->bottom = clip->top;
    if (rect->top > clip->bottom) rect->top = clip->bottom;
    else if (rect->top < clip->top) rect->top = clip->top;
    if (rect->right > clip->right) rect->right = clip->right;
    else if (rect->right < clip->left) rect->right = clip->left;
    if (rect->left > clip->right) rect->left = clip->right;
    else if (rect->left < clip->left) rect->left = clip->left;
    return 0;
}

// ---------------------------------------------------------------- out-pointer operations

extern "C" int MatIdentity(Mat4* out) {
    *out = kIdentity;
    return 0;
}

extern "C" int MatMultiply(Mat4* out, const Mat4* a, const Mat4* b) {
    // A null out makes the call do nothing and still return 0.
    if (out == nullptr) return 0;
    Mat4 r;  // out may be a or b
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            double sum = 0.0;
            // Row i of a is dotted with column j of b, which suits row vectors: with VecTransform,
            // a vector goes through a first and then b.
            for (int k = 0; k < 4; ++k) sum += static_cast<double>(a->m[i][k]) * b->m[k][j];
            r.m[i][j] = static_cast<float>(sum);
        }
    }
    *out = r;
    return 0;
}

extern "C" int MatPerspectiveFov(Mat4* out, float fov, float zNear, float zFar, float aspect) {
    // Any negative aspect selects DefaultAspect, so callers can pass -1 to follow the screen size.
    if (aspect < 0.0f) aspect = DefaultAspect();
    float s, co;
    FSinCos(fov * 0.5f, &s, &co);
    // Fails with -1 and leaves out untouched when near and far almost coincide or when half the
    // field of view has a sine near zero, which would make the cotangent unbounded.
    if (fabsf(zFar - zNear) < 0.0001f || fabsf(s) < 0.0001f) return -1;
    const float cot = co / s;
    memset(out, 0, sizeof(*out));
    // With fov = π/2, s equals co, so cot = 1; with aspect 0.75, x is scaled by 0.75 and y by 1.
    out->m[0][0] = aspect * cot;
    out->m[1][1] = cot;
    // m[2][3] = 1 copies z into w; after the divide by w, z = zNear maps to 0 and z = zFar maps to
    // (zFar² - zNear·zFar)/(zFar - zNear)/zFar = 1.
    out->m[2][2] = zFar / (zFar - zNear);
    out->m[2][3] = 1.0f;
    out->m[3][2] = -zNear * zFar / (zFar - zNear);
    return 0;
}

extern "C" int MatOrtho(Mat4* out, float height, float zNear, float zFar, float aspect) {
    if (aspect < 0.0f) aspect = DefaultAspect();
    if (fabsf(zNear - zFar) < 0.0001f) return -1;
    memset(out, 0, sizeof(*out));
    // The view width is height / aspect; height 480 with aspect 0.75 gives width 640, so m[0][0] =
    // 2/640 maps x from -320..320 onto -1..1.
    out->m[0][0] = 2.0f / (height / aspect);
    out->m[1][1] = 2.0f / height;
    out->m[2][2] = 1.0f / (zFar - zNear);
    // Depth becomes (z - zNear)/(zFar - zNear): 0 at the near plane and 1 at the far plane, with
    // no divide by w.
    out->m[3][2] = zNear / (zNear - zFar);
    out->m[3][3] = 1.0f;
    return 0;
}

extern "C" int MatTranspose(Mat4* out, const Mat4* in) {
    const Mat4 copy = *in;  // out may be in
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out->m[i][j] = copy.m[j][i];
    }
    return 0;
}

extern "C" int MatInverse(Mat4* out, const Mat4* in) {
    double a[4][4];
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) a[i][j] = in->m[i][j];
    }
    // Cofactors through the 2x2 minors of the top and bottom row pairs.
    const double s0 = a[0][0] * a[1][1] - a[1][0] * a[0][1];
    const double s1 = a[0][0] * a[1][2] - a[1][0] * a[0][2];
    const double s2 = a[0][0] * a[1][3] - a[1][0] * a[0][3];
    const double s3 = a[0][1] * a[1][2] - a[1][1] * a[0][2];
    const double s4 = a[0][1] * a[1][3] - a[1][1] * a[0][3];
    const double s5 = a[0][2] * a[1][3] - a[1][2] * a[0][3];
    const double c5 = a[2][2] * a[3][3] - a[3][2] * a[2][3];
    const double c4 = a[2][1] * a[3][3] - a[3][1] * a[2][3];
    const double c3 = a[2][1] * a[3][2] - a[3][1] * a[2][2];
    const double c2 = a[2][0] * a[3][3] - a[3][0] * a[2][3];
    const double c1 = a[2][0] * a[3][2] - a[3][0] * a[2][2];
    const double c0 = a[2][0] * a[3][1] - a[3][0] * a[2][1];
    // The determinant is a Laplace expansion over the two row pairs, where each s is a 2x2 minor
    // of rows 0 and 1 and each c is the complementary minor of rows 2 and 3.
    const float det = static_cast<float>(s0 * c5 - s1 * c4 + s2 * c3 + s3 * c2 - s4 * c1 + s5 * c0);
    // Any determinant within ±1e-7 counts as singular (for example, a matrix with two equal rows
    // gives 0): the call returns -1 and out is left untouched.
    if (det > -1e-7f && det < 1e-7f) return -1;
    const double inv = 1.0 / det;
    double r[4][4];
    r[0][0] = (a[1][1] * c5 - a[1][2] * c4 + a[1][3] * c3) * inv;
    r[0][1] = (-a[0][1] * c5 + a[0][2] * c4 - a[0][3] * c3) * inv;
    r[0][2] = (a[3][1] * s5 - a[3][2] * s4 + a[3][3] * s3) * inv;
    r[0][3] = (-a[2][1] * s5 + a[2][2] * s4 - a[2][3] * s3) * inv;
    r[1][0] = (-a[1][0] * c5 + a[1][2] * c2 - a[1][3] * c1) * inv;
    r[1][1] = (a[0][0] * c5 - a[0][2] * c2 + a[0][3] * c1) * inv;
    r[1][2] = (-a[3][0] * s5 + a[3][2] * s2 - a[3][3] * s1) * inv;
    r[1][3] = (a[2][0] * s5 - a[2][2] * s2 + a[2][3] * s1) * inv;
    r[2][0] = (a[1][0] * c4 - a[1][1] * c2 + a[1][3] * c0) * inv;
    r[2][1] = (-a[0][0] * c4 + a[0][1] * c2 - a[0][3] * c0) * inv;
    r[2][2] = (a[3][0] * s4 - a[3][1] * s2 + a[3][3] * s0) * inv;
    r[2][3] = (-a[2][0] * s4 + a[2][1] * s2 - a[2][3] * s0) * inv;
    r[3][0] = (-a[1][0] * c3 + a[1][1] * c1 - a[1][2] * c0) * inv;
    r[3][1] = (a[0][0] * c3 - a[0][1] * c1 + a[0][2] * c0) * inv;
    r[3][2] = (-a[3][0] * s3 + a[3][1] * s1 - a[3][2] * s0) * inv;
    r[3][3] = (a[2][0] * s3 - a[2][1] * s1 + a[2][2] * s0) * inv;
    // out is written only after every entry has been computed from the copy in a, so out may be
    // in.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) out->m[i][j] = static_cast<float>(r[i][j]);
    }
    return 0;
}

extern "C" int MatViewport(Mat4* out, float centreX, float centreY, float width, float height) {
    memset(out, 0, sizeof(*out));
    out->m[0][0] = width * 0.5f;
    // y is negated, so clip y = +1 lands on centreY - height/2; with width 640, height 480 and
    // centre (320, 240), clip (1,1) maps to (640, 0).
    out->m[1][1] = -height * 0.5f;
    out->m[2][2] = 1.0f;
    out->m[3][3] = 1.0f;
    out->m[3][0] = centreX;
    out->m[3][1] = centreY;
    return 0;
}

extern "C" int MatLookAt(Mat4* out, const Vec3* eye, const Vec3* target, const Vec3* up) {
    Vec3 z, x, y;
    // z points from eye to target, x = up × z, and y = z × x; normalising after the crosses means
    // up need not be unit length or perpendicular to z, but an up parallel to z makes x zero.
    VecSub(&z, target, eye);
    VecCross(&x, up, &z);
    VecCross(&y, &z, &x);
    VecNormalize(&x, &x);
    VecNormalize(&y, &y);
    VecNormalize(&z, &z);
    // The axes are stored as columns, and the last row holds -axis·eye, so the eye maps to the
    // origin.
    const Mat4 r = {{{x.x, y.x, z.x, 0.0f},
                     {x.y, y.y, z.y, 0.0f},
                     {x.z, y.z, z.z, 0.0f},
                     {static_cast<float>(-Dot3(&x, eye)), static_cast<float>(-Dot3(&y, eye)),
                      static_cast<float>(-Dot3(&z, eye)), 1.0f}}};
    *out = r;
    return 0;
}

extern "C" int VecNormalize(Vec3* out, const Vec3* in) {
    const double length = sqrt(Dot3(in, in));
    // The result is built in r before it is stored, so out may be in, as in MatLookAt's
    // VecNormalize(&x, &x).
    const Vec3 r = {static_cast<float>(in->x / length), static_cast<float>(in->y / length),
                    static_cast<float>(in->z / length)};
    *out = r;
    return 0;
}

extern "C" int VecSub(Vec3* out, const Vec3* a, const Vec3* b) {
    const Vec3 r = {a->x - b->x, a->y - b->y, a->z - b->z};
    *out = r;
    return 0;
}

extern "C" int VecCross(Vec3* out, const Vec3* a, const Vec3* b) {
    const Vec3 r = {
        static_cast<float>(static_cast<double>(a->y) * b->z - static_cast<double>(a->z) * b->y),
        static_cast<float>(static_cast<double>(a->z) * b->x - static_cast<double>(a->x) * b->z),
        static_cast<float>(static_cast<double>(a->x) * b->y - static_cast<double>(a->y) * b->x)};
    *out = r;
    return 0;
}

extern "C" float VecDot(const Vec3* a, const Vec3* b) { return static_cast<float>(Dot3(a, b)); }

extern "C" int VecTransform(Vec3* out, const Vec3* in, const Mat4* m) {
    const double x = in->x, y = in->y, z = in->z;
    // in is treated as the row vector (x, y, z, 1), so row 3 of m adds the translation; the
    // resulting w is discarded and nothing is divided.
    const Vec3 r = {static_cast<float>(x * m->m[0][0] + y * m->m[1][0] + z * m->m[2][0] + m->m[3][0]),
                    static_cast<float>(x * m->m[0][1] + y * m->m[1][1] + z * m->m[2][1] + m->m[3][1]),
                    static_cast<float>(x * m->m[0][2] + y * m->m[1][2] + z * m->m[2][2] + m->m[3][2])};
    *out = r;
    return 0;
}

extern "C" int VecTransformSR(Vec3* out, const Vec3* in, const Mat4* m) {
    const double x = in->x, y = in->y, z = in->z;
    // Row 3 of m is left out, so only the upper 3x3 applies and the translation has no effect.
    const Vec3 r = {static_cast<float>(x * m->m[0][0] + y * m->m[1][0] + z * m->m[2][0]),
                    static_cast<float>(x * m->m[0][1] + y * m->m[1][1] + z * m->m[2][1]),
                    static_cast<float>(x * m->m[0][2] + y * m->m[1][2] + z * m->m[2][2])};
    *out = r;
    return 0;
}

extern "C" int VecTransform4(Vec3* out, float* outW, const Vec3* in, const float* inW,
                             const Mat4* m) {
    const double x = in->x, y = in->y, z = in->z, w = *inW;
    double r[4];
    // All four components are used, with w taken from inW and the resulting w returned in outW
    // without any divide.
    for (int j = 0; j < 4; ++j) r[j] = x * m->m[0][j] + y * m->m[1][j] + z * m->m[2][j] + w * m->m[3][j];
    out->x = static_cast<float>(r[0]);
    out->y = static_cast<float>(r[1]);
    out->z = static_cast<float>(r[2]);
    *outW = static_cast<float>(r[3]);
    return 0;
}

// ---------------------------------------------------------------- by-value operations

extern "C" Mat4 GetIdentityMatrix(void) { return kIdentity; }

extern "C" Mat4 GetProductMatrix(Mat4 a, Mat4 b) {
    Mat4 r;
    MatMultiply(&r, &a, &b);
    return r;
}

extern "C" Mat4 GetRotationYMatrix(float angle) {
    float s, c;
    FSinCos(angle, &s, &c);
    // With row vectors, (1,0,0) maps to (c, 0, -s); at angle π/2 it becomes (0, 0, -1).
    const Mat4 r = {{{c, 0, -s, 0}, {0, 1, 0, 0}, {s, 0, c, 0}, {0, 0, 0, 1}}};
    return r;
}

extern "C" Mat4 GetTranslationMatrix(float x, float y, float z) {
    Mat4 r = kIdentity;
    // The translation sits in row 3, which is where VecTransform reads it.
    r.m[3][0] = x;
    r.m[3][1] = y;
    r.m[3][2] = z;
    return r;
}

extern "C" Vec3 GetCross(Vec3 a, Vec3 b) {
    Vec3 r;
    VecCross(&r, &a, &b);
    return r;
}

// Unlike GetLength, this applies no threshold.
extern "C" float GetSquaredLength(Vec3 v) { return static_cast<float>(Dot3(&v, &v)); }

extern "C" Vec3 GetTransformed(Vec3 v, Mat4 m) {
    Vec3 r;
    VecTransform(&r, &v, &m);
    return r;
}

extern "C" Vec3 GetTransformedSR(Vec3 v, Mat4 m) {
    Vec3 r;
    VecTransformSR(&r, &v, &m);
    return r;
}

extern "C" Vec3 GetNormalized(Vec3 v) {
    const float sq = static_cast<float>(Dot3(&v, &v));
    // A squared length below 1e-7 returns (-1, -1, -1) instead of dividing by a near-zero length.
    if (sq < 1e-7f) return Vec3{-1.0f, -1.0f, -1.0f};
    const double length = sqrt(static_cast<double>(sq));
    return Vec3{static_cast<float>(v.x / length), static_cast<float>(v.y / length),
                static_cast<float>(v.z / length)};
}

extern "C" float GetLength(Vec3 v) {
    const float sq = static_cast<float>(Dot3(&v, &v));
    // Lengths under about 3.16e-4, the square root of the 1e-7 threshold, are reported as 0.
    if (sq < 1e-7f) return 0.0f;
    return static_cast<float>(sqrt(static_cast<double>(sq)));
}
