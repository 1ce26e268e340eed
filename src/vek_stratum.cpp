#include "vek_stratum.h"
