# A module is every .cpp under its folders, so adding a file needs no edit here.
# A module with no sources yet is an interface library, so layers can be
# declared before they have code.
function(brevimark_module name)
  cmake_parse_arguments(M "" "" "DIRS;DEPS" ${ARGN})
  set(sources)
  foreach(dir IN LISTS M_DIRS)
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    list(APPEND sources ${found})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
endfunction()

# Tests: every tests/<dir>/*_test.cpp of one folder makes one executable
# labelled `unit`; *_gui_test.cpp files make a second one labelled `gui`
# (a real window under Xvfb); tests/e2e makes one labelled `e2e`, run serially.
function(brevimark_test_folder dir library)
  file(GLOB unit CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  file(GLOB gui CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_gui_test.cpp)
  if(gui)
    list(REMOVE_ITEM unit ${gui})
  endif()
  string(REPLACE "/" "_" stem ${dir})
  set(label unit)
  set(serial FALSE)
  if(dir STREQUAL "e2e")
    set(label e2e)
    set(serial TRUE)
  endif()
  if(unit)
    brevimark_test_executable(test_${stem} ${label} ${serial} ${library} ${unit})
  endif()
  if(gui)
    brevimark_test_executable(test_${stem}_gui gui FALSE ${library} ${gui})
  endif()
endfunction()

function(brevimark_test_executable target label serial library)
  add_executable(${target} ${ARGN})
  target_link_libraries(${target} PRIVATE ${library} brevimark_test_support GTest::gtest_main GTest::gmock)
  # Every test process gets its own HOME and XDG folders. The variables go
  # with the emulator: discovered tests keep only the first entry of an
  # ENVIRONMENT list.
  set_target_properties(${target} PROPERTIES CROSSCOMPILING_EMULATOR
    "/usr/bin/env;BREVIMARK_SOURCE_DIR=${CMAKE_SOURCE_DIR};BREVIMARK_BUNDLE_DIR=${BREVIMARK_BUNDLE_DIR};${CMAKE_SOURCE_DIR}/tests/isolated")
  set(props LABELS ${label})
  if(serial)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${target} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60 PROPERTIES ${props})
endfunction()
