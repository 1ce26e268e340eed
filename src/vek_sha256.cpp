#include "vek_sha256.h"
