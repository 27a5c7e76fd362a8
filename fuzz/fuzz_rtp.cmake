cd_fuzz(fuzz_rtp SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_rtp.cpp DEPS engine_track)
