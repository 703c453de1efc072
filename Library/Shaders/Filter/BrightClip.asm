// Luminance clipping: pixels whose luminance lies below (GREATER 0) or above (GREATER 1) the
// level become the fill colour (FILL 1) or are not written at all (FILL 0); the others are
// copied.
//   c0 = (level, level, level, level), 0..1
//   c1 = luminance weights (0.299, 0.587, 0.114, 0)
//   c2 = the fill colour (r, g, b, a)
ps_2_0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c1
// r1 < 0 exactly on the clipped side
#if GREATER
add r1, c0, -r1.x
#else
add r1, r1.x, -c0
#endif
#if FILL
mov r2, c2
cmp r0, r1.x, r0, r2
#else
texkill r1
#endif
mov oC0, r0
