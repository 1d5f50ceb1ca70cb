#pragma once
// simdjson as every unit of the codec must see it. The layout of simdjson's
// On-Demand parser depends on SIMDJSON_THREADS_ENABLED (set by simdjson's CMake
// target, which not every target that includes the codec links), and the
// reader's thread-local parser is shared by all units: a unit that saw another
// layout would corrupt it. So pin the setting here, and refuse a unit that
// included simdjson.h on its own before without it.
//
// On a baseline x86-64 build simdjson::ondemand is simdjson's fallback
// namespace, yet the costly part runs on the CPU's best kernel all the same:
// the On-Demand parser takes its structural index (stage 1) from the
// implementation chosen at run time. Only the walk over that index is the
// fallback's code, and that walk is nearly all scalar, alike in every kernel: built for AVX2
// throughout, the decoders ran within 1 % of this build (bench/README.md), so
// the reader does not dispatch by kernel.

#if defined(SIMDJSON_VERSION) && !defined(SIMDJSON_THREADS_ENABLED)
#error "include internal/json/simdjson.hpp (or read_document.hpp) before simdjson.h, or link simdjson::simdjson"
#endif
#ifndef SIMDJSON_THREADS_ENABLED
#define SIMDJSON_THREADS_ENABLED 1
#endif

#include <simdjson.h>  // IWYU pragma: export
