// The disc views belong to the disc library; this name is kept for the
// devices that include it from here.
#pragma once

#include "disc/disc_views.h"
