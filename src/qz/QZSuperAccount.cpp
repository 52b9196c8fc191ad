#include "qz/QZSuperAccount.h"
