// The interface has no code of its own; this unit gives it its meta-object.
#include "features/calls/controller/call_media.h"
