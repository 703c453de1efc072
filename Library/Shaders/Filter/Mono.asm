// Tinted monochrome: the luminance plus a per-channel offset, truncated to bytes as the software
// form does; the alpha stays.
//   c0 = luminance weights (0.299, 0.587, 0.114, 0)
//   c1 = offsets (1.402 cr, -0.34414 cb - 0.71414 cr, 1.772 cb, 0)
ps_2_0
def c31, 255, 0.0039215686, 0, 0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
dp3 r1.x, r0, c0
add r1.xyz, r1.x, c1
mul r1.xyz, r1, c31.x
frc r2.xyz, r1
add r1.xyz, r1, -r2
mul_sat r0.xyz, r1, c31.y
mov oC0, r0
