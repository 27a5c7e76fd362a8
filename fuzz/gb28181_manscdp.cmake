# The GB28181 library includes the engine's headers, which need std::source_location: clang 14
# (Debian's) lacks it, so with that compiler this target is left out of the fuzz build.
if(NOT (CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 15))
  cd_fuzz(gb28181_manscdp SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/gb28181_manscdp.cpp DEPS plugins_gb28181)
endif()
