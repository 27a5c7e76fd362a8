cd_fuzz(rtmp_amf_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtmp_amf_fuzz.cpp DEPS engine_codec)
