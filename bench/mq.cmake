s7_bench(mq_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/mq_bench.cpp DEPS sdk_conn_mq mq_test_support)
