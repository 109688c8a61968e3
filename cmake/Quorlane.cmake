include(GoogleTest)

# quorlane_component(NAME SOURCES ... DEPS ... [PRIVATE_DEPS ...]): static
# library quorlane_<NAME> with src/ as its include root. DEPS are what its
# public headers need; everything else goes under PRIVATE_DEPS.
function(quorlane_component name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(quorlane_${name} STATIC ${ARG_SOURCES})
  target_include_directories(quorlane_${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(quorlane_${name} PUBLIC ${ARG_DEPS})
  if(ARG_PRIVATE_DEPS)
    target_link_libraries(quorlane_${name} PRIVATE ${ARG_PRIVATE_DEPS})
  endif()
endfunction()

# quorlane_test(NAME SOURCES ... DEPS ... [FIXTURES ...] [TIMEOUT s]): a
# GoogleTest binary registered with CTest, linked with the test-support library
# (tests/support). Each of its tests requires the CTest FIXTURES named (their
# set-up runs first); TIMEOUT replaces the presets' limit for each of them.
function(quorlane_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;DEPS;FIXTURES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} quorlane_testsupport GTest::gmock GTest::gtest_main)
  set(extra_properties)
  if(ARG_FIXTURES)
    set(extra_properties FIXTURES_REQUIRED "${ARG_FIXTURES}")
  endif()
  if(ARG_TIMEOUT)
    list(APPEND extra_properties TIMEOUT ${ARG_TIMEOUT})
  endif()
  # One entry only: the discovery script splits a list value, and only its
  # first entry would be set. Leak detection is ASan's default here.
  if(QUORLANE_TSAN)
    set(sanitizer_env
      "TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1:suppressions=${CMAKE_SOURCE_DIR}/tests/tsan.supp")
  else()
    set(sanitizer_env "UBSAN_OPTIONS=print_stacktrace=1")
  endif()
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 30
    PROPERTIES ENVIRONMENT "${sanitizer_env}" ${extra_properties})
endfunction()
