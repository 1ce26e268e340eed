#include "vek_rpc_linux.h"
