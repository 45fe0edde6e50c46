# bk_module(NAME SOURCES ... DEPS ...)
# A module is a static, position-independent archive. Tests link the modules
# they exercise; the shared library bkcore links every module whole.
function(bk_module name)
  cmake_parse_arguments(M "" "" "SOURCES;DEPS" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR})
  target_link_libraries(${name} PUBLIC ${M_DEPS})
  set_property(GLOBAL APPEND PROPERTY BKCORE_MODULES ${name})
endfunction()

# bk_test(NAME SOURCES ... LIBS ... LABELS ... [TIMEOUT s])
function(bk_test name)
  cmake_parse_arguments(T "" "TIMEOUT" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABELS}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "BKCORE_BIN_DIR=${PROJECT_BINARY_DIR}/tools/bkctl;BKCORE_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

# bk_bench(NAME SOURCES ... LIBS ...): a Google Benchmark executable.
function(bk_bench name)
  cmake_parse_arguments(B "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${B_SOURCES})
  target_link_libraries(${name} PRIVATE ${B_LIBS} benchmark::benchmark)
endfunction()
