# Writes version.cc with the release string and the source revision. Runs at
# every build so that a new commit is always stamped.
include(${CMAKE_CURRENT_LIST_DIR}/release_version.cmake)
execute_process(
  COMMAND git -C "${SOURCE_DIR}" rev-parse HEAD
  OUTPUT_VARIABLE commit
  ERROR_QUIET
  RESULT_VARIABLE rc
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT commit MATCHES "^[0-9a-f]+$")
  set(commit "unknown (built outside git)")
endif()
set(content "// Generated at build time.\n#include \"base/version.h\"\n\nnamespace nvx {\nconst char kVersion[] = \"${NVX_RELEASE_VERSION}\";\nconst char kGitCommit[] = \"${commit}\";\n}  // namespace nvx\n")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" old)
else()
  set(old "")
endif()
if(NOT old STREQUAL content)
  file(WRITE "${OUTPUT}" "${content}")
endif()
