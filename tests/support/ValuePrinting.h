// Lets GoogleTest print values in failure messages as "%@" would.
#pragma once

#include <ostream>

#include "platform/Value.h"

inline void PrintTo(const KVX_Value& value, std::ostream* os) { *os << value.description(); }
