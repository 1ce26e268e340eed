#include "vek_miner_job.h"
