cd_fuzz(fuzz_flv_body SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_flv_body.cpp DEPS engine_track)
