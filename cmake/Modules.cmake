# mq_module(<name> SOURCES ... [DEPS ...])
#   Builds the static library mq_<name> from src/<name>; headers are included
#   as "<name>/file.h" from the src folder.
function(mq_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(mq_${name} STATIC ${M_SOURCES})
  target_include_directories(mq_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(mq_${name} PUBLIC ${M_DEPS})
endfunction()

# mq_test(<name> SOURCES ... [DEPS ...] [LABELS ...] [LOCK <resource>])
#   A GoogleTest executable; each test case becomes a CTest test, and CTest
#   runs them in parallel. Cases that share state in a test service (one
#   IMAP mailbox, say) name a LOCK: CTest never runs two cases holding the
#   same lock at once.
function(mq_test name)
  cmake_parse_arguments(T "" "LOCK" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  set(T_PROPS TIMEOUT 300)
  # The lock goes first: gtest_discover_tests passes these on as one flat
  # list, so only the first label survives as a label and any later ones
  # would swallow a property that follows them.
  if(T_LOCK)
    list(APPEND T_PROPS RESOURCE_LOCK ${T_LOCK})
  endif()
  if(T_LABELS)
    list(GET T_LABELS 0 first_label)
    list(APPEND T_PROPS LABELS ${first_label})
  endif()
  target_link_libraries(${name} PRIVATE ${T_DEPS} mq_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST
    PROPERTIES ${T_PROPS})
endfunction()

# mq_bench(<name> SOURCES ... [DEPS ...])
function(mq_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${B_DEPS} benchmark::benchmark)
endfunction()
