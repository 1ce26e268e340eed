#include "vek_share_verify.h"
