// The support library, whole.
#pragma once

#include "tool/slice.h"
#include "tool/array.h"
#include "tool/ustring.h"
#include "tool/resource.h"
#include "tool/pool.h"
#include "tool/utf.h"
#include "tool/printf.h"
#include "tool/mm_file.h"
#include "tool/each_file.h"
#include "tool/wildcard.h"
#include "tool/uctype.h"
#include "tool/lzf.h"
#include "tool/vrx.h"
#include "tool/url.h"
#include "tool/regexp.h"
#include "tool/async/async.h"
