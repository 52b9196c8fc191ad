#include "qz/QZServiceSettings.h"
