cd_fuzz(gb28181_manscdp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gb28181_manscdp.cpp DEPS plugins_gb28181)
