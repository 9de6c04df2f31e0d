// A numeric header that reaches up into the engine.
#pragma once

#include "engine/model_state.h"
