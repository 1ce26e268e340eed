#include "vek_stratum_server_internal.h"
