s7_bench(mq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mq_bench.cpp DEPS sdk_conn_mq mq_test_support)
# libmosquitto is the driver's MQTT library; Paho, the other MQTT client library in Debian, is
# measured beside it when its development files are installed.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_link_libraries(mq_bench PRIVATE PkgConfig::MOSQUITTO)
find_package(PahoMqttCpp QUIET)
if(PahoMqttCpp_FOUND)
  target_link_libraries(mq_bench PRIVATE PahoMqttCpp::paho-mqttpp3)
  target_compile_definitions(mq_bench PRIVATE S7_BENCH_PAHO)
endif()
