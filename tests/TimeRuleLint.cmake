# The rule for time (common/TimeRule.h): every wait, sleep and clock
# reading of the tests goes through the toolkit, so that what a test timed
# can be judged by what the machine did meanwhile. Fails naming each place
# that times on its own. A test of the clock or the waits of the code under
# test itself calls them: its line says so with "time rule: under test". Run: cmake -DTESTS=<tests folder> -P TimeRuleLint.cmake
set(forbidden
    "sleep_for" "sleep_until" "usleep *\\(" "nanosleep *\\(" "[^a-z_]sleep *\\(" "Clock::sleep"
    "steady_clock" "system_clock" "high_resolution_clock" "clock_gettime" "Clock::now *\\(" "[^a-z_]time *\\( *(nullptr|NULL|0)"
    "testwait::")
file(GLOB_RECURSE sources ${TESTS}/*.cpp ${TESTS}/*.h)
set(found "")
foreach(source ${sources})
  if(source MATCHES "/common/TimeRule\\.(h|cpp)$")
    continue()
  endif()
  # One list element per line: what splits or joins list elements first
  # stands in for itself.
  file(READ ${source} content)
  string(REPLACE "\\" "<bs>" content "${content}")
  string(REPLACE ";" "<sc>" content "${content}")
  string(REPLACE "[" "<lb>" content "${content}")
  string(REPLACE "]" "<rb>" content "${content}")
  string(REPLACE "\n" ";" lines "${content}")
  set(number 0)
  foreach(line IN LISTS lines)
    math(EXPR number "${number} + 1")
    if(line MATCHES "time rule: under test")
      continue()
    endif()
    string(REGEX REPLACE "//.*$" "" code "${line}")
    foreach(pattern ${forbidden})
      if(code MATCHES "${pattern}")
        file(RELATIVE_PATH shown ${TESTS} ${source})
        string(STRIP "${line}" text)
        string(REPLACE "<sc>" ";" text "${text}")
        string(REPLACE "<lb>" "[" text "${text}")
        string(REPLACE "<rb>" "]" text "${text}")
        string(REPLACE "<bs>" "\\" text "${text}")
        string(APPEND found "  tests/${shown}:${number}: ${text}\n")
        break()
      endif()
    endforeach()
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "These places wait, sleep or read a clock on their own; use common/TimeRule.h "
                      "(timerule::waitFor, sleepFor, now, Attempts) so that the time rule can judge them:\n${found}")
endif()
message(STATUS "every test times through common/TimeRule.h")
