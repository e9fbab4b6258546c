s7_bench(mq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mq_bench.cpp DEPS sdk_conn_mq mq_test_support)
# libmosquitto is the driver's MQTT library, and the only one the project links.
find_package(PkgConfig REQUIRED)
pkg_check_modules(MOSQUITTO REQUIRED IMPORTED_TARGET libmosquitto)
target_link_libraries(mq_bench PRIVATE PkgConfig::MOSQUITTO)
