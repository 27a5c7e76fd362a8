cd_fuzz(rtsp_sdp_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_sdp_fuzz.cpp DEPS plugins_rtsp_wire)
