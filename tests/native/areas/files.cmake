# Files and archives: the stream table, plain files over the host, the archive reader; the
# tests and fuzz targets make their archives with the packer's core (kvpack_core).

kelvra_native_test(files_stream_tests files/StreamTests.cpp files/FilesSupport.cpp)
kelvra_native_test(files_archive_tests files/ArchiveTests.cpp files/FilesSupport.cpp)

kelvra_fuzz_target(files_archive_reader fuzz/FilesArchiveFuzz.cpp)
kelvra_fuzz_target(files_decode_block fuzz/FilesDecodeFuzz.cpp)

# kvpack itself, built natively too (not in the libFuzzer configuration), and its scale
# benchmark (run by hand: build/native/files_scale_bench).
if(NOT KELVRA_FUZZ)
  add_executable(kvpack "${KELVRA_TOP}/tools/kvpack/KvPackMain.cpp")
  target_link_libraries(kvpack PRIVATE kvpack_core)
  add_executable(files_scale_bench "${KELVRA_TOP}/bench/files/PackScaleBench.cpp")
  target_link_libraries(files_scale_bench PRIVATE kvpack_core)
endif()

# The real image the archive tests pack, beside each test.
foreach(t files_stream_tests files_archive_tests)
  file(COPY "${KELVRA_TESTS}/data/files/A.PNG" DESTINATION "${CMAKE_BINARY_DIR}/work/${t}")
endforeach()
