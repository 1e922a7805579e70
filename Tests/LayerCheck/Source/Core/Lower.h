// A header of the lower layer that reaches up: the check must refuse it.
#pragma once
#include "Upper.h"
