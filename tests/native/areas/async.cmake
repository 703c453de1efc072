# Loading on worker threads: the pool with controlled requests, and soft images loaded on the
# workers with the library running over the host window (files made with ImageMagick and sox).
kelvra_native_test(async_pool_tests async/LoadPoolTests.cpp)
kelvra_native_test(async_soft_image_tests async/AsyncSoftImageTests.cpp)

if(NOT KELVRA_FUZZ)
  set(KV_ASYNC_DATA "${CMAKE_BINARY_DIR}/async-data")
  add_custom_command(OUTPUT "${KV_ASYNC_DATA}/stamp"
    COMMAND bash "${KELVRA_TESTS}/async/make-async-images.sh" "${KV_ASYNC_DATA}"
    DEPENDS "${KELVRA_TESTS}/async/make-async-images.sh"
    COMMENT "Making the asynchronous-loading tests' images and sounds")
  add_custom_target(async_data DEPENDS "${KV_ASYNC_DATA}/stamp")
  function(kv_async_wire)
    target_compile_definitions(native_async_soft_image_tests PRIVATE KV_ASYNC_DATA="${KV_ASYNC_DATA}")
    add_dependencies(native_async_soft_image_tests async_data)
  endfunction()
  cmake_language(DEFER CALL kv_async_wire)
endif()
