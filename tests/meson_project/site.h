// The embedded folder's archive, for tool::vrx; it lives as long as the program.
#pragma once

#include "tool/slice.h"

tool::slice<unsigned char> site();
