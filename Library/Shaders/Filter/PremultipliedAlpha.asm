// To premultiplied alpha: each colour channel c becomes c x a >> 8 (in bytes), as the software
// form computes it; the alpha stays.
ps_2_0
def c31, 254.00390625, 0.001953125, 0.0039215686, 0    // 255 x 255 / 256, 1/512, 1/255
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
mul r1.xyz, r0, r0.w
mul r1.xyz, r1, c31.x        // c x a / 256 in bytes
add r1.xyz, r1, c31.y        // lifted clear of rounding before the floor
frc r2.xyz, r1
add r1.xyz, r1, -r2
mul r0.xyz, r1, c31.z
mov oC0, r0
