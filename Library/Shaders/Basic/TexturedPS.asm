// The built-in pixel shader of textured draws: what the texture-stage recipe TYPE computes, with
// the diffuse modulation applied (the library gives white vertices where none is wanted).
//
//   BLEND     0 without a blend texture; else the blend texture is on stage 1 (coordinates
//             from set 1) and the alpha is multiplied by its alpha (1), its first channel (2)
//             or one minus its alpha (3).
//   TYPE      0 texture times diffuse; 1 that over the texture factor by its alpha; 2 the
//             texture's complement times diffuse; 3 four times texture times diffuse
//             (saturated); 4-6 as 0, 2 and 3, then multiplied by the diffuse alpha.
//   IGCOLOR   1: the texture's colour is ignored (taken as white), only its alpha counts.
//   IGTALPHA  1: the alpha is the diffuse alpha alone; 0: texture alpha times diffuse alpha.
//   ACH       1: for targets with an alpha channel, the colour leaves premultiplied by the alpha.
//
// Registers: c0 = (0, 0.5, 1, 2), the library's default; c5 = the texture factor, its bytes
// from the lowest (blue, green, red, alpha).
ps_2_0
def c31, 4, 4, 4, 4
dcl t0.xy
dcl v0
dcl_2d s0
#if BLEND > 0
dcl t1.xy
dcl_2d s1
#endif
texld r0, t0, s0
#if IGCOLOR
mov r0.xyz, c0.z
#endif
#if TYPE == 2 || TYPE == 5
add r0.xyz, c0.z, -r0
#endif
mul r1, r0, v0
#if TYPE == 3 || TYPE == 6
mul_sat r1.xyz, r1, c31
#endif
#if IGTALPHA
mov r1.w, v0.w
#endif
#if TYPE == 1
mov r2.x, c5.z
mov r2.y, c5.y
mov r2.z, c5.x
lrp r1.xyz, r1.w, r1, r2
#endif
#if TYPE >= 4
mul r1.xyz, r1, v0.w
#endif
#if BLEND > 0
texld r3, t1, s1
#if BLEND == 1
mul r1.w, r1.w, r3.w
#elif BLEND == 2
mul r1.w, r1.w, r3.x
#else
add r3.w, c0.z, -r3.w
mul r1.w, r1.w, r3.w
#endif
#endif
#if ACH
mul r1.xyz, r1, r1.w
#endif
mov oC0, r1
