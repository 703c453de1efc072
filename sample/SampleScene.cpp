// SampleScene.cpp — the sample's keys, camera and wall.

#include "SampleScene.h"

#include <math.h>

SampleScene StartSampleScene() {
    SampleScene scene;
    scene.yaw = kSampleStartYaw;
    scene.pitch = 0.0f;
    scene.distance = kSampleStartDistance;
    scene.count = kSampleStartCount;
    return scene;
}

void ReadSampleInput(SampleScene* scene) {
    // While left shift is held, left and right do nothing. Up and down change only the distance,
    // and it has no upper limit.
    if (IsKeyDown(KEY_LSHIFT)) {
        // The test comes before the step, so the closest distance is 46.
        if (IsKeyDown(KEY_UP) && scene->distance > kSampleMinDistance) {
            scene->distance -= kSampleDistanceStep;
        }
        if (IsKeyDown(KEY_DOWN)) scene->distance += kSampleDistanceStep;
    } else {
        if (IsKeyDown(KEY_LEFT)) scene->yaw -= kSampleAngleStep;
        if (IsKeyDown(KEY_RIGHT)) scene->yaw += kSampleAngleStep;
        // Likewise the last step up starts just below the limit and ends near 1.5.
        if (IsKeyDown(KEY_UP) && scene->pitch < kSamplePitchLimit) scene->pitch += kSampleAngleStep;
        if (IsKeyDown(KEY_DOWN) && scene->pitch > -kSamplePitchLimit) {
            scene->pitch -= kSampleAngleStep;
        }
    }
    // Only one typed byte is taken per frame, so "zzz" from --keys adds its three rows over three
    // frames. Any other byte is consumed and ignored. count never drops below 1 and has no upper
    // bound.
    const int typed = TakeInputChar(1);
    if (typed == 'Z' || typed == 'z') {
        ++scene->count;
    } else if ((typed == 'X' || typed == 'x') && scene->count > 1) {
        --scene->count;
    }
}

Vec3 SampleCameraPosition(const SampleScene& scene) {
    // radius is the camera's distance within the horizontal plane. At start, yaw -pi/2, pitch 0
    // and distance 150 give an eye of about (0, 0, -150).
    const float radius = cosf(scene.pitch) * scene.distance;
    Vec3 eye;
    eye.x = cosf(scene.yaw) * radius;
    eye.y = sinf(scene.pitch) * scene.distance;
    eye.z = sinf(scene.yaw) * radius;
    return eye;
}

void DrawSampleScene(const SampleScene& scene, const SpriteMesh& mesh) {
    ClearTarget(nullptr);
    PlaceCameraLookAt(SampleCameraPosition(scene), Vec3{0.0f, 0.0f, 0.0f});
    SetCameraClipPlanes(kSampleNearClip, kSampleFarClip);
    EnableDepthTest3D(1);
    EnableDepthWrite3D(1);
    // Centred on the origin in the plane z = 0, rows going up.
    const float offset = static_cast<float>(scene.count - 1) * kSampleSpacing * 0.5f;
    for (int i = 0; i < scene.count; ++i) {
        for (int j = 0; j < scene.count; ++j) {
            const Vec3 at = {static_cast<float>(j) * kSampleSpacing - offset,
                             static_cast<float>(i) * kSampleSpacing - offset, 0.0f};
            DrawSpriteMesh(&mesh, at, 0.0f);
        }
    }
    EnableDepthTest3D(0);
    EnableDepthWrite3D(0);
}

FrameStats StartFrameStats() {
    FrameStats stats;
    stats.frameCount = 0;
    stats.fps = 0;
    stats.lastFpsTime = ElapsedMilliseconds();
    return stats;
}

void UpdateFrameStats(FrameStats* stats) {
    ++stats->frameCount;
    // The window must exceed 1000 ms, and fps is the raw count in it, not scaled: 61 frames over
    // 1016 ms shows 61. The time is read again for the next window.
    if (ElapsedMilliseconds() - stats->lastFpsTime > 1000) {
        stats->fps = stats->frameCount;
        stats->frameCount = 0;
        stats->lastFpsTime = ElapsedMilliseconds();
    }
}

void DrawSampleOverlay(const SampleScene& scene, const FrameStats& stats) {
    const unsigned int white = PackColor(255, 255, 255);
    // DrawNum is count squared: 5 gives 25 copies.
    DrawTextFormat(0, 0, white, "DrawNum:%d  FPS:%d", scene.count * scene.count, stats.fps);
    DrawTextLine(0, 16, "上下左右キー:カメラ回転  左シフト＋上下キー:注視点距離変更", white, 0);
    DrawTextLine(0, 32, "ＺＸキー：描画数増減", white, 0);
}
