// Vector and matrix math: the library's conventions (row vectors, A x B applies A first,
// left-handed, depth 0..1, aspect height / width) and the edge cases of each operation.

#include <gtest/gtest.h>

#include <math.h>
#include <string.h>

#include "Kelvra.h"
#include "KvMath.h"

using namespace Kelvra;

// PublicMath.c
extern "C" int ClipRectFromC(KvRect* rect, const KvRect* clip);
// Both helpers are compiled as C, so they need C linkage here; the last test calls them to show
// that planes and rectangles are usable from a program that includes only Kelvra.h.
extern "C" Plane PlaneFromC(Vec3 point, Vec3 normal);

namespace {

const float kPi = 3.14159265358979f;

// Builds a matrix with every entry set to v; the tests fill an output with it before a call that
// should fail and then check that the call left it unchanged.
Mat4 Filled(float v) {
    Mat4 m;
    for (auto& row : m.m)
        for (float& x : row) x = v;
    return m;
}

// Compares entry by entry; a tolerance of 0 demands bit-for-bit equal floats, which the aliasing
// and untouched-output checks rely on.
bool SameMatrix(const Mat4& a, const Mat4& b, float tolerance) {
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j)
            if (fabsf(a.m[i][j] - b.m[i][j]) > tolerance) return false;
    return true;
}

// A point through a projection, divided by w.
Vec3 Project(const Mat4& m, Vec3 p) {
    // VecTransform4 is given w = 1 so p is treated as a point; a perspective matrix copies z into
    // w, so this divide yields the normalized device coordinates.
    Vec3 out;
    float w;
    const float one = 1.0f;
    VecTransform4(&out, &w, &p, &one, &m);
    return Vec3{out.x / w, out.y / w, out.z / w};
}

// TearDown clears the stored screen size so a size set by one test cannot change the
// negative-aspect perspective in another; with 0x0 the aspect falls back to 0.75.
class MathTest : public ::testing::Test {
protected:
    void TearDown() override { SetMathScreenSize(0, 0); }
};

}  // namespace

TEST_F(MathTest, RowVectorsAndTheFirstFactorAppliesFirst) {
    const Mat4 rotate = GetRotationYMatrix(kPi / 2);
    const Mat4 move = GetTranslationMatrix(10, 0, 0);
    EXPECT_EQ(move.m[3][0], 10.0f) << "translation in row 3";
    const Vec3 p = {1, 0, 0};
    // Rotation first: (1,0,0) turns to (0,0,-1), then moves by 10 in x.
    Vec3 q = GetTransformed(p, GetProductMatrix(rotate, move));
    EXPECT_NEAR(q.x, 10, 1e-5);
    EXPECT_NEAR(q.z, -1, 1e-5);
    // Translation first: (11,0,0) turns to (0,0,-11).
    q = GetTransformed(p, GetProductMatrix(move, rotate));
    EXPECT_NEAR(q.x, 0, 1e-5);
    EXPECT_NEAR(q.z, -11, 1e-5);
    // Directions ignore the translation; all four components keep w.
    q = GetTransformedSR(p, move);
    EXPECT_EQ(q.x, 1.0f);
    Vec3 out;
    float w;
    // An input w of 0 marks a direction: the translation row is multiplied by 0, and the output w
    // stays 0 because the translation matrix's last column is (0,0,0,1).
    const float zero = 0.0f;
    VecTransform4(&out, &w, &p, &zero, &move);
    EXPECT_EQ(out.x, 1.0f);
    EXPECT_EQ(w, 0.0f);
    // Makes sure the two factors differ, so the two products above really test the order of
    // multiplication.
    EXPECT_NE(memcmp(&rotate, &move, sizeof(Mat4)), 0);
}

TEST_F(MathTest, MultiplyAliasesAndNullOutput) {
    Mat4 a = GetRotationYMatrix(0.3f), b = GetTranslationMatrix(1, 2, 3);
    const Mat4 expected = GetProductMatrix(a, b);
    // The output aliases the first factor, and the result must still equal the product computed
    // beforehand exactly.
    ASSERT_EQ(MatMultiply(&a, &a, &b), 0);
    EXPECT_TRUE(SameMatrix(a, expected, 0));
    a = GetRotationYMatrix(0.3f);
    ASSERT_EQ(MatMultiply(&b, &a, &b), 0);
    EXPECT_TRUE(SameMatrix(b, expected, 0));
    // A null output is expected to return 0 rather than fail.
    EXPECT_EQ(MatMultiply(nullptr, &a, &b), 0);
    Mat4 t = GetTranslationMatrix(1, 2, 3);
    // An in-place transpose moves the translation from row 3 into column 3.
    MatTranspose(&t, &t);
    EXPECT_EQ(t.m[0][3], 1.0f);
    EXPECT_EQ(t.m[2][3], 3.0f);
    EXPECT_EQ(t.m[3][0], 0.0f);
}

