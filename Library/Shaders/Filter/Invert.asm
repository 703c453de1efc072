// Inversion: each colour channel becomes its complement; the alpha stays.
ps_2_0
def c31, 1, 1, 1, 0
dcl t0.xy
dcl_2d s0
texld r0, t0, s0
add r0.xyz, c31, -r0
mov oC0, r0
