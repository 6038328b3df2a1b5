// A parser that reaches up into the store: the build must refuse it.
#include "store/Store.h"
