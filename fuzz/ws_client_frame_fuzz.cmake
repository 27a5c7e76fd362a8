cd_fuzz(ws_client_frame_fuzz SOURCES ${CMAKE_CURRENT_LIST_DIR}/ws_client_frame_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/plugins/flv/ws_frame.cpp)
