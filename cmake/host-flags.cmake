# Host build: the same sources as ordinary C++ under ASan and UBSan, with GoogleTest.
option(KOVRA_FUZZ "build the libFuzzer targets (clang only)" OFF)
option(KOVRA_SANITIZE "build with ASan and UBSan" ON)
add_compile_definitions(KOVRA_HOST=1)
add_compile_options(-g -Wall -Wextra -fno-omit-frame-pointer)
if(KOVRA_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
  add_link_options(-fsanitize=address,undefined)
endif()
if(KOVRA_FUZZ)
  # Coverage for every library the fuzz targets link; the targets add the driver.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
find_package(GTest REQUIRED)
include(GoogleTest)

# kovra_add_test(name sources... LIBS libs...): one GoogleTest binary registered with CTest.
function(kovra_add_test name)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  add_executable(${name} ${T_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600)
endfunction()

# kovra_add_fuzzer(name source LIBS libs... SECONDS n CORPUS dir): a libFuzzer target and a
# bounded smoke run of it under CTest.
function(kovra_add_fuzzer name source)
  if(NOT KOVRA_FUZZ)
    return()
  endif()
  cmake_parse_arguments(F "" "SECONDS;CORPUS" "LIBS" ${ARGN})
  if(NOT F_SECONDS)
    set(F_SECONDS 60)
  endif()
  add_executable(${name} ${source})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  target_link_libraries(${name} PRIVATE ${F_LIBS})
  set(work ${CMAKE_CURRENT_BINARY_DIR}/${name}-corpus)
  add_test(NAME ${name}
    COMMAND sh -c "mkdir -p '${work}' && exec '$<TARGET_FILE:${name}>' -max_total_time=${F_SECONDS} -timeout=10 -print_final_stats=1 '${work}' ${F_CORPUS}")
  set_tests_properties(${name} PROPERTIES TIMEOUT 900 LABELS fuzz)
endfunction()
