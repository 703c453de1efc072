// SampleScene.h — the sample program's scene: an N x N wall of sprite meshes under a camera that
// orbits the origin, moved by the keys.  SampleProgram.cpp runs it frame after frame; the tests
// and the drawing benchmark run the same steps.  Main thread only.
#pragma once

#include "Kelvra.h"
#include "SpriteMesh.h"

// Constants of the scene.  The angles are single-precision values.
constexpr float kSampleStartYaw = -1.5707964f;  // -pi/2: the camera on the -z axis
constexpr float kSampleAngleStep = 0.1f;
constexpr float kSamplePitchLimit = 1.4707963f;  // pi/2 - 0.1
constexpr float kSampleDistanceStep = 8.0f;
constexpr float kSampleMinDistance = 50.0f;      // closer steps are refused from below this
constexpr float kSampleStartDistance = 150.0f;
constexpr float kSampleSpacing = 40.0f;          // between neighbouring copies
constexpr float kSampleNearClip = 10.0f;
constexpr float kSampleFarClip = 10000.0f;
constexpr int kSampleStartCount = 5;
constexpr int kSampleGrey = 128;                 // the clear colour's r, g and b

struct SampleScene {
    float yaw;       // radians about the origin, unlimited
    float pitch;     // radians, kept within about +-(kSamplePitchLimit + one step)
    float distance;  // from the origin
    int count;       // N: copies per row and per column
};

// The scene as the program starts it.
SampleScene StartSampleScene();

// The frame's input: held keys turn the camera (left shift with up and down changes the distance
// instead), and one typed byte, 'Z' or 'X' in either case, adds or removes a row and a column.
void ReadSampleInput(SampleScene* scene);

// Where the camera stands: at distance from the origin, pitch above the horizontal plane, at yaw
// round the y axis (x = cos yaw, z = sin yaw), each product in single precision.
Vec3 SampleCameraPosition(const SampleScene& scene);

// Clears the target and draws the wall, depth-tested, with the camera looking at the origin;
// depth testing and writing are off again afterwards.
void DrawSampleScene(const SampleScene& scene, const SpriteMesh& mesh);

// The frame rate the overlay shows, measured over windows of just over one second.
struct FrameStats {
    int frameCount;   // frames presented since the last measurement
    int fps;          // the last rate measured, 0 until the first
    int lastFpsTime;  // ElapsedMilliseconds of the last measurement (or of the start)
};
FrameStats StartFrameStats();
// Counts a presented frame; once more than 1000 ms have passed since the last measurement the
// count becomes the rate.
void UpdateFrameStats(FrameStats* stats);

// The overlay in the top-left corner, in white with the default font (edged from start-up): the
// copies drawn and the rate at y = 0, the two lines of key help at y = 16 and 32.  Drawn after
// the wall, before the frame is presented.
void DrawSampleOverlay(const SampleScene& scene, const FrameStats& stats);
