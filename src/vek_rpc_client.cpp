#include "vek_rpc_client.h"
