#include "vek_chain_config.h"
