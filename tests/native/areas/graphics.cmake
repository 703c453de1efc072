# Graphics over the null device: the device seam, the layers' table, device loss and rebuild,
# the software screen.
kelvra_native_test(graphics_device_seam_tests graphics/DeviceSeamTests.cpp)

# The drawing layers over the null device: the state cache, the batch and draw preparation, draw
# targets and settings, the camera, buffers and 3D drawing, graphics and their textures.
kelvra_native_test(graphics_drawing_tests graphics/DrawStateTests.cpp graphics/GraphicTests.cpp
                   graphics/Draw2DTests.cpp
                   graphics/DrawingSupport.cpp files/FilesSupport.cpp)
# The real PNG the graphic tests load.
file(COPY "${KELVRA_TESTS}/data/files/A.PNG" DESTINATION "${CMAKE_BINARY_DIR}/work/graphics_drawing_tests")
