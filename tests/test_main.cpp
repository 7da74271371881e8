// The test programs' entry. Each test program gets a sweep scope of its own: a sweep that one
// of its tests runs (the first bridge start does) then ends only what this program's own
// launchers left, never what another test program, of this checkout or another, started.
// A scope set already is kept: a death test's child, run as a program of its own, is part
// of its parent's run, and so is the temporary folder of its own that each test program uses.
#include <gmock/gmock.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/process.h"
#include "support/temp_folder.h"

int main(int argc, char** argv) {
  if (const char* set = std::getenv(vantorix::platform::kSweepScopeVariable); set && *set) {
    ::testing::InitGoogleMock(&argc, argv);
    return RUN_ALL_TESTS();
  }
  unsigned char random[8] = {};
  std::size_t got = 0;
  while (got < sizeof random) {
    const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  std::string scope = "test-" + std::to_string(::getpid()) + "-";
  for (unsigned char byte : random) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", byte);
    scope += hex;
  }
  ::setenv(vantorix::platform::kSweepScopeVariable, scope.c_str(), 1);
  vantorix::testing::use_a_temporary_folder_of_this_process();
  ::testing::InitGoogleMock(&argc, argv);
  return RUN_ALL_TESTS();
}
