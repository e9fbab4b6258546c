s7_bench(mq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mq_bench.cpp DEPS sdk_conn_mq mq_test_support)
# libmosquitto, the other MQTT client library in Debian, is measured beside Paho when its
# development files are installed; the driver itself does not use it.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO QUIET IMPORTED_TARGET libmosquitto)
if(MOSQUITTO_FOUND)
  target_link_libraries(mq_bench PRIVATE PkgConfig::MOSQUITTO)
  target_compile_definitions(mq_bench PRIVATE S7_BENCH_MOSQUITTO)
endif()
