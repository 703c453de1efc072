// KvCamera.cpp — the camera, the world, view and projection matrices, the screen mapping, the
// lights and the material.
//
// The projection sent to the device is P' = projection x cameraViewport x
// screenViewportInverse: the device's viewport is the draw area, and P' makes it show the
// picture as if the whole target were the viewport with its centre at the camera's screen
// centre, so moving the draw area clips without moving the picture.

#include "KvCamera.h"

#include <math.h>
#include <string.h>

#include "KvDeviceState.h"
#include "KvGraphicsBase.h"
#include "KvHandle.h"
#include "KvLibraryState.h"
#include "KvMemory.h"
#include "KvScreen.h"

namespace Kelvra {

namespace {

constexpr float kDefaultFov = 1.0471976f;  // 60 degrees
constexpr float kTanHalfDefaultFov = 0.57735026f;
// The table holds 4096 slots even though a handle's slot field is 16 bits wide, so FindLight
// refuses any slot index of 4096 or more.
constexpr int kLightSlots = 4096;
constexpr int kLightKindBits = 0x2C00;  // kind 11 in bits 26-30 of a handle, shifted down by 16

// Every matrix starts as identity, and the clip distances, aspect scale and field of view match
// ResetCameraDefaults, so the transforms are usable before any draw target resets the camera.
CameraState g_Camera = [] {
    CameraState c{};
    MatIdentity(&c.world);
    MatIdentity(&c.view);
    MatIdentity(&c.projection);
    MatIdentity(&c.applicationProjection);
    MatIdentity(&c.cameraViewport);
    MatIdentity(&c.screenViewport);
    MatIdentity(&c.screenViewportInverse);
    c.zNear = 10.0f;
    c.zFar = 10000.0f;
    c.aspectScale = 1.0f;
    c.fov = kDefaultFov;
    return c;
}();

struct LightRecord {
    // A copy of the 10-bit value stored in bits 16-25 of the handle; FindLight compares the two,
    // so a stale handle to a freed and reused slot is refused.
    int check;
    int handle;
    DevLight light;
    int deviceIndex;  // -1: none
    int enabled;
    // Set whenever the record must go to the device again; RefreshLights clears it once the light
    // has been sent.
    int changed;
};

struct LightTable {
    LightRecord* slots[kLightSlots];
    int count;
    int end;        // one past the highest slot used
    int nextCheck;  // 0..1022
    int highestDeviceIndex;  // one past the highest device index enabled
    // The light made by ResetCameraDefaults; DeleteAllLights spares it, and DeleteLight sets this
    // back to -1 when it is deleted.
    int defaultLight;
};
LightTable g_Lights = [] {
    LightTable t{};
    t.defaultLight = -1;
    return t;
}();

// What a device rebuild puts back.
struct RememberedTransforms {
    int valid;
    Mat4 view, projection, cameraViewport;
};
RememberedTransforms g_Remembered;

DevMatrix ToDevice(const Mat4& m) {
    DevMatrix d;
    memcpy(d.m, m.m, sizeof(d.m));
    return d;
}

// Without a device the matrix is only kept in g_Camera; EnsureTransformsSent sends the stored
// matrices once a device is in use.
void SendTransform(int state, const Mat4& m) {
    if (!IsDirect3DInUse()) return;
    const DevMatrix d = ToDevice(m);
    DevSetTransform(state, &d);
}

// P' to the device.
void SendProjection() {
    if (!IsDirect3DInUse()) return;
    Mat4 p;
    MatMultiply(&p, &g_Camera.projection, &g_Camera.cameraViewport);
    MatMultiply(&p, &p, &g_Camera.screenViewportInverse);
    SendTransform(TransformProjection, p);
}

// Clearing both flags makes UpdateDerivedMatrices recompute view x projection x cameraViewport and
// the world product as well.
void Invalidate() {
    g_Camera.viewProjValid = 0;
    g_Camera.derivedValid = 0;
}

// Queued batch geometry is flushed before any matrix changes, so it is drawn with the transforms
// that were in force when it was queued.
void FlushForTransform() {
    if (IsDirect3DInUse() && g_Batch.count > 0) FlushBatch();
}

// The up vector is rebuilt perpendicular to the look direction: looking along +z with hint +y
// gives side = (-1,0,0) and up = (0,1,0).
int PlaceCamera(const Vec3& eye, const Vec3& target, const Vec3& upHint) {
    g_Camera.eye = eye;
    g_Camera.target = target;
    Vec3 d, side, up;
    VecSub(&d, &target, &eye);
    VecCross(&side, &d, &upHint);
    VecCross(&up, &side, &d);
    VecNormalize(&up, &up);
    g_Camera.up = up;
    Mat4 view;
    MatLookAt(&view, &eye, &target, &up);
    return SetViewTransform(&view);
}

// ---------------------------------------------------------------- lights

void LightsChanged() {
    g_DrawSettings.lightsChanged = 1;
    RaiseDrawSettingsChanged();
}

LightRecord* FindLight(int handle) {
    // Example: slot 5 with check 3 gives handle 0x2C030005; shifting right by 26 and masking 0x1F
    // gives kind 11, and (handle >> 16) & 0x3FF gives check 3.
    if (handle < 0 || ((handle >> 26) & 0x1F) != KindLight) return nullptr;
    const int slot = handle & 0xFFFF;
    if (slot >= kLightSlots) return nullptr;
    LightRecord* light = g_Lights.slots[slot];
    if (light == nullptr || light->check != ((handle >> 16) & 0x3FF)) return nullptr;
    return light;
}

void FreeLight(int slot) {
    KV_FREE(g_Lights.slots[slot]);
    g_Lights.slots[slot] = nullptr;
    g_Lights.count -= 1;
    // The end only shrinks when the last used slot is freed, and then past every trailing empty
    // slot: with slots 0, 1 and 3 used, freeing slot 3 sets end to 2.
    if (slot + 1 == g_Lights.end) {
        while (g_Lights.end > 0 && g_Lights.slots[g_Lights.end - 1] == nullptr) --g_Lights.end;
    }
    LightsChanged();
}

// Unlike DeleteAllLights, this also frees the default light; it runs when the device's life
// reaches StepEndLights.
void DeleteEveryLight() {
    for (int i = 0; i < g_Lights.end; ++i) {
        if (g_Lights.slots[i] != nullptr) FreeLight(i);
    }
    g_Lights.end = 0;
    g_Lights.count = 0;
    g_Lights.defaultLight = -1;
    g_Lights.highestDeviceIndex = 0;
}

void ResetCameraDefaults() {
    g_Lights.defaultLight = CreateDirectionalLight(Vec3{1.0f, -1.0f, 1.0f});
    // The projection in force stays the one the initial target made until it is next rebuilt.
    g_Camera.projectionMode = 0;
    g_Camera.zNear = 10.0f;
    g_Camera.zFar = 10000.0f;
    g_Camera.aspectScale = 1.0f;
    g_Camera.fov = kDefaultFov;
    MatIdentity(&g_Camera.applicationProjection);
    DevMaterial& m = g_DrawSettings.material;
    m.diffuse = DevColorValue{0.8f, 0.8f, 0.8f, 1.0f};
    m.ambient = DevColorValue{0.0f, 0.0f, 0.0f, 0.0f};
    m.specular = DevColorValue{0.8f, 0.8f, 0.8f, 0.0f};
    m.emissive = DevColorValue{0.0f, 0.0f, 0.0f, 0.0f};
    m.power = 20.0f;
    g_DrawSettings.materialChanged = 1;
}

void OnDeviceStep(int step) {
    switch (step) {
        case StepResetDrawSettings:
            ResetCameraDefaults();
            break;
        case StepReapplyStates:
            // Every light goes to the device again at its next use.
            for (int i = 0; i < g_Lights.end; ++i) {
                if (g_Lights.slots[i] != nullptr) g_Lights.slots[i]->changed = 1;
            }
            g_DrawSettings.lightsChanged = 1;
            g_DrawSettings.materialChanged = 1;
            break;
        // The matrices are saved before the device goes away, and transformsSent is cleared so
        // nothing counts as sent to the new device yet.
        case StepRememberTransforms:
            g_Remembered.valid = 1;
            g_Remembered.view = g_Camera.view;
            g_Remembered.projection = g_Camera.projection;
            g_Remembered.cameraViewport = g_Camera.cameraViewport;
            g_Camera.transformsSent = 0;
            break;
        case StepRestoreTransforms:
            // The world matrix is always sent again; view, projection and screen mapping are
            // restored only if they were remembered before the rebuild.
            SetWorldTransform(&g_Camera.world);
            if (g_Remembered.valid) {
                SetViewTransform(&g_Remembered.view);
                SetProjectionMatrix(&g_Remembered.projection);
                SetCameraViewportMatrix(&g_Remembered.cameraViewport);
            }
            g_Camera.transformsSent = 1;
            break;
        case StepEndLights:
            DeleteEveryLight();
            break;
        default:
            break;
    }
}

}  // namespace

const CameraState* GetCameraState() { return &g_Camera; }

int SetViewTransform(const Mat4* m) {
    FlushForTransform();
    g_Camera.view = *m;
    Invalidate();
    UpdateDerivedMatrices();
    SendTransform(TransformView, g_Camera.view);
    // Directional lights are given in world space; the device keeps them there itself.
    return 0;
}

int SetProjectionTransform(const Mat4* m) {
    FlushForTransform();
    g_Camera.projection = *m;
    Invalidate();
    UpdateDerivedMatrices();
    SendProjection();
    return 0;
}

int SetCameraViewportMatrix(const Mat4* m) {
    FlushForTransform();
    g_Camera.cameraViewport = *m;
    Invalidate();
    UpdateDerivedMatrices();
    SendProjection();
    return 0;
}

// Mode 2 sends the application's matrix unchanged; otherwise, for a 640 x 480 target with scale 1,
// aspect = 480 / 640 = 0.75. A target size of zero, or a failed perspective build, leaves the
// projection as it was and still returns 0.
int RefreshProjection() {
    CameraState& c = g_Camera;
    if (c.projectionMode == 2) return SetProjectionTransform(&c.applicationProjection);
    const int width = c.targetWidth, height = c.targetHeight;
    if (width <= 0 || height <= 0) return 0;
    const float aspect = static_cast<float>(height) / static_cast<float>(width) * c.aspectScale;
    Mat4 p;
    if (MatPerspectiveFov(&p, c.fov, c.zNear, c.zFar, aspect) != 0) return 0;
    return SetProjectionTransform(&p);
}

// Only a view, projection or screen-mapping change clears viewProjValid; a world change reuses the
// cached product and just multiplies by the new world matrix. Any recompute invalidates the
// screen-to-world inverse.
int UpdateDerivedMatrices() {
    CameraState& c = g_Camera;
    if (c.derivedValid) return 0;
    if (!c.viewProjValid) {
        MatMultiply(&c.viewProjScreen, &c.view, &c.projection);
        MatMultiply(&c.viewProjScreen, &c.viewProjScreen, &c.cameraViewport);
        c.viewProjValid = 1;
    }
    MatMultiply(&c.worldViewProjScreen, &c.world, &c.viewProjScreen);
    c.screenToWorldValid = 0;
    c.derivedValid = 1;
    return 0;
}

void ResetCameraForTarget(int width, int height) {
    CameraState& c = g_Camera;
    const float w = static_cast<float>(width), h = static_cast<float>(height);
    // d is the distance at which half the target height subtends half the default field of view:
    // for h = 480, d = 240 / 0.57735 ≈ 415.7. The eye sits at (w/2, h/2, -d) looking along +z,
    // with near d x 0.1 ≈ 41.6 and far d + 20000.
    const float d = (h * 0.5f) / kTanHalfDefaultFov;
    c.targetWidth = width;
    c.targetHeight = height;
    c.aspectScale = 1.0f;
    Mat4 identity;
    MatIdentity(&identity);
    SetWorldTransform(&identity);
    MatViewport(&c.screenViewport, w * 0.5f, h * 0.5f, w, h);
    // When the screen mapping cannot be inverted, identity is used so that P' can still be built.
    if (MatInverse(&c.screenViewportInverse, &c.screenViewport) != 0) {
        MatIdentity(&c.screenViewportInverse);
    }
    SetCameraScreenCenter(w * 0.5f, h * 0.5f);
    PlaceCamera(Vec3{w * 0.5f, h * 0.5f, -d}, Vec3{w * 0.5f, h * 0.5f, -d + 1.0f},
                Vec3{0.0f, 1.0f, 0.0f});
    SetCameraFieldOfView(kDefaultFov);
    SetCameraClipPlanes(d * 0.1f, d + 20000.0f);
    // Without a device nothing was sent, so EnsureTransformsSent sends everything later.
    c.transformsSent = IsDirect3DInUse();
}

void SetScreenViewport(float centreX, float centreY, float width, float height) {
    CameraState& c = g_Camera;
    MatViewport(&c.screenViewport, centreX, centreY, width, height);
    if (MatInverse(&c.screenViewportInverse, &c.screenViewport) != 0) {
        MatIdentity(&c.screenViewportInverse);
    }
    FlushForTransform();
    SendProjection();
}

// Sends world, view and P' once for a device that appeared after the matrices were set, then does
// nothing until a rebuild clears transformsSent.
void EnsureTransformsSent() {
    if (g_Camera.transformsSent || !IsDirect3DInUse()) return;
    SendTransform(TransformWorld, g_Camera.world);
    SendTransform(TransformView, g_Camera.view);
    SendProjection();
    g_Camera.transformsSent = 1;
}

// Enabled lights are packed into device indices 0, 1, 2 … in slot order. Each light is sent only
// when its index moved or its record changed: with slots 0 and 2 enabled and slot 1 disabled, the
// light in slot 2 takes device index 1.
int RefreshLights() {
    if (!IsDirect3DInUse()) return -1;
    SetDeviceLighting(g_DrawSettings.lightingOff ? 0 : 1);
    int index = 0;
    for (int i = 0; i < g_Lights.end; ++i) {
        LightRecord* light = g_Lights.slots[i];
        if (light == nullptr || !light->enabled) continue;
        if (light->deviceIndex != index || light->changed) {
            light->deviceIndex = index;
            SetDeviceLight(index, &light->light);
            SetDeviceLightEnable(index, 1);
        }
        light->changed = 0;
        ++index;
    }
    // Device indices that were in use last time but are beyond the new count are switched off; for
    // example, three lights before and two now disables index 2.
    for (int i = index; i < g_Lights.highestDeviceIndex; ++i) SetDeviceLightEnable(i, 0);
    g_Lights.highestDeviceIndex = index;
    g_DrawSettings.lightsChanged = 0;
    RaiseDrawSettingsChanged();
    return 0;
}

int DefaultLightHandle() { return g_Lights.defaultLight; }

void RegisterCameraLayer() {
    SetDeviceListener(LayerCamera, OnDeviceStep);
    SetLightRefreshRoutine(RefreshLights);
}

}  // namespace Kelvra

