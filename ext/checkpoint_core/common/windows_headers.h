// The Windows API's headers as our Windows halves take them: without the
// rarely used parts and without the min and max macros. A file that needs a
// setting the headers read (_WIN32_WINNT, _CRT_RAND_S) sets it first.
#pragma once

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif
