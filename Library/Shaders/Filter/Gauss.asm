// Gaussian blur, one pass along x or y (the library's registers say which): the middle pixel
// by the first weight plus, for k = 1 .. WEIGHTS - 1, weight k times the two samples at
// +-offset k.  Under bilinear filtering a sample 2k - 0.5 pixels away is the mean of pixels
// 2k - 1 and 2k, so the pass weighs 4 WEIGHTS - 3 pixels.  WEIGHTS is 4, 8 or 16 (the 8-, 16- and
// 32-pixel forms).
//   c0 = (texture width, texture height, 0, 0)
//   c1-c4 = the 16 weights, four to a register
//   c5-c20 = the offsets 0, 1.5, 3.5 ... 29.5 texels in texture units (x or y)
ps_2_0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
mul r0, r0, c1.x
add r1.xy, t0, c6
add r2.xy, t0, -c6
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c1.y, r0
add r1.xy, t0, c7
add r2.xy, t0, -c7
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c1.z, r0
add r1.xy, t0, c8
add r2.xy, t0, -c8
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c1.w, r0
#if WEIGHTS > 4
add r1.xy, t0, c9
add r2.xy, t0, -c9
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c2.x, r0
add r1.xy, t0, c10
add r2.xy, t0, -c10
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c2.y, r0
add r1.xy, t0, c11
add r2.xy, t0, -c11
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c2.z, r0
add r1.xy, t0, c12
add r2.xy, t0, -c12
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c2.w, r0
#endif
#if WEIGHTS > 8
add r1.xy, t0, c13
add r2.xy, t0, -c13
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c3.x, r0
add r1.xy, t0, c14
add r2.xy, t0, -c14
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c3.y, r0
add r1.xy, t0, c15
add r2.xy, t0, -c15
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c3.z, r0
add r1.xy, t0, c16
add r2.xy, t0, -c16
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c3.w, r0
add r1.xy, t0, c17
add r2.xy, t0, -c17
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c4.x, r0
add r1.xy, t0, c18
add r2.xy, t0, -c18
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c4.y, r0
add r1.xy, t0, c19
add r2.xy, t0, -c19
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c4.z, r0
add r1.xy, t0, c20
add r2.xy, t0, -c20
texld r1, r1, s0
texld r2, r2, s0
add r1, r1, r2
mad r0, r1, c4.w, r0
#endif
mov oC0, r0
