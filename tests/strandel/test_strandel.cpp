#include "testutil.h"
TEST (Placeholder, Builds) {}
