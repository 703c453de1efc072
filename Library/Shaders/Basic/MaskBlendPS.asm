// The mask shader: the picture of stage 0 times the diffuse colour, its alpha multiplied by the
// mask (the first channel of stage 1, coordinates from set 1).
ps_2_0
dcl t0.xy
dcl t1.xy
dcl v0
dcl_2d s0
dcl_2d s1
texld r0, t0, s0
texld r1, t1, s1
mul r0, r0, v0
mul r0.w, r0.w, r1.x
mov oC0, r0
