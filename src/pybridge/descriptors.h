// Transitional: ClassBuilder now lives in classes.h, ModuleGlobal and
// HandlingException in object.h, function objects and the deco_utils
// decorators in functions.h.
#pragma once

#include "pybridge/classes.h"
#include "pybridge/functions.h"
#include "pybridge/object.h"
