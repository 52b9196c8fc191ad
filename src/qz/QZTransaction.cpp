#include "qz/QZTransaction.h"
