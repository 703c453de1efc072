// The built-in pixel shader of untextured draws: what the untextured texture-stage recipe TYPE
// computes from the diffuse colour.
//
//   TYPE  0 the diffuse colour; 1 the diffuse colour over the texture factor by the diffuse
//         alpha; 2 its complement; 3 four times it (saturated); 4-6 as 0, 2 and 3, then
//         multiplied by the diffuse alpha.  The alpha is the diffuse alpha.
//   ACH   1: for targets with an alpha channel, the colour leaves premultiplied by the alpha.
//
// Registers: c0 = (0, 0.5, 1, 2), the library's default; c5 = the texture factor, its bytes
// from the lowest (blue, green, red, alpha).
ps_2_0
def c31, 4, 4, 4, 4
dcl v0
mov r1, v0
#if TYPE == 1
mov r2.x, c5.z
mov r2.y, c5.y
mov r2.z, c5.x
lrp r1.xyz, v0.w, v0, r2
#elif TYPE == 2 || TYPE == 5
add r1.xyz, c0.z, -v0
#elif TYPE == 3 || TYPE == 6
mul_sat r1.xyz, v0, c31
#endif
#if TYPE >= 4
mul r1.xyz, r1, v0.w
#endif
#if ACH
mul r1.xyz, r1, r1.w
#endif
mov oC0, r1
