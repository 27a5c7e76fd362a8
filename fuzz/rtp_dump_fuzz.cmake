cd_fuzz(rtp_dump_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtp_dump_fuzz.cpp DEPS engine_replay engine_track)
