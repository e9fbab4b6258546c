# The settings reader alone: the rest of the host library (gRPC link, queues) is not compiled for it.
s7_fuzzer(fuzz_settings
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/fuzz_settings.cpp ${PROJECT_SOURCE_DIR}/sdk/driver/settings.cpp
          ${PROJECT_SOURCE_DIR}/sdk/driver/settings_flags.cpp ${PROJECT_SOURCE_DIR}/sdk/driver/settings_sources.cpp
          ${PROJECT_SOURCE_DIR}/sdk/driver/settings_decoder.cpp ${PROJECT_SOURCE_DIR}/sdk/driver/config.cpp
  DEPS base json logger yaml-cpp Threads::Threads)
