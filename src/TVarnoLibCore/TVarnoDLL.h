#pragma once
// The dynamic library loader; its implementation is the platform's.
#include "TVarnoDLL_Linux.h"
