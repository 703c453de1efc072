// The model 3.0 default vertex shader: a Vertex3D transformed by the world, view and projection
// matrices the library keeps in vertex registers 94-97, 6-9 and 2-5 (each transposed, so m4x4
// applies it to a row vector), with its diffuse colour and first texture coordinates.
vs_3_0
dcl_position v0
dcl_color v1
dcl_texcoord v2
dcl_position o0
dcl_color o1
dcl_texcoord o2.xy
m4x4 r0, v0, c94
m4x4 r1, r0, c6
m4x4 o0, r1, c2
mov o1, v1
mov o2.xy, v2
