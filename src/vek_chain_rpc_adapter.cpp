#include "vek_chain_rpc_adapter.h"
