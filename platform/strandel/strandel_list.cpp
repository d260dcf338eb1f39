#include "strandel_list.h"
