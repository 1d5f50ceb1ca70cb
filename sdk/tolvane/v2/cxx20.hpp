#pragma once
// The check that a program compiles the public headers as C++20 or later.
// Below it, this reports one #error, and every other public header leaves
// its declarations out (they are all inside #ifdef TOLVANE_CXX20), so the
// compiler reports nothing else about them.

#if __cplusplus >= 202002L || (defined(_MSVC_LANG) && _MSVC_LANG >= 202002L)
#define TOLVANE_CXX20 1
#else
#error "tolvane needs C++20 or later: compile with -std=c++20"
#endif
