// SpriteMesh.h — a small image turned into a solid block object: every opaque pixel becomes a
// unit square 3 units deep, neighbouring pixels merged into as few quads as a greedy scan finds,
// held in one vertex buffer and one index buffer and drawn with the image as its texture.
//
// Object space: x runs from -TW/2 to the right, y from 0 (the image's bottom edge, at TH) up to
// TH (its top row), front faces at z = -1.5 and back faces at z = +1.5 (TW, TH: the size of the
// graphic's texture).  Uses only the library's public functions; main thread only.
#pragma once

#include "Kelvra.h"

struct SpriteMesh {
    int vertexBuffer;  // -1 when empty
    int indexBuffer;
    int graphic;
};

// Builds the mesh from the image file: its alpha channel marks the solid pixels (any alpha above
// 0), its colours become the texture.  0 with the three handles valid, or -1 when the file cannot
// be read or a buffer cannot be made; then everything made on the way is released again (the
// mesh's fields may still hold the released handles, which draw nothing).  An image without an
// opaque pixel asks for empty buffers, which a device that makes its own buffers refuses (-1).
int BuildSpriteMesh(SpriteMesh* mesh, const char* fileName);

// Draws the mesh turned by angleY radians about the y axis and then moved to position, with the
// texture's transparency; the world matrix is the identity again afterwards.  0.
int DrawSpriteMesh(const SpriteMesh* mesh, Vec3 position, float angleY);
