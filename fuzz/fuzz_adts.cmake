cd_fuzz(fuzz_adts SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_adts.cpp DEPS engine_track)
