// Hue, saturation and brightness in the integer steps of the software form.
//   PASS 1 (Hsb_RGB_TO_HSB.pso, hue shift): the brightness applied, the colour taken apart into
//          (hue / 1536, p / 256, L / 255, alpha): the hue in 1536ths of the circle, the colour's
//          own saturation p (0..256) and its lightness L (0..255).
//   PASS 2 (Hsb_HSB_TO_RGB.pso, hue shift): from what pass 1 wrote, the hue shifted by H and
//          the colour put together again.
//   PASS 3 (Hsb_HSB_HLOCK.pso, hue set): both in one, the hue set to H.
//   c0 = (6 h, sat, bri, 0)
ps_2_0
def c31, 255, 0.5, 256, 0.0009765625        // 1/1024 lifts a value clear of rounding before a floor
def c30, 0.00390625, 512, 258, 1            // 1/256
def c29, 1536, 128, 129, 0.0078125          // 1/128
def c28, -0.0039215686, 0.0039215686, 0.0039215686, 0   // (-1, 1, 1) / 255
def c27, 2.0039216, 0, -2.0078431, 1                    // (511, 0, -512) / 255
def c26, 0.0039215686, -0.0039215686, -0.0039215686, -0.00390625   // (1, -1, -1) / 255, -1/256
def c25, -4.0156863, 4.0117647, 6.0196078, 0            // (-1024, 1023, 1535) / 255
def c24, 0, 512, 1024, 1536
def c23, 0.00065104167, 0.00390625, 0.0039215686, 0     // 1/1536, 1/256, 1/255
def c22, 1536, 256, 255, 0                              // the units of (hue, p, L)
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
// (H, S - 256, B) = trunc(c0 x 256)
mul r2.xyz, c0, c31.z
abs r3.xyz, r2
frc r4.xyz, r3
add r3.xyz, r3, -r4
cmp r2.xyz, r2, r3, -r3
#if PASS == 2
// hue 0..1535, p 0..256 and L 0..255 as pass 1 wrote them
mad r1.xyz, r0, c22, c31.y
frc r4.xyz, r1
add r1.xyz, r1, -r4
// the hue shifted by H, back into 0..1535
add r1.x, r1.x, r2.x
add r3.x, r1.x, c29.x
cmp r1.x, r1.x, r1.x, r3.x
add r3.x, r1.x, -c29.x
cmp r1.x, r3.x, r3.x, r1.x
#else
mul r1.xyz, r0, c31.x              // C: the channels in bytes
// brightness: C + (m B >> 8), m = C while B <= 0 (that is C (B + 256) >> 8), else 255 - C
add r3.xyz, -r1, c31.x
cmp r3.xyz, -r2.z, r1, r3
mul r2.w, r2.z, c30.x
mad r3.xyz, r3, r2.w, c31.w
frc r4.xyz, r3
add r3.xyz, r3, -r4
add r1.xyz, r1, r3
// largest, smallest, their sum and difference
max r5.x, r1.x, r1.y
max r5.x, r5.x, r1.z
min r5.y, r1.x, r1.y
min r5.y, r5.y, r1.z
add r5.z, r5.x, r5.y
add r5.w, r5.x, -r5.y
#if PASS == 1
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
add r9.xyz, r9, c24
add r10.xyz, r1, -r5.x             // 0 where the channel is the largest
cmp r9.y, r10.y, r9.y, r9.z
cmp r9.x, r10.x, r9.x, r9.y
add r9.y, r9.x, c24.w
cmp r9.x, r9.x, r9.x, r9.y
#endif
// p = (difference x 256) / (dark ? sum : 512 - sum), dark while sum < 258
add r6.z, -r5.z, c30.y
add r6.w, r5.z, -c30.z
cmp r6.z, r6.w, r6.z, r5.z
max r6.z, r6.z, c30.w              // black: no division by 0 (its difference is 0)
rcp r6.z, r6.z
mul r6.w, r5.w, c31.z
mad r6.w, r6.w, r6.z, c31.w
frc r7.x, r6.w
add r1.y, r6.w, -r7.x              // p
// L = sum >> 1
mad r1.z, r5.z, c31.y, c31.w
frc r6.y, r1.z
add r1.z, r1.z, -r6.y
#if PASS == 1
mul r0.x, r9.x, c23.x
mul r0.y, r1.y, c23.y
mul r0.z, r1.z, c23.z
#else
// the hue: H, a full turn counting as 0
add r3.x, r2.x, -c29.x
cmp r1.x, r3.x, r3.x, r2.x
#endif
#endif
#if PASS != 1
// q = min(256, S p >> 8); k = (256 - q) / 256
add r2.y, r2.y, c31.z
mul r3.y, r2.y, r1.y
mad r3.y, r3.y, c30.x, c31.w
frc r4.y, r3.y
add r3.y, r3.y, -r4.y
min r3.y, r3.y, c31.z
mad r3.z, r3.y, c26.w, c27.w
// the pure colour of the hue x in bytes: R = max(511 - x, x - 1024), G = min(x, 1023 - x),
// B = min(x - 512, 1535 - x), each within 0..255
mad_sat r4.xyz, r1.x, c28, c27
mad_sat r5.xyz, r1.x, c26, c25
max r6.x, r4.x, r5.x
min r6.yz, r4, r5
mul r6.xyz, r6, c31.x
// towards grey: v + ((128 - v) (256 - q) >> 8)
add r7.xyz, -r6, c29.y
mad r7.xyz, r7, r3.z, c31.w
frc r8.xyz, r7
add r7.xyz, r7, -r8
add r6.xyz, r6, r7
// lightness: dark (L <= 128) v L >> 7, else v + ((255 - v)(L - 128) x 2 >> 8); both
// base + (m f >> 0) with m = v or 255 - v, f = L / 128 or (L - 128) / 128, base 0 or v
add r9.x, r1.z, -c29.z
mul r9.y, r1.z, c29.w
add r9.z, r9.y, -c27.w
cmp r9.y, r9.x, r9.z, r9.y
add r7.xyz, -r6, c31.x
cmp r7.xyz, r9.x, r7, r6
mad r8.xyz, r7, r9.y, c31.w
frc r10.xyz, r8
add r8.xyz, r8, -r10
cmp r10.xyz, r9.x, r6, c28.w
add r6.xyz, r8, r10
mul r0.xyz, r6, c28.y
#endif
mov oC0, r0
