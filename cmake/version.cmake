# The version is set in one place, the top project(VERSION). The git revision of the checkout is
# read at every build, so that a commit needs no new configure: the programs include
# generated/version.h and the packages read generated/revision (cmake/write_version.cmake).
set(S7_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
add_custom_target(s7_version_files
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${S7_GENERATED_DIR}
          -DVERSION=${PROJECT_VERSION} -P ${PROJECT_SOURCE_DIR}/cmake/write_version.cmake
  BYPRODUCTS ${S7_GENERATED_DIR}/version.h ${S7_GENERATED_DIR}/revision
  VERBATIM)
