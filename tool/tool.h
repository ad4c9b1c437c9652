// The support library, whole.
#pragma once

#include "tool/slice.h"
#include "tool/array.h"
#include "tool/ustring.h"
#include "tool/resource.h"
#include "tool/pool.h"
#include "tool/utf.h"
