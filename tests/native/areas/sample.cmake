# The sample's sprite mesh over the null device (the sample's own source with the drawing tests'
# fixture).
kelvra_native_test(sample_mesh_tests sample/SpriteMeshTests.cpp ../sample/SpriteMesh.cpp
                   graphics/DrawingSupport.cpp)
