#include "core/state/async_holder.h"