// ---------------------------------------------------------------- public functions

using namespace Kelvra;

extern "C" int PlaceCameraLookAt(Vec3 eye, Vec3 target) {
    return PlaceCamera(eye, target, Vec3{0.0f, 1.0f, 0.0f});
}

extern "C" int PlaceCameraLookAtUp(Vec3 eye, Vec3 target, Vec3 up) {
    return PlaceCamera(eye, target, up);
}

// In mode 2 the distances are only stored; they take effect when SetCameraFieldOfView returns the
// camera to perspective mode.
extern "C" int SetCameraClipPlanes(float zNear, float zFar) {
    g_Camera.zNear = zNear;
    g_Camera.zFar = zFar;
    if (g_Camera.projectionMode == 2) return 0;
    return RefreshProjection();
}

// Setting the field of view always switches back to the perspective projection, leaving the
// application's matrix unused.
extern "C" int SetCameraFieldOfView(float fov) {
    g_Camera.projectionMode = 0;
    g_Camera.fov = fov;
    return RefreshProjection();
}

extern "C" int SetProjectionMatrix(const Mat4* m) {
    if (m == nullptr) return -1;
    g_Camera.projectionMode = 2;
    g_Camera.applicationProjection = *m;
    return RefreshProjection();
}

extern "C" int SetCameraAspectScale(float scale) {
    g_Camera.aspectScale = scale;
    if (g_Camera.projectionMode == 2) return 0;
    return RefreshProjection();
}

