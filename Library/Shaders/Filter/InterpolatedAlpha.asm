// From premultiplied alpha: each colour channel c becomes min(255, c x 255 / a) (in bytes,
// truncated), as the software form computes it; a pixel of alpha 0 becomes (0, 0, 0, 0).
ps_2_0
def c31, 255, 0.0009765625, 0.0039215686, 0.001953125   // 255, 1/1024, 1/255, 1/512
def c30, 0, 0, 0, 0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
max r1.w, r0.w, c31.w        // a reciprocal that stays finite at alpha 0
rcp r1.w, r1.w
mul r2.xyz, r0, r1.w
mul r2.xyz, r2, c31.x        // c x 255 / a in bytes
add r2.xyz, r2, c31.y
frc r3.xyz, r2
add r2.xyz, r2, -r3
mul_sat r2.xyz, r2, c31.z
mov r2.w, r0.w
cmp r0, -r0.w, c30, r2       // alpha 0: nothing
mov oC0, r0
