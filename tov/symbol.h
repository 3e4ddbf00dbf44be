#pragma once
#include "tov/types.h"