// Builds a screen mapping of the last target's full size, centred at (x, y), which is the
// cameraViewport factor of P'.
extern "C" int SetCameraScreenCenter(float x, float y) {
    g_Camera.screenCenter[0] = x;
    g_Camera.screenCenter[1] = y;
    Mat4 m;
    MatViewport(&m, x, y, static_cast<float>(g_Camera.targetWidth),
                static_cast<float>(g_Camera.targetHeight));
    return SetCameraViewportMatrix(&m);
}

// Only derivedValid is cleared, so the cached view x projection x screen product survives a change
// of world matrix.
int SetWorldTransform(const Mat4* m) {
    if (m == nullptr) return -1;
    FlushForTransform();
    g_Camera.world = *m;
    g_Camera.derivedValid = 0;
    UpdateDerivedMatrices();
    SendTransform(TransformWorld, g_Camera.world);
    return 0;
}

// The screen point is treated as homogeneous with w = 1, pushed through the inverse of world x
// view x projection x screen, and then divided by the resulting w.
extern "C" Vec3 ScreenToWorld(Vec3 screen) {
    CameraState& c = g_Camera;
    UpdateDerivedMatrices();
    if (!c.screenToWorldValid) {
        // A singular matrix keeps the previous inverse.
        MatInverse(&c.screenToWorldMatrix, &c.worldViewProjScreen);
        c.screenToWorldValid = 1;
    }
    Vec3 out;
    float w = 0.0f;
    const float one = 1.0f;
    VecTransform4(&out, &w, &screen, &one, &c.screenToWorldMatrix);
    const float inverse = 1.0f / w;
    return Vec3{out.x * inverse, out.y * inverse, out.z * inverse};
}

