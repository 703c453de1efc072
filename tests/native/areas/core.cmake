# The library core: memory, log, strings, handles, threads, the call gate, the clocks, the byte
# ring and the random-number generator.
kelvra_native_test(core_memory_tests MemoryTests.cpp)
kelvra_native_test(core_log_tests LogTests.cpp)
kelvra_native_test(core_string_tests StringTests.cpp)
kelvra_native_test(core_handle_tests HandleTests.cpp)
kelvra_native_test(core_thread_tests CallGateTests.cpp)
kelvra_native_test(core_ring_tests RingBufferTests.cpp)
kelvra_native_test(core_random_tests RandomTests.cpp)
# The life cycle over the host window: start-up, pump, shutdown, the fatal exit.
kelvra_native_test(core_lifecycle_tests LifecycleTests.cpp)
# The layout of the sources: Windows headers only in Windows units, no include cycles of units.
kelvra_native_test(core_layout_tests LayoutTests.cpp)
if(NOT KELVRA_FUZZ)
  cmake_language(DEFER CALL target_compile_definitions native_core_layout_tests
                 PRIVATE KELVRA_TOP="${KELVRA_TOP}")
endif()
