# Read by cpack when it packs: the Debian version of a build from a checkout is the project's
# version, then "+git", the number of commits and the revision the programs were built from
# (4.0.13+git183.6f35636d1a2b), so that later commits sort later. Uncommitted changes append
# "~dirty", which sorts before the clean build of the same commit.
if(EXISTS "${CPACK_S7_REVISION_FILE}")
  file(STRINGS "${CPACK_S7_REVISION_FILE}" lines)
  list(LENGTH lines n)
  if(n EQUAL 2)
    list(GET lines 0 commits)
    list(GET lines 1 revision)
    string(REPLACE "-dirty" "~dirty" revision "${revision}")
    set(CPACK_DEBIAN_PACKAGE_VERSION "${CPACK_PACKAGE_VERSION}+git${commits}.${revision}")
  endif()
endif()