TEST_F(MathTest, PerspectiveValuesDepthAndFailures) {
    Mat4 m;
    // Worked values for fov pi/4, near 10, far 10000, aspect 0.75: m11 = cot(pi/8) = 2.41421, m00
    // = 0.75 * 2.41421 = 1.81066, m22 = 10000 / 9990 = 1.001001, m32 = -10 * 10000 / 9990 =
    // -10.01001, and m23 = 1 copies z into w.
    ASSERT_EQ(MatPerspectiveFov(&m, kPi / 4, 10, 10000, 0.75f), 0);
    EXPECT_NEAR(m.m[1][1], 2.41421, 1e-4);
    EXPECT_NEAR(m.m[0][0], 1.81066, 1e-4);
    EXPECT_NEAR(m.m[2][2], 1.001001, 1e-6);
    EXPECT_NEAR(m.m[3][2], -10.01001, 1e-4);
    EXPECT_EQ(m.m[2][3], 1.0f);
    EXPECT_EQ(m.m[3][3], 0.0f);
    // Left-handed, depth 0..1: near maps to 0, far to 1, +z is in front.
    EXPECT_NEAR(Project(m, Vec3{0, 0, 10}).z, 0, 1e-5);
    EXPECT_NEAR(Project(m, Vec3{0, 0, 10000}).z, 1, 1e-5);

    // A far plane almost equal to the near plane and a zero field of view are both refused with
    // -1, and the output keeps its sentinel values.
    Mat4 untouched = Filled(7);
    EXPECT_EQ(MatPerspectiveFov(&untouched, kPi / 4, 10, 10.00005f, 0.75f), -1);
    EXPECT_EQ(MatPerspectiveFov(&untouched, 0, 10, 100, 0.75f), -1);
    EXPECT_TRUE(SameMatrix(untouched, Filled(7), 0));

    // A negative aspect takes height / width of the stored screen, 0.75 without one.
    const float cot = 1.0f / tanf(kPi / 8);
    struct Case {
        int w, h;
        float aspect;
    } cases[] = {{800, 600, 0.75f}, {0, 0, 0.75f}, {1280, 720, 0.5625f}};
    for (const Case& c : cases) {
        SetMathScreenSize(c.w, c.h);
        ASSERT_EQ(MatPerspectiveFov(&m, kPi / 4, 1, 100, -1), 0);
        EXPECT_NEAR(m.m[0][0], c.aspect * cot, 1e-5) << c.w << "x" << c.h;
    }
}

TEST_F(MathTest, OrthographicVolumeAndFailure) {
    Mat4 m;
    // The height is 600 and the width is 600 / 0.75 = 800; (400,300) maps to (1,1), so the volume
    // is centred on the origin, and depth becomes (z - 10) / 100.
    ASSERT_EQ(MatOrtho(&m, 600, 10, 110, 0.75f), 0);
    // 600 tall and 800 wide; depth near..far to 0..1.
    EXPECT_NEAR(GetTransformed(Vec3{400, 300, 10}, m).x, 1, 1e-6);
    EXPECT_NEAR(GetTransformed(Vec3{400, 300, 10}, m).y, 1, 1e-6);
    EXPECT_NEAR(GetTransformed(Vec3{0, 0, 10}, m).z, 0, 1e-6);
    EXPECT_NEAR(GetTransformed(Vec3{0, 0, 110}, m).z, 1, 1e-6);
    Mat4 untouched = Filled(3);
    // A near plane equal to the far plane is refused and the output is left untouched.
    EXPECT_EQ(MatOrtho(&untouched, 600, 5, 5, 0.75f), -1);
    EXPECT_TRUE(SameMatrix(untouched, Filled(3), 0));
}

TEST_F(MathTest, InverseOfRegularAndSingularMatrices) {
    Mat4 m = GetIdentityMatrix(), out;
    ASSERT_EQ(MatInverse(&out, &m), 0);
    EXPECT_TRUE(SameMatrix(out, GetIdentityMatrix(), 0));

    Mat4 view;
    const Vec3 eye = {3, 4, -20}, target = {1, 0, 2}, up = {0, 1, 0};
    MatLookAt(&view, &eye, &target, &up);
    // A rotation, a translation and a look-at view are combined so that the inverse is taken of a
    // general rigid transform, inverted in place.
    m = GetProductMatrix(GetProductMatrix(GetRotationYMatrix(0.7f), GetTranslationMatrix(5, -2, 9)), view);
    Mat4 inverse = m;
    ASSERT_EQ(MatInverse(&inverse, &inverse), 0) << "out may be in";
    EXPECT_TRUE(SameMatrix(GetProductMatrix(m, inverse), GetIdentityMatrix(), 1e-5f));

    Mat4 tiny = GetIdentityMatrix();
    // A diagonal entry of 5e-8 is treated as singular: the call returns -1 and does not write the
    // output.
    tiny.m[0][0] = 5e-8f;
    out = Filled(9);
    EXPECT_EQ(MatInverse(&out, &tiny), -1);
    EXPECT_TRUE(SameMatrix(out, Filled(9), 0));
}

