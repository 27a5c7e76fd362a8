cd_fuzz(rtsp_request_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/rtsp_request_fuzz.cpp DEPS plugins_rtsp_wire)
