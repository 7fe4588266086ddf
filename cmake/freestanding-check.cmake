# Proves that target code needs nothing from libc, libstdc++ or libgcc: every registered
# module is linked whole into one ELF with -nostdlib (no -lgcc). The link fails on any
# undefined reference; the script part then fails on undefined weak symbols and on any
# defined symbol that no module object defines, and lists every symbol with its module.
#
# Symbols that the boot image's linker script defines are stood in with --defsym: modules
# append their names to the global property KOVRA_LINKER_DEFINED_SYMBOLS.
#
# Included by the top CMakeLists.txt in the target build; runs itself with cmake -P.

if(NOT CMAKE_SCRIPT_MODE_FILE)
  get_property(kovra_check_modules GLOBAL PROPERTY KOVRA_MODULES)
  get_property(kovra_check_linker_symbols GLOBAL PROPERTY KOVRA_LINKER_DEFINED_SYMBOLS)
  if(NOT kovra_check_modules)
    return()
  endif()
  set(elf ${CMAKE_BINARY_DIR}/freestanding-check.elf)
  set(archives)
  foreach(module IN LISTS kovra_check_modules)
    list(APPEND archives $<TARGET_FILE:${module}>)
  endforeach()
  set(defsyms)
  foreach(symbol IN LISTS kovra_check_linker_symbols)
    list(APPEND defsyms -Wl,--defsym=${symbol}=0)
  endforeach()
  add_custom_command(OUTPUT ${elf}
    COMMAND ${CMAKE_CXX_COMPILER} ${KOVRA_TARGET_COMMON} -nostdlib -nostartfiles -static
            -Wl,-e,0 -Wl,-Map=${elf}.map ${defsyms}
            -Wl,--whole-archive ${archives} -Wl,--no-whole-archive -o ${elf}
    DEPENDS ${kovra_check_modules}
    COMMENT "Linking every module without libc, libstdc++ or libgcc"
    COMMAND_EXPAND_LISTS VERBATIM)
  add_custom_command(OUTPUT ${elf}.symbols
    COMMAND ${CMAKE_COMMAND} -DNM=${CMAKE_NM} -DELF=${elf} "-DARCHIVES=${archives}"
            "-DLINKER_SYMBOLS=${kovra_check_linker_symbols}"
            -P ${CMAKE_CURRENT_LIST_FILE}
    DEPENDS ${elf} ${CMAKE_CURRENT_LIST_FILE}
    COMMENT "Checking that every linked symbol comes from a project object"
    VERBATIM)
  add_custom_target(freestanding-check ALL DEPENDS ${elf}.symbols)
  return()
endif()

# Script mode: NM, ELF, ARCHIVES, LINKER_SYMBOLS.
cmake_policy(VERSION 3.25)
function(symbols_of out file)
  execute_process(COMMAND ${NM} ${ARGN} ${file} OUTPUT_VARIABLE text RESULT_VARIABLE rc
                  ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} ${file}: ${err}")
  endif()
  string(REPLACE "\n" ";" lines "${text}")
  set(${out} "${lines}" PARENT_SCOPE)
endfunction()

# Weak undefined references link silently into an address of 0; they count as missing.
symbols_of(undefined ${ELF} --undefined-only)
list(FILTER undefined EXCLUDE REGEX "^$")
if(undefined)
  list(JOIN undefined "\n  " shown)
  message(FATAL_ERROR "freestanding check: undefined symbols in target code:\n  ${shown}")
endif()

set(origin_list)
foreach(archive IN LISTS ARCHIVES)
  symbols_of(lines ${archive} --defined-only --format=posix)
  get_filename_component(name ${archive} NAME_WE)
  foreach(line IN LISTS lines)
    if(line MATCHES "^([^ :]+) [A-Za-z] ")
      set(origin_${CMAKE_MATCH_1} ${name})
    endif()
  endforeach()
endforeach()
# What the linker itself defines in a link without a script.
set(linker_made _GLOBAL_OFFSET_TABLE_ __bss_start __bss_start__ __bss_end__ _bss_end__
    _edata __end__ _end _stack __exidx_start __exidx_end __data_start _start)
list(APPEND linker_made ${LINKER_SYMBOLS})

symbols_of(defined ${ELF} --defined-only --format=posix)
set(listing)
set(foreign)
foreach(line IN LISTS defined)
  if(NOT line MATCHES "^([^ ]+) ([A-Za-z]) ")
    continue()
  endif()
  set(symbol ${CMAKE_MATCH_1})
  if(DEFINED origin_${symbol})
    string(APPEND listing "${symbol} ${origin_${symbol}}\n")
  elseif(symbol IN_LIST linker_made)
    string(APPEND listing "${symbol} (linker)\n")
  else()
    list(APPEND foreign ${symbol})
  endif()
endforeach()
if(foreign)
  list(JOIN foreign "\n  " shown)
  message(FATAL_ERROR "freestanding check: symbols from outside the project:\n  ${shown}")
endif()
file(WRITE ${ELF}.symbols "${listing}")
