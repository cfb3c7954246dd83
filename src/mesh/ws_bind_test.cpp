#include "mesh/ws_bind.h"
