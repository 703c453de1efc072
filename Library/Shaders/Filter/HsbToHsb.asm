// Hue, saturation and brightness, first of two passes (hue shift): brightness applied to the
// colour, which is then taken apart into hue, saturation and lightness in the integer steps of
// the software form.  Out: (hue / 1536, p / 256, L / 255, alpha): the hue in 1536ths of the
// circle, the colour's own saturation p (0..256) and its lightness L (0..255), for
// Hsb_HSB_TO_RGB.pso.
//   c0 = (6 h, sat, bri, 0)
ps_2_0
def c31, 255, 0.5, 256, 0.0009765625        // 1/1024 lifts a value clear of rounding before a floor
def c30, 0.00390625, 512, 258, 1            // 1/256
def c29, 0, 512, 1024, 1536
def c28, 0.00065104167, 0.00390625, 0.0039215686, 0   // 1/1536, 1/256, 1/255
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
mul r1.xyz, r0, c31.x              // C: the channels in bytes
// B = trunc(bri x 256)
mul r2.x, c0.z, c31.z
abs r2.y, r2.x
frc r2.z, r2.y
add r2.y, r2.y, -r2.z
cmp r2.x, r2.x, r2.y, -r2.y
// brightness: C + (m B >> 8), m = C while B <= 0 (that is C (B + 256) >> 8), else 255 - C
add r3.xyz, -r1, c31.x
cmp r3.xyz, -r2.x, r1, r3
mul r2.y, r2.x, c30.x
mad r3.xyz, r3, r2.y, c31.w
frc r4.xyz, r3
add r3.xyz, r3, -r4
add r1.xyz, r1, r3
// largest, smallest, their sum and difference, L = sum >> 1
max r5.x, r1.x, r1.y
max r5.x, r5.x, r1.z
min r5.y, r1.x, r1.y
min r5.y, r5.y, r1.z
add r5.z, r5.x, r5.y
add r5.w, r5.x, -r5.y
mad r6.x, r5.z, c31.y, c31.w
frc r6.y, r6.x
add r6.x, r6.x, -r6.y
// p = (difference x 256) / (dark ? sum : 512 - sum), dark while sum < 258
add r6.z, -r5.z, c30.y
add r6.w, r5.z, -c30.z
cmp r6.z, r6.w, r6.z, r5.z
max r6.z, r6.z, c30.w              // black: no division by 0 (its difference is 0)
rcp r6.z, r6.z
mul r6.w, r5.w, c31.z
mad r6.w, r6.w, r6.z, c31.w
frc r7.x, r6.w
add r6.w, r6.w, -r7.x
// hue from q = (largest - C) x 256 / difference, per channel: red largest qB - qG, green
// largest qR - qB + 512, else qG - qR + 1024; below 0 one turn more
max r7.y, r5.w, c30.w
rcp r7.y, r7.y
mul r7.y, r7.y, c31.z
add r8.xyz, r5.x, -r1
mad r8.xyz, r8, r7.y, c31.w
frc r9.xyz, r8
add r8.xyz, r8, -r9
add r9.xyz, r8.zxyw, -r8.yzxw
add r9.xyz, r9, c29
add r10.xyz, r1, -r5.x             // 0 where the channel is the largest
cmp r9.y, r10.y, r9.y, r9.z
cmp r9.x, r10.x, r9.x, r9.y
add r9.y, r9.x, c29.w
cmp r9.x, r9.x, r9.x, r9.y
mul r0.x, r9.x, c28.x
mul r0.y, r6.w, c28.y
mul r0.z, r6.x, c28.z
mov oC0, r0
