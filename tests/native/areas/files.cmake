# Files and archives: the stream table, plain files over the host, the archive reader, and the
# packer's core (tools/kvpack), which the tests and fuzz targets use to make archives.
kelvra_native_units(KvMemory KvLog KvString KvHandle KvThread
                    KvFile KvFilePlain KvArchive_ Host/KvFileHost ../../tools/kvpack/KvPack)
include_directories("${KELVRA_TOP}/tools/kvpack")

kelvra_native_test(files_stream_tests files/StreamTests.cpp files/FilesSupport.cpp)
kelvra_native_test(files_archive_tests files/ArchiveTests.cpp files/FilesSupport.cpp)

kelvra_fuzz_target(files_archive_reader fuzz/FilesArchiveFuzz.cpp)
kelvra_fuzz_target(files_decode_block fuzz/FilesDecodeFuzz.cpp)

# kvpack itself, built natively too (not in the libFuzzer configuration).
if(NOT KELVRA_FUZZ)
  add_executable(kvpack "${KELVRA_TOP}/tools/kvpack/KvPackMain.cpp")
  target_link_libraries(kvpack PRIVATE kelvra_native)
endif()

# The real image the archive tests pack, beside each test.
foreach(t files_stream_tests files_archive_tests)
  file(COPY "${KELVRA_TESTS}/data/files/A.PNG" DESTINATION "${CMAKE_BINARY_DIR}/work/${t}")
endforeach()
