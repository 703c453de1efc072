// KvCamera.h — the camera, the 3D transforms, the lights and the material.
//
// 3D drawing places geometry with a world matrix (the program's), a view matrix made from the
// camera, a projection made from its field of view and clip distances, and a screen mapping
// that lets the camera's centre sit anywhere on the target while the draw area clips.  The
// matrices are kept with or without a device; with one they are sent as they change.  Lights
// live in a table of their own (handle kind 11).  The public operations are in Kelvra.h.
// Main thread only; no locks.
#pragma once

#include "../Kelvra.h"
#include "KvDevice.h"

namespace Kelvra {

struct CameraState {
    Vec3 eye, target, up;
    Mat4 world;
    Mat4 view;
    int projectionMode;  // 0 perspective, 2 the application's matrix
    float zNear, zFar;
    float aspectScale;
    float fov;
    Mat4 projection;
    Mat4 applicationProjection;
    float screenCenter[2];
    Mat4 cameraViewport;
    Mat4 screenViewport;
    Mat4 screenViewportInverse;
    Mat4 viewProjScreen;       // view x projection x cameraViewport
    Mat4 worldViewProjScreen;  // world x viewProjScreen
    int viewProjValid;
    int derivedValid;
    Mat4 screenToWorldMatrix;
    int screenToWorldValid;
    int transformsSent;  // world, view and projection reached the device since it was made
    int targetWidth, targetHeight;  // of the draw target the camera was last reset for
};
const CameraState* GetCameraState();

// Internal setters: each flushes the batch, stores, and sends to the device.
int SetViewTransform(const Mat4* m);
int SetProjectionTransform(const Mat4* m);
int SetCameraViewportMatrix(const Mat4* m);
int RefreshProjection();
int UpdateDerivedMatrices();

// The camera reset of a new draw target of w x h pixels.
void ResetCameraForTarget(int width, int height);
// The draw area as the screen mapping (its centre and size); the projection is sent again.
void SetScreenViewport(float centreX, float centreY, float width, float height);
// The world, view and projection have been sent to the device at least once.
void EnsureTransformsSent();

// Sends the lights that changed (draw preparation runs it when lighting is on).
int RefreshLights();
// The handle of the default light, or -1.
int DefaultLightHandle();

// Installs the layer's part in the device's life.
void RegisterCameraLayer();

}  // namespace Kelvra
