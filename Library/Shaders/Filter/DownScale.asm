// Down-scaling by FACTOR (2, 4 or 8): each output pixel is the mean of its FACTOR x FACTOR block,
// truncated to bytes as the software form's shift does.  Drawn under bilinear filtering, each
// sample at a register's offset from the block's middle averages four pixels.
//   FACTOR 2: c0 = (0, 0); 4: c0-c3 = (-1, -1), (1, -1), (-1, 1), (1, 1); 8: c0-c15 = x and y
//   in {-3, -1, 1, 3}, y outer; offsets in texture units
ps_2_0
def c31, 255, 0.0009765625, 0.0039215686, 0   // 255, 1/1024, 1/255
#if FACTOR == 2
def c30, 1, 1, 1, 1
#elif FACTOR == 4
def c30, 0.25, 0.25, 0.25, 0.25
#else
def c30, 0.0625, 0.0625, 0.0625, 0.0625
#endif
dcl t0.xy
dcl_2d s0
add r0.xy, t0, c0
texld r0, r0, s0
#if FACTOR >= 4
add r1.xy, t0, c1
add r2.xy, t0, c2
add r3.xy, t0, c3
texld r1, r1, s0
texld r2, r2, s0
texld r3, r3, s0
add r0, r0, r1
add r2, r2, r3
add r0, r0, r2
#endif
#if FACTOR == 8
add r1.xy, t0, c4
add r2.xy, t0, c5
add r3.xy, t0, c6
add r4.xy, t0, c7
texld r1, r1, s0
texld r2, r2, s0
texld r3, r3, s0
texld r4, r4, s0
add r1, r1, r2
add r3, r3, r4
add r0, r0, r1
add r0, r0, r3
add r1.xy, t0, c8
add r2.xy, t0, c9
add r3.xy, t0, c10
add r4.xy, t0, c11
texld r1, r1, s0
texld r2, r2, s0
texld r3, r3, s0
texld r4, r4, s0
add r1, r1, r2
add r3, r3, r4
add r0, r0, r1
add r0, r0, r3
add r1.xy, t0, c12
add r2.xy, t0, c13
add r3.xy, t0, c14
add r4.xy, t0, c15
texld r1, r1, s0
texld r2, r2, s0
texld r3, r3, s0
texld r4, r4, s0
add r1, r1, r2
add r3, r3, r4
add r0, r0, r1
add r0, r0, r3
#endif
mul r0, r0, c30              // the mean
mul r0, r0, c31.x
add r0, r0, c31.y
frc r1, r0
add r0, r0, -r1
mul r0, r0, c31.z
mov oC0, r0
