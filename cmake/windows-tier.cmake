# The Windows build: the platform layer on the Windows API, the start-up check over it, the
# pure rules that have a Windows form, and their tests. The rest of the launcher needs
# libraries that have no Windows build here (libcurl, libarchive, libidn2, WebKitGTK), and
# its web view runtime's SDK is not available.

add_library(vantorix_common STATIC ${CMAKE_SOURCE_DIR}/src/common/text.cpp)
target_include_directories(vantorix_common PUBLIC ${CMAKE_SOURCE_DIR}/src)
# Wide-character system calls and entry points throughout.
target_compile_definitions(vantorix_common PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)

file(GLOB PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp
  ${CMAKE_SOURCE_DIR}/src/platform/windows/*.cpp)
add_library(vantorix_platform STATIC ${PLATFORM_SOURCES})
target_link_libraries(vantorix_platform PUBLIC vantorix_common shell32 user32 ws2_32)

add_library(vantorix_startup STATIC ${CMAKE_SOURCE_DIR}/src/startup/runtime_check.cpp)
target_link_libraries(vantorix_startup PUBLIC vantorix_platform vantorix_common)

# File addresses in their Windows form.
add_library(vantorix_rules STATIC ${CMAKE_SOURCE_DIR}/src/bootstrap/file_url.cpp
  ${CMAKE_SOURCE_DIR}/src/bootstrap/dist_text.cpp)
target_link_libraries(vantorix_rules PUBLIC vantorix_platform vantorix_common)

if(VANTORIX_TESTS)
  # Debian has no Windows build of GoogleTest; its sources come with libgtest-dev.
  set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
  enable_testing()
  # A child program of the tests, started by them beside their own executable.
  add_executable(windows_test_child ${CMAKE_SOURCE_DIR}/tests/windows/test_child.cpp)
  target_link_libraries(windows_test_child PRIVATE vantorix_platform)
  target_link_options(windows_test_child PRIVATE -municode)
  file(GLOB WINDOWS_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/windows/*_test.cpp)
  add_executable(windows_tests ${WINDOWS_TEST_SOURCES})
  target_link_libraries(windows_tests PRIVATE vantorix_startup vantorix_rules vantorix_platform gtest_main)
  add_dependencies(windows_tests windows_test_child)
  add_test(NAME windows_tests COMMAND windows_tests)
  set_tests_properties(windows_tests PROPERTIES LABELS windows TIMEOUT 600)
endif()