TEST_F(MathTest, ViewportAndLookAt) {
    Mat4 vp;
    // The expected points show the mapping: x' = (x + 1) * 400 and y' = (1 - y) * 300, so y is
    // flipped so the origin is at the top left, and depth passes through unchanged.
    ASSERT_EQ(MatViewport(&vp, 400, 300, 800, 600), 0);
    Vec3 p = GetTransformed(Vec3{-1, 1, 0.5f}, vp);
    EXPECT_EQ(p.x, 0.0f);
    EXPECT_EQ(p.y, 0.0f);
    EXPECT_EQ(p.z, 0.5f);
    p = GetTransformed(Vec3{1, -1, 0}, vp);
    EXPECT_EQ(p.x, 800.0f);
    EXPECT_EQ(p.y, 600.0f);

    // Looking from -z at the origin: the target lies ahead (+z), world +x stays on the right.
    Mat4 view;
    const Vec3 eye = {0, 0, -10}, target = {0, 0, 0}, up = {0, 1, 0};
    ASSERT_EQ(MatLookAt(&view, &eye, &target, &up), 0);
    p = GetTransformed(target, view);
    EXPECT_NEAR(p.z, 10, 1e-5);
    p = GetTransformed(Vec3{1, 2, 0}, view);
    EXPECT_NEAR(p.x, 1, 1e-5);
    EXPECT_NEAR(p.y, 2, 1e-5);
    p = GetTransformed(eye, view);
    EXPECT_NEAR(GetLength(p), 0, 1e-5);
}

TEST_F(MathTest, VectorsAndTheirGuards) {
    const Vec3 zero = {0, 0, 0};
    // Normalizing the zero vector does not divide by zero; the expected result has -1 in x and z.
    const Vec3 n = GetNormalized(zero);
    EXPECT_EQ(n.x, -1.0f);
    EXPECT_EQ(n.z, -1.0f);
    EXPECT_EQ(GetLength(Vec3{0.0001f, 0, 0}), 0.0f) << "squared length 1e-8 is below 1e-7";
    EXPECT_EQ(GetLength(Vec3{3, 4, 0}), 5.0f);
    EXPECT_EQ(GetSquaredLength(Vec3{3, 4, 0}), 25.0f);
    Vec3 v = {0, 3, 4};
    VecNormalize(&v, &v);
    EXPECT_NEAR(v.y, 0.6, 1e-6);
    const Vec3 x = {1, 0, 0}, y = {0, 1, 0};
    Vec3 c = GetCross(x, y);
    EXPECT_EQ(c.z, 1.0f);
    Vec3 a = x;
    VecCross(&a, &a, &y);
    EXPECT_EQ(a.z, 1.0f) << "out may be a";
    VecSub(&a, &a, &x);
    EXPECT_EQ(a.x, -1.0f);
    EXPECT_EQ(VecDot(&x, &y), 0.0f);

    Plane plane;
    const Vec3 point = {0, 5, 0}, normal = {0, 2, 0};
    // The normal (0,2,0) is normalized to (0,1,0), and d = -dot(n, point) = -5.
    PlaneFromPointNormal(&plane, &point, &normal);
    EXPECT_EQ(plane.b, 1.0f);
    EXPECT_EQ(plane.d, -5.0f);
}

TEST_F(MathTest, RectanglesAreClippedToTheirIntersection) {
    struct Case {
        // Right and bottom are exclusive; a rectangle entirely outside the clip collapses to an
        // empty one at the clip's far corner, and an inverted one has right and bottom raised to
        // left and top; every case returns 0.
        Rect in, clip, out;
    } cases[] = {
        {{-10, -10, 50, 50}, {0, 0, 40, 30}, {0, 0, 40, 30}},
        {{100, 100, 120, 120}, {0, 0, 40, 30}, {40, 30, 40, 30}},
        {{5, 5, 2, 2}, {0, 0, 40, 30}, {5, 5, 5, 5}},
        {{10, 10, 20, 20}, {0, 0, 40, 30}, {10, 10, 20, 20}},
    };
    for (const Case& c : cases) {
        Rect r = c.in;
        EXPECT_EQ(ClipRect(&r, &c.clip), 0);
        EXPECT_EQ(memcmp(&r, &c.out, sizeof(Rect)), 0)
            << r.left << "," << r.top << "," << r.right << "," << r.bottom;
    }
}

// Planes and rectangles belong to the public interface: a C program that includes only Kelvra.h
// makes a plane and clips a rectangle (PublicMath.c).
TEST_F(MathTest, PlanesAndRectanglesAreReachedThroughThePublicHeader) {
    // (0,0,-4) is normalized to (0,0,-1), and d = -(3 * -1) = 3.
    const Plane plane = PlaneFromC(Vec3{1, 2, 3}, Vec3{0, 0, -4});
    EXPECT_EQ(plane.a, 0.0f);
    EXPECT_EQ(plane.b, 0.0f);
    EXPECT_EQ(plane.c, -1.0f);
    EXPECT_EQ(plane.d, 3.0f);

    KvRect rect = {-10, -10, 50, 50};
    const KvRect clip = {0, 0, 40, 30};
    EXPECT_EQ(ClipRectFromC(&rect, &clip), 0);
    EXPECT_EQ(rect.left, 0);
    EXPECT_EQ(rect.top, 0);
    EXPECT_EQ(rect.right, 40);
    EXPECT_EQ(rect.bottom, 30);
}
