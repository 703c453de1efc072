# Graphics over the null device: the device seam, the layers' table, device loss and rebuild,
# the software screen.
kelvra_native_test(graphics_device_seam_tests graphics/DeviceSeamTests.cpp)
