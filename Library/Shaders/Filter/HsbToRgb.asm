// Hue, saturation and brightness, second of two passes (hue shift): from what
// Hsb_RGB_TO_HSB.pso wrote (hue / 1536, p / 256, L / 255, alpha), the hue is shifted and the
// colour put together again in the integer steps of the software form.
//   c0 = (6 h, sat, bri, 0)
ps_2_0
def c31, 255, 0.5, 256, 0.0009765625        // 1/1024 lifts a value clear of rounding before a floor
def c30, 0.00390625, 1536, 128, 129         // 1/256
def c29, 1536, 256, 255, 0.0078125          // the units of (hue, p, L); 1/128
def c28, -0.0039215686, 0.0039215686, 0.0039215686, 0   // (-1, 1, 1) / 255
def c27, 2.0039216, 0, -2.0078431, 1                    // (511, 0, -512) / 255
def c26, 0.0039215686, -0.0039215686, -0.0039215686, -0.00390625   // (1, -1, -1) / 255, -1/256
def c25, -4.0156863, 4.0117647, 6.0196078, 0            // (-1024, 1023, 1535) / 255
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
// hue 0..1535, p 0..256, L 0..255
mad r1.xyz, r0, c29, c31.y
frc r2.xyz, r1
add r1.xyz, r1, -r2
// (H, S - 256, B) = trunc(c0 x 256)
mul r2.xyz, c0, c31.z
abs r3.xyz, r2
frc r4.xyz, r3
add r3.xyz, r3, -r4
cmp r2.xyz, r2, r3, -r3
// the hue shifted by H, back into 0..1535
add r1.x, r1.x, r2.x
add r3.x, r1.x, c30.y
cmp r1.x, r1.x, r1.x, r3.x
add r3.x, r1.x, -c30.y
cmp r1.x, r3.x, r3.x, r1.x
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
add r7.xyz, -r6, c30.z
mad r7.xyz, r7, r3.z, c31.w
frc r8.xyz, r7
add r7.xyz, r7, -r8
add r6.xyz, r6, r7
// lightness: dark (L <= 128) v L >> 7, else v + ((255 - v)(L - 128) x 2 >> 8); both
// base + (m f >> 0) with m = v or 255 - v, f = L / 128 or (L - 128) / 128, base 0 or v
add r9.x, r1.z, -c30.w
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
mov oC0, r0
