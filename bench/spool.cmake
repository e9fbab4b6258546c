# The spool's store: SQLite (what the driver links) against LMDB, the alternative Debian packages.
s7_bench(spool_bench SOURCES ${CMAKE_CURRENT_LIST_DIR}/spool_bench.cpp DEPS sdk_conn_mq)
find_package(PkgConfig REQUIRED)
pkg_check_modules(LMDB REQUIRED IMPORTED_TARGET lmdb)
target_link_libraries(spool_bench PRIVATE PkgConfig::LMDB)
