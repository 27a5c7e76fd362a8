cd_fuzz(rtmp_chunk_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_chunk_fuzz.cpp DEPS plugins_rtmp)
