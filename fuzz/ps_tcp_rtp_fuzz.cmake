cd_fuzz(ps_tcp_rtp_fuzz SOURCES ps_tcp_rtp_fuzz.cpp ${PROJECT_SOURCE_DIR}/src/plugins/ps/tcp_rtp_framing.cpp)
