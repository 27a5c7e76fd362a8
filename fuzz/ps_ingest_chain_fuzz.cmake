# The PS ingest chain as the receivers run it: RFC 4571 framing, RTP decoding, the reorder window
# and the demuxer. Built from sources (see ps_demux_fuzz.cmake); the packer makes the valid packets.
file(GLOB ps_ingest_chain_srcs CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/plugins/ps/mpegps/*.cpp)
cd_fuzz(ps_ingest_chain_fuzz SOURCES ps_ingest_chain_fuzz.cpp ${ps_ingest_chain_srcs}
  ${PROJECT_SOURCE_DIR}/src/plugins/ps/tcp_rtp_framing.cpp
  ${PROJECT_SOURCE_DIR}/src/engine/util/error.cpp
  ${PROJECT_SOURCE_DIR}/src/engine/util/rtp_packet.cpp
  ${PROJECT_SOURCE_DIR}/src/engine/util/rtp_reorder.cpp
  ${PROJECT_SOURCE_DIR}/tools/media/ps_packer.cpp)
target_include_directories(ps_ingest_chain_fuzz PRIVATE ${PROJECT_SOURCE_DIR})
