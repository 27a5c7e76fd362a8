cd_fuzz(fuzz_sps SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_sps.cpp DEPS engine_codec)