extern "C" int CreateDirectionalLight(Vec3 direction) {
    // New lights are appended at the end; once the end reaches 4096, the first empty slot is
    // reused, and -1 is returned when every slot is full.
    int slot = g_Lights.end;
    if (slot >= kLightSlots) {
        slot = 0;
        while (slot < kLightSlots && g_Lights.slots[slot] != nullptr) ++slot;
        if (slot == kLightSlots) return -1;
    }
    auto* light = static_cast<LightRecord*>(KV_ALLOC_ZEROED(sizeof(LightRecord)));
    if (light == nullptr) FatalLibraryError("ライト用のメモリの確保に失敗しました");
    DevLight& l = light->light;
    l.type = LightDirectional;
    l.diffuse = DevColorValue{1.0f, 1.0f, 1.0f, 1.0f};
    l.specular = DevColorValue{1.0f, 1.0f, 1.0f, 1.0f};
    l.ambient = DevColorValue{0.33f, 0.33f, 0.33f, 0.33f};
    l.range = 2000.0f;
    l.falloff = 1.0f;
    l.attenuation0 = 0.1f;
    l.theta = 2.0f;
    l.phi = 2.0f;
    // The direction is scaled to unit length before it is stored.
    const float length = sqrtf(direction.x * direction.x + direction.y * direction.y +
                               direction.z * direction.z);
    l.direction = DevVector{direction.x / length, direction.y / length, direction.z / length};
    light->deviceIndex = -1;
    light->check = g_Lights.nextCheck;
    light->handle = slot | ((g_Lights.nextCheck | kLightKindBits) << 16);
    // The check value cycles from 0 to 1022, so a stale handle to a reused slot is refused unless
    // exactly 1023 lights were created in between.
    g_Lights.nextCheck = g_Lights.nextCheck >= 1022 ? 0 : g_Lights.nextCheck + 1;
    g_Lights.slots[slot] = light;
    g_Lights.count += 1;
    if (slot >= g_Lights.end) g_Lights.end = slot + 1;
    light->enabled = 1;
    light->changed = 1;
    LightsChanged();
    return light->handle;
}

extern "C" int DeleteLight(int handle) {
    if (FindLight(handle) == nullptr) return -1;
    if (handle == g_Lights.defaultLight) g_Lights.defaultLight = -1;
    // FindLight has already validated the handle, so its low 16 bits are a slot below 4096 that
    // holds a light.
    FreeLight(handle & 0xFFFF);
    return 0;
}

// Frees every light except the default one, which keeps its slot and handle.
extern "C" int DeleteAllLights(void) {
    for (int i = 0; i < g_Lights.end; ++i) {
        LightRecord* light = g_Lights.slots[i];
        if (light != nullptr && light->handle != g_Lights.defaultLight) FreeLight(i);
    }
    return 0;
}

extern "C" int SetUseLighting(int flag) {
    // The flag is stored as lightingOff so RefreshLights sends the same on/off state again
    // whenever it runs.
    g_DrawSettings.lightingOff = flag ? 0 : 1;
    if (IsDirect3DInUse()) SetDeviceLighting(flag ? 1 : 0);
    LightsChanged();
    return 0;
}
