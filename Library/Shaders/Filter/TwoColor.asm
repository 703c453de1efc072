// Two colours: a pixel whose luminance is below the threshold becomes the low colour, any other
// the high colour (alpha included).
//   c0 = (0.299, 0.587, 0.114, threshold / 255); c1 = low colour; c2 = high colour (r, g, b, a)
ps_2_0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c0
add r1.x, r1.x, -c0.w
mov r2, c2
cmp r0, r1.x, r2, c1
mov oC0, r0
