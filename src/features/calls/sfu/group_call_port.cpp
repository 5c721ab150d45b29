// Gives the build the interface header, whose signals need the meta-object compiler.
#include "features/calls/sfu/group_call_port.h"
