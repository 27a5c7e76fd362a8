cd_fuzz(fuzz_decoder_config SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_decoder_config.cpp DEPS engine_track)
