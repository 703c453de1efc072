// Gradient map: a pixel becomes the gradient's colour at its luminance (alpha included): the
// luminance in bytes picks one of 256 entries across the gradient on stage 1 (its first row), the
// last entry first when REVERSE is 1.  Entry i is read at the middle of the i-th 256th of the
// gradient's texture.
//   c0 = luminance weights (0.299, 0.587, 0.114, 0)
ps_2_0
def c31, 255, 0.00390625, 0.001953125, 0     // 255, 1/256, 1/512
dcl t0.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
dp3 r1.x, r0, c0
mul r1.x, r1.x, c31.x
frc r2.x, r1.x
add r1.x, r1.x, -r2.x        // the entry, 0..255
#if REVERSE
add r1.x, c31.x, -r1.x
#endif
mad r1.x, r1.x, c31.y, c31.z // the entry's middle
mov r1.y, c31.w              // the first row
texld r0, r1, s1
mov oC0, r0
