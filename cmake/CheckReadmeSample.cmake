# cmake -DREADME=<README.md> -DSAMPLE=<Samples/Chat.cpp> -P CheckReadmeSample.cmake
# Fails unless the README's first C++ block under "## Using the library" is
# the sample file as it stands, so the example users copy is the one that is
# compiled and tested.
cmake_minimum_required(VERSION 3.25)
file(READ ${README} readme)
file(READ ${SAMPLE} sample)
string(FIND "${readme}" "## Using the library" at)
if(at LESS 0)
  message(FATAL_ERROR "README has no 'Using the library' section")
endif()
string(SUBSTRING "${readme}" ${at} -1 section)
string(FIND "${section}" "```cpp\n" open)
if(open LESS 0)
  message(FATAL_ERROR "'Using the library' has no C++ block")
endif()
math(EXPR open "${open} + 7")
string(SUBSTRING "${section}" ${open} -1 section)
string(FIND "${section}" "```" close)
string(SUBSTRING "${section}" 0 ${close} block)
if(NOT block STREQUAL sample)
  message(FATAL_ERROR "README's example differs from ${SAMPLE}: copy the file into the README")
endif()
message(STATUS "README's example is ${SAMPLE}")
