// Levels with gamma: each colour channel is brought from [min, max] to an entry of the gamma
// table (stage 1, 256 x 1, the value in every channel), which is brought to [out min, out max],
// truncated to bytes as the software form does: ((O0 << 8) + (O1 - O0) x v) >> 8.  The alpha
// stays.
//   c0 = (min, 1 / (max - min), out min, out max), 0..1
ps_2_0
def c31, 256, 0.5, 0.00390625, 255          // 256, 1/2, 1/256, 255
def c30, 0.0009765625, 0.0039215686, 0.99609375, 0   // 1/1024, 1/255, 255/256
dcl t0.xy
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
add r1.xyz, r0, -c0.x
mul r1.xyz, r1, c0.y
mul r1.xyz, r1, c31.x        // the table entry, before truncation
add r1.xyz, r1, c30.x
frc r2.xyz, r1
add r1.xyz, r1, -r2
max r1.xyz, r1, c30.w
min r1.xyz, r1, c31.w
add r1.xyz, r1, c31.y
mul r1.xyz, r1, c31.z        // the entry's middle
mov r3.x, r1.x
mov r3.y, c31.y
mov r4.x, r1.y
mov r4.y, c31.y
mov r5.x, r1.z
mov r5.y, c31.y
texld r3, r3, s1
texld r4, r4, s1
texld r5, r5, s1
mov r6.x, r3.x
mov r6.y, r4.x
mov r6.z, r5.x
mul r7.x, c0.z, c31.w        // O0
mul r7.y, c0.w, c31.w        // O1
add r7.y, r7.y, -r7.x
mul r6.xyz, r6, c30.z        // v x 255 / 256
mad r6.xyz, r6, r7.y, r7.x
add r6.xyz, r6, c30.x
frc r2.xyz, r6
add r6.xyz, r6, -r2
mul r0.xyz, r6, c30.y
mov oC0, r0
