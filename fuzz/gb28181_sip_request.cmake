cd_fuzz(gb28181_sip_request SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gb28181_sip_request.cpp DEPS plugins_gb28181)
